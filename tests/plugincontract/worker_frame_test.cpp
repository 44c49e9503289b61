#include "plugincontract/worker/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace zar::plugincontract::worker {
namespace {

json::Value parse(std::string_view text) { return *json::Parse(text); }

std::string written(std::string_view kind, const json::Value& header, std::string_view body) {
  std::ostringstream out;
  FrameWriter w(out);
  auto st = WriteWorkerFrame(w, kind, header, body);
  EXPECT_TRUE(st) << st.error().Message();
  return out.str();
}

std::string prefix(uint32_t header_len, uint64_t body_len) {
  std::string p;
  for (int i = 3; i >= 0; i--) p.push_back(static_cast<char>(header_len >> (8 * i)));
  for (int i = 7; i >= 0; i--) p.push_back(static_cast<char>(body_len >> (8 * i)));
  return p;
}

TEST(WorkerFrame, FramingBLayoutAndRoundTrip) {
  auto header = parse(R"({"type":"ping","messageId":"p-ping-1"})");
  std::string bytes = written("B", header, "");
  // An empty body: length 0 and nothing after the header.
  std::string text = R"({"messageId":"p-ping-1","type":"ping"})";
  EXPECT_EQ(bytes, prefix(text.size(), 0) + text);

  bytes += written("B", parse(R"({"type":"load"})"), std::string("\0asm", 4));
  FrameReader r(bytes);
  auto first = ReadWorkerFrame(r, "B");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Header, header);
  EXPECT_EQ(first->Body, "");
  auto second = ReadWorkerFrame(r, "B");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Body, std::string("\0asm", 4));
  // Exactly between frames: a plain end.
  auto end = ReadWorkerFrame(r, "B");
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrEndOfInput));
}

TEST(WorkerFrame, FramingALinesAndBodies) {
  std::string bytes = written("A", parse(R"({"type":"hello"})"), "");
  EXPECT_EQ(bytes, "{\"type\":\"hello\"}\n");
  bytes += written("legacy", parse(R"({"type":"load"})"), "hi");
  EXPECT_EQ(bytes.substr(bytes.find('\n') + 1), "{\"bodyB64\":\"aGk=\",\"bodyBytes\":2,\"type\":\"load\"}\n");
  bytes += "{\"type\":\"x\",\"bodyB64\":\"\",\"bodyBytes\":9}\n";
  FrameReader r(bytes);
  EXPECT_EQ(ReadWorkerFrame(r, "A")->Header, parse(R"({"type":"hello"})"));
  auto load = ReadWorkerFrame(r, "A");
  ASSERT_TRUE(load);
  EXPECT_EQ(load->Body, "hi");
  EXPECT_EQ(load->Header, parse(R"({"type":"load"})"));
  // An empty bodyB64 gives an empty body and leaves both members in the header.
  auto empty = ReadWorkerFrame(r, "A");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Body, "");
  EXPECT_EQ(empty->Header, parse(R"({"type":"x","bodyB64":"","bodyBytes":9})"));

  FrameReader partial(std::string("{\"type\":\"x\"}"));
  EXPECT_TRUE(ReadWorkerFrame(partial, "A").error().Is(ErrUnexpectedEnd));
  FrameReader bad_b64(std::string("{\"bodyB64\":\"!!\"}\n"));
  EXPECT_FALSE(ReadWorkerFrame(bad_b64, "A"));
}

TEST(WorkerFrame, UnknownFraming) {
  std::ostringstream out;
  FrameWriter w(out);
  EXPECT_EQ(WriteWorkerFrame(w, "C", json::Value::MakeObject()).error().Message(), "unknown framing \"C\"");
  FrameReader r(std::string("x"));
  EXPECT_EQ(ReadWorkerFrame(r, "b").error().Message(), "unknown framing \"b\"");
}

TEST(WorkerFrame, HeaderLimitOnBothSides) {
  // {"pad":"…"} of exactly 1 MiB.
  std::string pad(kMaxHeaderBytes - 10, 'x');
  json::Value at_limit = json::Value::MakeObject({{"pad", json::Value(pad)}});
  std::string bytes = written("B", at_limit, "");
  ASSERT_EQ(bytes.size(), 12 + kMaxHeaderBytes);
  FrameReader r(bytes);
  ASSERT_TRUE(ReadWorkerFrame(r, "B"));

  std::ostringstream out;
  FrameWriter w(out);
  json::Value over = json::Value::MakeObject({{"pad", json::Value(pad + "x")}});
  auto st = WriteWorkerFrame(w, "B", over);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrHeaderTooLarge));
  EXPECT_EQ(out.str(), "");  // nothing written

  for (uint32_t len : {uint32_t(kMaxHeaderBytes + 1), uint32_t{0x80000000}}) {
    FrameReader too_large(prefix(len, 0) + std::string(64, ' '));
    auto f = ReadWorkerFrame(too_large, "B");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), "worker frame header too large");
  }
}

