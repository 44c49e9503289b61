#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "crdt/engine.h"

namespace zar::crdt {
namespace {

const base::Context kBg = base::Context::Background();
const std::string kActorA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kActorB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

std::string bodyOf(Engine& e, std::string_view id) {
  auto j = e.ExportJSON(kBg, id);
  if (!j) return "<" + j.error().Message() + ">";
  auto v = json::Parse(*j);
  return v && v->Get("body") ? v->Get("body")->AsString() : "<none>";
}

std::vector<std::string> headsOf(Engine& e, std::string_view id) {
  request r;
  r.op = "export_json";
  r.id = std::string(id);
  auto resp = e.call(kBg, r);
  return resp ? resp->heads : std::vector<std::string>{};
}

// One full exchange between two engines' documents until both are quiet.
void exchange(Engine& a, Engine& b, std::string_view id) {
  for (int i = 0; i < 50; ++i) {
    auto ma = a.GenerateSync(kBg, id, "b");
    auto mb = b.GenerateSync(kBg, id, "a");
    ASSERT_TRUE(ma && mb);
    if (ma->empty() && mb->empty()) return;
    if (!ma->empty()) {
      ASSERT_TRUE(b.ReceiveSync(kBg, id, "a", *ma));
    }
    if (!mb->empty()) {
      ASSERT_TRUE(a.ReceiveSync(kBg, id, "b", *mb));
    }
  }
  FAIL() << "the exchange did not go quiet";
}

TEST(CrdtEngine, OperationsThroughTheBuiltInModule) {
  Engine e("", "");
  ASSERT_TRUE(e.Create(kBg, "n", kActorA));
  ASSERT_TRUE(e.ImportJSON(kBg, "n", R"({"title":"t","body":"hello","n":9007199254740993})", {"body"}));
  ASSERT_TRUE(e.SpliceText(kBg, "n", "body", 0, 0, "X"));
  auto j = e.ExportJSON(kBg, "n");
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, R"({"body":"Xhello","n":9007199254740993,"title":"t"})");

  // Nothing to send once both sides hold the same heads.
  Engine peer("", "");
  ASSERT_TRUE(peer.Create(kBg, "n", kActorB));
  exchange(e, peer, "n");
  EXPECT_EQ(bodyOf(peer, "n"), "Xhello");
  auto quiet = e.GenerateSync(kBg, "n", "b");
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->empty());

  auto saved = e.Save(kBg, "n");
  ASSERT_TRUE(saved);
  ASSERT_TRUE(e.Load(kBg, "copy", kActorB, *saved));
  EXPECT_EQ(*e.ExportJSON(kBg, "copy"), *j);
  EXPECT_EQ(headsOf(e, "copy"), headsOf(e, "n"));

  ASSERT_TRUE(e.Drop(kBg, "n"));
  auto gone = e.ExportJSON(kBg, "n");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrUnknownDocument));
  EXPECT_EQ(gone.error().Message(), "crdt: unknown document: n");
  EXPECT_EQ(e.SessionName(), "crdt-1");  // the answer keeps the session
}

TEST(CrdtEngine, RefusalsBeforeAndAfterSending) {
  Engine e("", "");
  auto bad = e.ImportJSON(kBg, "n", "{not json", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "crdt: json is not valid");
  EXPECT_EQ(e.SessionName(), "");  // nothing was sent
  EXPECT_FALSE(e.Started());

  ASSERT_TRUE(e.Create(kBg, "n", kActorA));
  // The in-process module's refusals name no guest: none runs.
  auto put = e.Put(kBg, "n", "k", "");
  ASSERT_FALSE(put);
  EXPECT_FALSE(put.error().Is(ErrGuestFailed));
  EXPECT_EQ(put.error().Message(), "crdt: missing value");
  ASSERT_TRUE(e.ImportJSON(kBg, "n", R"({"body":"a\ud83d\ude00b"})", {"body"}));
  auto inside = e.SpliceText(kBg, "n", "body", 2, 0, "x");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().Message(), "crdt: index out of range");

  // A body past 16 MiB is refused and stops the session: its documents are gone.
  auto big = e.Load(kBg, "big", kActorA, std::string(13 << 20, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message().rfind("crdt: bad request length ", 0), 0u) << big.error().Message();
  auto after = e.ExportJSON(kBg, "n");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrUnknownDocument));
  EXPECT_EQ(e.SessionName(), "crdt-2");
}

