#include <gtest/gtest.h>
#include <zlib.h>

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
  ASSERT_EQ(saved.substr(0, 8), "ZYRDOC02");
  Document e(actor('b'));
  ASSERT_TRUE(e.LoadSaved(saved));
  EXPECT_EQ(e.ExportJson(), d.ExportJson());
  EXPECT_EQ(e.Heads(), d.Heads());

  Document bad(actor('c'));
  for (std::string s : {std::string("nope"), saved.substr(0, saved.size() / 2),
                        std::string("ZYRDOC01") + std::string(10, '\x01'),
                        std::string("ZYRDOC01\xff\xff\xff\x3f", 12) + "tiny",
                        std::string("ZYRDOC02") + std::string(10, '\x01'),
                        std::string("ZYRDOC02\xff\xff\xff\x3f", 12) + "tiny"}) {
    auto r = bad.LoadSaved(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "bad document");
  }
}

// A document saved in the first form, whole changes beside their hashes: two actors
// editing one text concurrently, a put, and a merge.
const std::string kFirstFormNote(
    "\x5a\x59\x52\x44\x4f\x43\x30\x31\x85\x03\x78\x01\xf3\x3d\x10\x53\xce\x51\xce\xbf\x8d\x75\x86\xc8"
    "\xcd\x9e\x6b\x65\x3c\x56\x2b\xe3\xa7\xda\x89\x68\xda\x74\xd4\xae\x3d\xb7\xe6\x84\x4d\xa8\x2a\x63"
    "\xbf\xec\x93\xcc\xaa\x02\xde\x1b\xf7\x35\xad\xbd\x03\x99\xa2\xff\x33\x32\x32\x30\x30\x31\xb1\x24"
    "\xe5\xa7\x54\x32\xb0\x00\xd9\x0c\x4c\x19\x99\x3c\xa7\x98\x5a\x83\x9a\xd6\xfa\x0b\x7f\xaf\x13\x5e"
    "\x97\xee\xab\x7b\x8e\xc7\xba\x7b\xda\x84\x17\xcb\xdd\xfb\x7a\x8f\xcf\xa9\x0f\xcb\xf1\x65\x4a\x44"
    "\x03\x18\xa6\xb2\x30\x30\xfa\x12\x70\x0b\x23\x0b\x23\x23\x33\x23\xa3\x62\x9a\xaa\x6f\xd7\xd6\xe9"
    "\x7d\x67\x4a\xa4\xaf\xbd\x67\x9e\x71\x76\x43\x47\x27\xef\xed\xd5\x7b\xfc\x0f\xb0\xce\x79\xb6\x77"
    "\xe5\x37\x76\xd7\x60\xa6\x24\x34\x40\x8e\x6d\x4c\x40\xdb\x18\x18\x18\x5f\x32\xb2\x32\x32\x32\x31"
    "\x4e\xdc\xa4\xfb\xe2\xdc\x32\xb1\xbc\xb9\x25\x62\x47\xbe\xe4\x85\xa6\xaf\xce\xbd\xcf\xed\xbf\x63"
    "\x97\x5e\xc3\x2f\xa6\x23\x5b\xa3\xce\xfc\xb6\x61\x44\xb3\x32\x89\x89\x8d\x81\x91\x90\x4b\x19\x19"
    "\x19\xf3\x18\xcd\x19\x00\x32\xf3\x97\xfe",
    250);

std::string inflated(std::string_view saved, size_t& head) {
  uint64_t n = 0;
  head = 8;
  for (int shift = 0;; shift += 7) {
    auto b = static_cast<uint8_t>(saved[head++]);
    n |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
  }
  std::string raw(n, '\0');
  uLongf got = static_cast<uLongf>(n);
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &got,
                       reinterpret_cast<const Bytef*>(saved.data() + head), static_cast<uLong>(saved.size() - head)),
            Z_OK);
  return raw;
}

