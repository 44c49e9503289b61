#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "crdt/doc/document.h"

namespace zar::crdt::doc {
namespace {

std::string actor(char c) { return std::string(16, c); }

std::string body(const Document& d) {
  auto v = json::Parse(d.ExportJson());
  if (!v || !v->Get("body")) return "<none>";
  return v->Get("body")->AsString();
}

Document noteDoc(char a, std::string_view text) {
  Document d(actor(a));
  std::string j = "{\"body\":";
  json::AppendQuoted(j, text);
  j += "}";
  EXPECT_TRUE(d.ImportJson(j, {"body"}));
  return d;
}

TEST(CrdtDoc, ImportKeepsNumberTextAndSplicesInUtf16Units) {
  Document d(actor('a'));
  ASSERT_TRUE(d.ImportJson(R"({"title":"t","body":"hello","n":9007199254740993,"o":{"b": 1}})", {"body"}));
  ASSERT_TRUE(d.SpliceText("body", 0, 0, "X"));
  EXPECT_EQ(d.ExportJson(), R"({"body":"Xhello","n":9007199254740993,"o":{"b": 1},"title":"t"})");

  // A surrogate pair counts two units: positions inside it, or past the end, are refused.
  ASSERT_TRUE(d.SpliceText("body", 6, 0, "\xF0\x9F\x98\x80!"));  // U+1F600
  EXPECT_EQ(body(d), "Xhello\xF0\x9F\x98\x80!");
  EXPECT_FALSE(d.SpliceText("body", 7, 0, "?"));
  EXPECT_FALSE(d.SpliceText("body", 6, 1, ""));
  EXPECT_FALSE(d.SpliceText("body", 10, 0, "?"));
  ASSERT_TRUE(d.SpliceText("body", 6, 2, ""));
  EXPECT_EQ(body(d), "Xhello!");
  EXPECT_FALSE(d.SpliceText("title", 0, 0, "x"));  // a register, not a text
}

TEST(CrdtDoc, ImportIsDeterministicAndRemovesMissingKeys) {
  Document a(actor('a')), b(actor('b'));
  const char* note = R"({"title":"t","body":"same note"})";
  ASSERT_TRUE(a.ImportJson(note, {"body"}));
  ASSERT_TRUE(b.ImportJson(note, {"body"}));
  EXPECT_EQ(a.Heads(), b.Heads());
  ASSERT_TRUE(a.Merge(b));
  EXPECT_EQ(a.ChangeCount(), 1u);
  EXPECT_EQ(body(a), "same note");

  size_t before = a.ChangeCount();
  ASSERT_TRUE(a.ImportJson(note, {"body"}));
  EXPECT_EQ(a.ChangeCount(), before);  // nothing changed, no change made
  ASSERT_TRUE(a.ImportJson(R"({"body":"same note"})", {"body"}));
  EXPECT_EQ(a.ExportJson(), R"({"body":"same note"})");
  EXPECT_FALSE(a.ImportJson("[1]", {}));
  EXPECT_FALSE(a.ImportJson("{", {}));
}

TEST(CrdtDoc, ImportOfAnUnchangedOrEmptyTextMakesNoEdit) {
  // The starter note holds an empty body: importing it into a new document, and
  // again over itself, must not read outside the diff's table.
  for (const char* note : {R"({"body":""})", R"({"body":"ab"})"}) {
    SCOPED_TRACE(note);
    Document d(actor('e'));
    ASSERT_TRUE(d.ImportJson(note, {"body"}));
    size_t before = d.ChangeCount();
    ASSERT_TRUE(d.ImportJson(note, {"body"}));
    EXPECT_EQ(d.ChangeCount(), before);
    ASSERT_TRUE(d.SpliceText("body", 0, 0, "x"));
    EXPECT_EQ(body(d).front(), 'x');
  }
}

TEST(CrdtDoc, ThreeWayImportKeepsEachSidesEdits) {
  Document anc = noteDoc('a', "alpha beta gamma delta epsilon");
  Document left = anc.Clone(actor('l'));
  Document right = anc.Clone(actor('r'));
  ASSERT_TRUE(left.ImportJson(R"({"body":"ALPHA beta gamma delta EPSILON"})", {"body"}));
  ASSERT_TRUE(right.ImportJson(R"({"body":"alpha beta GAMMA delta epsilon"})", {"body"}));
  ASSERT_TRUE(anc.Merge(left));
  ASSERT_TRUE(anc.Merge(right));
  EXPECT_EQ(body(anc), "ALPHA beta GAMMA delta EPSILON");
}

TEST(CrdtDoc, ConcurrentInsertsAtOnePlaceConvergeInEveryMergeOrder) {
  Document anc = noteDoc('0', "ab");
  std::vector<Document> reps;
  for (char c : std::string("xyz")) {
    reps.push_back(anc.Clone(actor(c)));
    ASSERT_TRUE(reps.back().SpliceText("body", 1, 0, std::string(3, c)));
  }
  ASSERT_TRUE(reps[0].Put("title", "\"x\""));
  ASSERT_TRUE(reps[2].Put("title", "\"z\""));
  Document m1 = anc.Clone(actor('m')), m2 = anc.Clone(actor('n'));
  for (int i : {0, 1, 2}) ASSERT_TRUE(m1.Merge(reps[static_cast<size_t>(i)]));
  for (int i : {2, 0, 1}) ASSERT_TRUE(m2.Merge(reps[static_cast<size_t>(i)]));
  EXPECT_EQ(m1.ExportJson(), m2.ExportJson());
  EXPECT_EQ(m1.Heads(), m2.Heads());
  // The greater op id keeps the earlier place; equal counters are ordered by actor.
  EXPECT_EQ(body(m1), "azzzyyyxxxb");
  EXPECT_EQ(m1.ExportJson(), R"({"body":"azzzyyyxxxb","title":"z"})");
}

TEST(CrdtDoc, LongEditsSplitIntoBoundedChangesAndSaveLoadRoundTrips) {
  Document d = noteDoc('a', "");
  std::string paste;
  for (int i = 0; paste.size() < 200 * 1024; ++i) paste += "line \xF0\x9F\x98\x80 " + std::to_string(i) + "\n";
  ASSERT_TRUE(d.SpliceText("body", 0, 0, paste));
  EXPECT_GT(d.ChangeCount(), 3u);
  std::string saved = d.Save();
  ASSERT_EQ(saved.substr(0, 8), "ZYRDOC01");
  Document e(actor('b'));
  ASSERT_TRUE(e.LoadSaved(saved));
  EXPECT_EQ(e.ExportJson(), d.ExportJson());
  EXPECT_EQ(e.Heads(), d.Heads());

  Document bad(actor('c'));
  for (std::string s : {std::string("nope"), saved.substr(0, saved.size() / 2),
                        std::string("ZYRDOC01") + std::string(10, '\x01'),
                        std::string("ZYRDOC01\xff\xff\xff\x3f", 12) + "tiny"}) {
    auto r = bad.LoadSaved(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "bad document");
  }
}

// Delivers every message in random order until both sides are quiet.
struct Relay {
  std::mt19937 rng;
  size_t largest = 0;
  int messages = 0;
  bool pump(std::vector<Document*> peers, std::vector<std::vector<SyncState>>& st, double drop = 0) {
    std::uniform_real_distribution<double> u(0, 1);
    for (int round = 0; round < 1000; ++round) {
      std::vector<std::tuple<size_t, size_t, std::string>> q;
      for (size_t i = 0; i < peers.size(); ++i) {
        for (size_t j = 0; j < peers.size(); ++j) {
          if (i == j) continue;
          if (auto m = peers[i]->GenerateSync(st[i][j])) q.emplace_back(i, j, *m);
        }
      }
      if (q.empty()) return true;
      std::shuffle(q.begin(), q.end(), rng);
      for (auto& [from, to, m] : q) {
        largest = std::max(largest, m.size());
        ++messages;
        if (u(rng) < drop) continue;
        EXPECT_TRUE(peers[to]->ReceiveSync(st[to][from], m));
      }
    }
    return false;
  }
};

TEST(CrdtDoc, SyncConvergesGoesQuietAndCarriesLongPastesInBoundedMessages) {
  Document a = noteDoc('a', "shared start");
  Document b(actor('b')), c(actor('c'));
  std::vector<std::vector<SyncState>> st(3, std::vector<SyncState>(3));
  Relay relay{std::mt19937(7)};
  ASSERT_TRUE(relay.pump({&a, &b, &c}, st));
  EXPECT_EQ(body(b), "shared start");

  ASSERT_TRUE(a.SpliceText("body", 0, 0, std::string(200 * 1024, 'p')));
  ASSERT_TRUE(b.SpliceText("body", 12, 0, " from b"));
  ASSERT_TRUE(relay.pump({&a, &b, &c}, st));
  EXPECT_EQ(a.ExportJson(), b.ExportJson());
  EXPECT_EQ(a.ExportJson(), c.ExportJson());
  EXPECT_LE(relay.largest, kMaxSyncBytes);
  EXPECT_FALSE(a.GenerateSync(st[0][1]));
  EXPECT_FALSE(b.GenerateSync(st[1][0]));

  // After the first exchange, a message carries what the peer lacks, not the history.
  ASSERT_TRUE(c.SpliceText("body", 0, 0, "c"));
  relay.largest = 0;
  ASSERT_TRUE(relay.pump({&a, &b, &c}, st));
  EXPECT_LT(relay.largest, 1000u);
}

TEST(CrdtDoc, LostMessageIsMadeGoodByTheNextExchange) {
  Document a = noteDoc('a', "x");
  Document b(actor('b'));
  std::vector<std::vector<SyncState>> st(2, std::vector<SyncState>(2));
  Relay relay{std::mt19937(3)};
  ASSERT_TRUE(relay.pump({&a, &b}, st));
  ASSERT_TRUE(a.SpliceText("body", 1, 0, "y"));
  ASSERT_TRUE(a.GenerateSync(st[0][1]));  // lost on the way
  ASSERT_TRUE(b.SpliceText("body", 0, 0, "z"));
  ASSERT_TRUE(relay.pump({&a, &b}, st));
  EXPECT_EQ(body(a), "zxy");
  EXPECT_EQ(body(b), "zxy");
}

}  // namespace
}  // namespace zar::crdt::doc