TEST(WorkerFrame, EndsAndBounds) {
  struct Case {
    std::string name;
    std::string input;
    const Sentinel* want;
  } cases[] = {
      {"nothing", "", &ErrEndOfInput},
      {"inside the prefix", prefix(2, 0).substr(0, 5), &ErrUnexpectedEnd},
      {"right after a prefix", prefix(2, 0), &ErrEndOfInput},
      {"inside the header", prefix(10, 0) + "{}", &ErrUnexpectedEnd},
      {"inside the body", prefix(2, 5) + "{}ab", &ErrUnexpectedEnd},
      // A length no pipe will ever carry fails the read, not the process.
      {"body over the bound", prefix(2, kMaxBodyBytes + 1) + "{}", &ErrBodyTooLarge},
      {"body length 2^64-1", prefix(2, UINT64_MAX) + "{}", &ErrBodyTooLarge},
  };
  for (const auto& c : cases) {
    FrameReader r(c.input);
    auto f = ReadWorkerFrame(r, "B");
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(f.error().Is(*c.want)) << c.name << ": " << f.error().Message();
  }
  FrameReader empty_header(prefix(0, 0));
  EXPECT_FALSE(ReadWorkerFrame(empty_header, "B"));
  FrameReader not_object(prefix(2, 0) + "[]");
  EXPECT_FALSE(ReadWorkerFrame(not_object, "B"));
}

TEST(WorkerBlobPayloads, DecodeSkipsWhatIsNotABlob) {
  auto doc = parse(R"({"m":{"7":"YQ==","-2":"","x1":"YQ==","5":5,"6":"!!","+8":"YQ=="}})");
  auto blobs = decodeWorkerBlobPayloads(doc, "m");
  ASSERT_TRUE(blobs);
  EXPECT_EQ(*blobs, (Blobs{{-2, ""}, {7, "a"}}));
  EXPECT_FALSE(decodeWorkerBlobPayloads(parse(R"({"m":{"x":"YQ=="}})"), "m"));
  EXPECT_FALSE(decodeWorkerBlobPayloads(parse(R"({"m":[1]})"), "m"));
  EXPECT_FALSE(decodeWorkerBlobPayloads(parse(R"({})"), "m"));
  EXPECT_FALSE(encodeWorkerBlobPayloads({}));
  EXPECT_EQ(*encodeWorkerBlobPayloads({{3, "hi"}}), parse(R"({"3":"aGk="})"));
}

TEST(WorkerInvoke, EnvelopeAndBlobsFromHeaderOrBody) {
  auto header_blobs = parse(R"({"type":"invoke","inputBlobPayloads":{"1":"aGVhZA=="}})");
  auto no_blobs = parse(R"({"type":"invoke"})");
  std::string doc = *MarshalInvokeBody(R"({"callId":"C", "n": 1})", {{2, "body"}});
  EXPECT_EQ(doc, R"({"call":{"callId":"C","n":1},"inputBlobPayloads":{"2":"Ym9keQ=="},)"
                 R"("schema":"zar.plugin.worker.invoke-body/v1"})");
  EXPECT_EQ(*MarshalInvokeBody("", {}), R"({"call":{},"schema":"zar.plugin.worker.invoke-body/v1"})");
  EXPECT_FALSE(MarshalInvokeBody("{nope", {}));

  struct Case {
    std::string name;
    json::Value header;
    std::string body;
    std::string want_envelope;
    Blobs want_blobs;
  } cases[] = {
      {"empty", no_blobs, "", "{}", {}},
      {"bare envelope", no_blobs, R"({"a":1})", R"({"a":1})", {}},
      {"header blobs", header_blobs, R"({"a":1})", R"({"a":1})", {{1, "head"}}},
      // The document's blobs only; the header's are not looked at.
      {"body document", header_blobs, doc, R"({"callId":"C","n":1})", {{2, "body"}}},
      {"document without call", header_blobs, R"({"schema":"zar.plugin.worker.invoke-body/v1"})", "null", {}},
      {"another schema", header_blobs, R"({"schema":"other"})", R"({"schema":"other"})", {{1, "head"}}},
  };
  for (const auto& c : cases) {
    auto in = ParseInvokeFrame(c.header, c.body);
    ASSERT_TRUE(in) << c.name;
    EXPECT_EQ(in->Envelope, c.want_envelope) << c.name;
    EXPECT_EQ(in->InputBlobs, c.want_blobs) << c.name;
  }
}

}  // namespace
}  // namespace zar::plugincontract::worker