// A second form around raw, deflated anew so that only the log itself is damaged.
std::string secondForm(std::string_view raw) {
  std::string out("ZYRDOC02");
  for (uint64_t v = raw.size(); ; v >>= 7) {
    if (v < 0x80) {
      out.push_back(static_cast<char>(v));
      break;
    }
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
  }
  uLongf cap = compressBound(static_cast<uLong>(raw.size()));
  size_t head = out.size();
  out.resize(head + cap);
  compress2(reinterpret_cast<Bytef*>(out.data() + head), &cap, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  out.resize(head + cap);
  return out;
}

TEST(CrdtDoc, FirstSavedFormLoadsAndSavesAgainInTheSecond) {
  Document old(actor('z'));
  ASSERT_TRUE(old.LoadSaved(kFirstFormNote));
  EXPECT_EQ(old.ExportJson(), "{\"body\":\"\xC3\xA9i!\",\"n\":7}");
  const std::vector<std::string> heads = {"0cca02855282ad4f13f77e13ae674d2dce0c3b8b9690e8a7478e8dc79c7f566c",
                                          "91b22de8cea6166e9d7416c4f46e5567ab6ddf0b4fb8ba2e80fa02c4b55accfb"};
  EXPECT_EQ(old.Heads(), heads);

  std::string again = old.Save();
  ASSERT_EQ(again.substr(0, 8), "ZYRDOC02");
  Document back(actor('y'));
  ASSERT_TRUE(back.LoadSaved(again));
  EXPECT_EQ(back.ExportJson(), old.ExportJson());
  EXPECT_EQ(back.Heads(), heads);
  EXPECT_EQ(back.ChangeCount(), old.ChangeCount());
}

TEST(CrdtDoc, SecondFormRebuildsEveryChangeByteForByte) {
  // Three actors, puts over puts, a key removed, concurrent texts edited and merged.
  Document a = noteDoc('a', "the quick brown fox");
  Document b = a.Clone(actor('b')), c = a.Clone(actor('c'));
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    Document& d = i % 3 == 0 ? a : i % 3 == 1 ? b : c;
    size_t len = 0;  // UTF-16 units; every code point here takes one
    for (char ch : body(d)) len += (static_cast<uint8_t>(ch) & 0xC0) != 0x80;
    if (rng() % 4 == 0 && len > 2) {
      ASSERT_TRUE(d.SpliceText("body", rng() % (len - 1), 1, ""));
    } else {
      ASSERT_TRUE(d.SpliceText("body", rng() % (len + 1), 0, i % 7 == 0 ? "\xC3\xA9" : "x"));
    }
    if (i % 50 == 0) {
      ASSERT_TRUE(d.Put("k" + std::to_string(i % 3), std::to_string(i)));
    }
    if (i == 120) {
      ASSERT_TRUE(a.Merge(b));
    }
  }
  ASSERT_TRUE(a.ImportJson(R"({"body":"gone"})", {}));
  ASSERT_TRUE(a.Merge(b));
  ASSERT_TRUE(a.Merge(c));

  // A change from a peer whose time is written in two bytes where one would do: it
  // cannot come out of the columns alike, so it is kept whole.
  std::string change = "\x01" + actor('p') + std::string("\x01\x01\x80\x00\x00\x01\x01\x01q\x01" "1\x00", 12);
  std::string msg("S\x00\x00\x01", 4);
  msg.push_back(static_cast<char>(change.size()));
  msg += change;
  SyncState st;
  ASSERT_TRUE(a.ReceiveSync(st, msg));
  ASSERT_NE(a.ExportJson().find("\"q\":1"), std::string::npos);

  std::string saved = a.Save();
  Document e(actor('e'));
  ASSERT_TRUE(e.LoadSaved(saved));
  EXPECT_EQ(e.Heads(), a.Heads());
  EXPECT_EQ(e.ExportJson(), a.ExportJson());
  EXPECT_EQ(e.ChangeCount(), a.ChangeCount());
  // The same edit by the same actor on each side gives the same change: the counters
  // and sequence numbers were rebuilt too.
  e.SetActor(actor('a'));
  ASSERT_TRUE(a.Put("after", "1"));
  ASSERT_TRUE(e.Put("after", "1"));
  EXPECT_EQ(e.Heads(), a.Heads());

  Document empty(actor('f'));
  Document none(actor('g'));
  ASSERT_TRUE(none.LoadSaved(empty.Save()));
  EXPECT_EQ(none.ExportJson(), "{}");
}

TEST(CrdtDoc, DamagedSecondFormIsRefused) {
  Document a = noteDoc('a', "ab");
  Document b = a.Clone(actor('b'));
  ASSERT_TRUE(a.SpliceText("body", 1, 1, "\xC3\xA9"));
  ASSERT_TRUE(b.Put("n", "1"));
  ASSERT_TRUE(a.Merge(b));
  size_t head = 0;
  std::string saved = a.Save();
  const std::string raw = inflated(saved, head);
  ASSERT_TRUE(Document(actor('c')).LoadSaved(secondForm(raw)));

  // Every byte of the log changed, and the log cut short anywhere: deflate's own check
  // passes, so it is the rebuilt log that must tell.
  for (size_t i = 0; i < raw.size(); ++i) {
    for (char bit : {'\x01', '\x80'}) {
      std::string bad = raw;
      bad[i] = static_cast<char>(bad[i] ^ bit);
      Document d(actor('c'));
      auto r = d.LoadSaved(secondForm(bad));
      ASSERT_FALSE(r) << "byte " << i;
      EXPECT_EQ(r.error().Message(), "bad document");
    }
    Document d(actor('c'));
    ASSERT_FALSE(d.LoadSaved(secondForm(raw.substr(0, i)))) << "cut at " << i;
  }
  std::string flipped = saved;
  flipped[flipped.size() / 2] ^= 0x10;
  EXPECT_FALSE(Document(actor('c')).LoadSaved(flipped));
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
