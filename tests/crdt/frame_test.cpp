#include <gtest/gtest.h>

#include <string>

#include "crdt/frame.h"
#include "crdt/native.h"
#include "wasm/streams.h"

namespace zar::crdt {
namespace {

TEST(CrdtFrame, RequestKeysAndSpliceAtZero) {
  request r;
  r.op = "splice_text";
  r.id = "n";
  r.key = "body";
  r.index = 0;
  r.del = 0;
  auto body = EncodeRequest(r);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"op":"splice_text","id":"n","key":"body","index":0,"del":0})");
  request p;
  p.op = "ping";
  EXPECT_EQ(*EncodeRequest(p), R"({"op":"ping"})");
}

TEST(CrdtFrame, ReadResponseLimits) {
  struct Case {
    std::string bytes;
    std::string err;
  };
  std::string len0 = std::string("ZYRCRD01") + std::string(4, '\0');
  std::string big = std::string("ZYRCRD01") + std::string("\x01\x00\x00\x01", 4);
  for (const Case& c : {Case{"", "crdt: read magic: EOF"}, Case{"ZYRC", "crdt: read magic: unexpected EOF"},
                        Case{"XXXXXXXX\x01\0\0\0{", "crdt: bad response magic"},
                        Case{len0, "crdt: bad response length 0"},
                        Case{big, "crdt: bad response length 16777217"},
                        Case{Frame("nope"), "crdt: response json: "}}) {
    wasm::BytesInput in{c.bytes};
    auto r = readResponse(in);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Message().substr(0, c.err.size()), c.err);
  }
  wasm::BytesInput ok{Frame(R"({"ok":true,"json":{"a":1},"extra":3})")};
  auto r = readResponse(ok);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->json.Text(), R"({"a":1})");
}

TEST(CrdtFrame, WriteRequestRefusesOversizedBodies) {
  wasm::Pipe pipe(64 << 20);
  request r;
  r.op = "load";
  r.bin = std::string(16777216, 'A');
  auto s = writeRequest(pipe, r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().substr(0, 25), "crdt: bad request length ");
}

TEST(CrdtNative, AnswersFramesOverDocuments) {
  NativeModule m;
  auto ask = [&](std::string body) {
    auto out = m.Answer(Frame(body));
    EXPECT_TRUE(out);
    wasm::BytesInput in{*out};
    auto r = readResponse(in);
    EXPECT_TRUE(r);
    return *r;
  };
  const std::string actor = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(ask(R"({"op":"export_json","id":"n"})").error, "unknown document");
  EXPECT_TRUE(ask(R"({"op":"create","id":"n","actor":")" + actor + R"("})").ok);
  EXPECT_TRUE(ask(R"({"op":"import_json","id":"n","json":{"body":"hi","t":1},"text":["body"]})").ok);
  EXPECT_TRUE(ask(R"({"op":"create","id":"n","actor":")" + actor + R"("})").ok);  // keeps the held one
  EXPECT_TRUE(ask(R"({"op":"splice_text_batch","id":"n","key":"body","ops":[{"index":2,"del":0,"insert":"!"},{"index":0,"del":1}]})").ok);
  response e = ask(R"({"op":"export_json","id":"n"})");
  EXPECT_EQ(e.json.Text(), R"({"body":"i!","t":1})");
  EXPECT_EQ(e.heads.size(), 1u);
  EXPECT_EQ(ask(R"({"op":"merge","id":"n","other":"n"})").error, "merge into self");
  EXPECT_EQ(ask(R"({"op":"merge","id":"n","other":"m"})").error, "unknown other document");
  EXPECT_EQ(ask(R"({"op":"put","id":"n","key":"t"})").error, "missing value");
  EXPECT_EQ(ask(R"({"op":"create","id":"x","actor":"zz"})").error, "bad actor id");
  EXPECT_EQ(ask(R"({"op":"load","id":"x","actor":")" + actor + R"(","bin":"AAAA"})").error, "bad document");
  EXPECT_EQ(ask(R"({"op":"generate_sync","id":"n"})").error, "bad peer id");
  EXPECT_TRUE(ask(R"({"op":"drop","id":"n"})").ok);
  EXPECT_EQ(ask(R"({"op":"save","id":"n"})").error, "unknown document");
}

}  // namespace
}  // namespace zar::crdt