TEST(CrdtEngine, SameImportOnTwoDevicesIsHeldOnce) {
  Engine a("", ""), b("", "");
  const char* note = R"({"title":"t","body":"one note body"})";
  ASSERT_TRUE(a.Create(kBg, "n", kActorA));
  ASSERT_TRUE(b.Create(kBg, "n", kActorB));
  ASSERT_TRUE(a.ImportJSON(kBg, "n", note, {"body"}));
  ASSERT_TRUE(b.ImportJSON(kBg, "n", note, {"body"}));
  exchange(a, b, "n");
  EXPECT_EQ(bodyOf(a, "n"), "one note body");
  EXPECT_EQ(bodyOf(b, "n"), "one note body");

  // Both reconcile the same pulled file at the same heads.
  const char* pulled = R"({"title":"t","body":"one new note body"})";
  ASSERT_TRUE(a.ImportJSON(kBg, "n", pulled, {"body"}));
  ASSERT_TRUE(b.ImportJSON(kBg, "n", pulled, {"body"}));
  EXPECT_EQ(headsOf(a, "n"), headsOf(b, "n"));
  exchange(a, b, "n");
  EXPECT_EQ(bodyOf(a, "n"), "one new note body");

  // Three-way: left changes the first and last words, right the middle one.
  ASSERT_TRUE(a.Clone(kBg, "n", "merge/left", kActorA));
  ASSERT_TRUE(a.Clone(kBg, "n", "merge/right", kActorB));
  ASSERT_TRUE(a.ImportJSON(kBg, "merge/left", R"({"title":"t","body":"ONE new note BODY"})", {"body"}));
  ASSERT_TRUE(a.ImportJSON(kBg, "merge/right", R"({"title":"t","body":"one new NOTE body"})", {"body"}));
  ASSERT_TRUE(a.Merge(kBg, "merge/left", "merge/right"));
  EXPECT_EQ(bodyOf(a, "merge/left"), "ONE new NOTE BODY");
}

TEST(CrdtEngine, RegistryKeepsOneEnginePerRootText) {
  auto a = For("/tmp/zar-crdt-root-a");
  EXPECT_EQ(a, For("/tmp/zar-crdt-root-a"));
  EXPECT_NE(a, For("/tmp/zar-crdt-root-a/"));
  auto b = For("/tmp/zar-crdt-root-b");
  ASSERT_TRUE(a->Create(kBg, "n", kActorA));
  auto other = b->ExportJSON(kBg, "n");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrUnknownDocument));
  EXPECT_EQ(CacheDir("/p"), "/p/.zevarizov/cache/wasm");
  EXPECT_TRUE(Release("/tmp/zar-crdt-root-a"));
  EXPECT_TRUE(Release("/tmp/zar-crdt-root-a/"));
  EXPECT_TRUE(Release("/tmp/zar-crdt-root-b"));
  EXPECT_TRUE(Release("/tmp/zar-crdt-no-engine"));
  EXPECT_NE(For("/tmp/zar-crdt-root-a"), a);  // a released root gets a fresh engine
  EXPECT_TRUE(Release("/tmp/zar-crdt-root-a"));
}

TEST(CrdtEngine, EightThreadsSplicingOneDocumentKeepEverySplice) {
  Engine e("", "");
  ASSERT_TRUE(e.Create(kBg, "n", kActorA));
  ASSERT_TRUE(e.ImportJSON(kBg, "n", R"({"body":""})", {"body"}));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&e, t] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(e.SpliceText(kBg, "n", "body", 0, 0, std::string(1, char('a' + t))));
    });
  }
  threads.clear();
  std::string body = bodyOf(e, "n");
  ASSERT_EQ(body.size(), 400u);
  for (int t = 0; t < 8; ++t) EXPECT_EQ(std::count(body.begin(), body.end(), char('a' + t)), 50);
}

}  // namespace
}  // namespace zar::crdt
