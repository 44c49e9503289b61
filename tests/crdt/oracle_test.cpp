// Randomized concurrent edit scripts replayed on our documents and on the reference
// library (tests/crdt/oracle, installed by scripts/deps.sh); every replica of ours
// must converge to the reference's export.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "base/utf8.h"
#include "crdt/doc/document.h"

namespace zar::crdt::doc {
namespace {

constexpr int kSeeds = 500;

struct Script {
  std::string line;  // the script as the oracle reads it
  std::string ours;  // our export of the first replica
  size_t heads = 0;
  bool converged = true;
};

std::vector<size_t> boundaries(const std::string& s) {
  std::vector<size_t> out{0};
  size_t units = 0;
  std::string_view v(s);
  while (!v.empty()) {
    auto r = base::DecodeRune(v);
    units += r.cp >= 0x10000 ? 2 : 1;
    out.push_back(units);
    v.remove_prefix(r.width);
  }
  return out;
}

std::string bodyOf(const Document& d) {
  auto v = json::Parse(d.ExportJson());
  return v && v->Get("body") ? v->Get("body")->AsString() : "";
}

Script makeScript(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static const std::vector<std::string> alphabet = {"a", "b", "c", " ", "\n", "x", "\xC3\xA9", "\xE6\xBC\xA2",
                                                    "\xF0\x9F\x98\x80", "\xF0\x9F\x91\x8D"};
  auto randomText = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[pick(alphabet.size())];
    return s;
  };
  std::string anc_json;
  {
    json::Writer w;
    w.BeginObject();
    w.Key("title");
    w.String("t" + std::to_string(seed));
    w.Key("body");
    w.String(randomText(pick(60)));
    w.EndObject();
    anc_json = *std::move(w).Finish();
  }
  Document anc(std::string(16, '\0'));
  EXPECT_TRUE(anc.ImportJson(anc_json, {"body"}));

  size_t n = 2 + pick(4);
  std::vector<std::string> actors;
  std::vector<Document> reps;
  std::vector<int> left;
  for (size_t i = 0; i < n; ++i) {
    std::string raw;
    for (int k = 0; k < 16; ++k) raw.push_back(static_cast<char>(rng() & 0xFF));
    actors.push_back(base::HexEncode(raw));
    reps.push_back(anc.Clone(raw));
    left.push_back(1 + static_cast<int>(pick(200)));
  }

  json::Writer w;
  w.BeginObject();
  w.Key("ancestor");
  w.BeginObject();
  w.Key("bytes");
  w.String(anc_json);
  w.Key("text");
  w.BeginArray();
  w.String("body");
  w.EndArray();
  w.EndObject();
  w.Key("actors");
  w.BeginArray();
  for (const auto& a : actors) w.String(a);
  w.EndArray();
  w.Key("steps");
  w.BeginArray();
  auto remaining = [&] {
    for (int l : left) {
      if (l > 0) return true;
    }
    return false;
  };
  int step = 0;
  auto emitted = [&] { ++step; };
  while (remaining()) {
    size_t i = pick(n);
    if (left[i] <= 0) continue;
    uint64_t roll = rng() % 100;
    if (roll < 4) {
      // Each put writes a value of its own: the reference treats a put equal to one of
      // several concurrent values in a way no note relies on.
      std::string title = "title " + std::to_string(step) + randomText(1 + pick(4));
      std::string raw;
      json::AppendQuoted(raw, title);
      EXPECT_TRUE(reps[i].Put("title", raw));
      w.BeginObject();
      w.Key("a");
      w.Uint(i);
      w.Key("title");
      w.String(title);
      w.EndObject();
      emitted();
      continue;
    }
    if (roll < 7) {
      size_t j = pick(n);
      if (j == i) continue;
      EXPECT_TRUE(reps[i].Merge(reps[j]));
      w.BeginObject();
      w.Key("a");
      w.Uint(i);
      w.Key("merge");
      w.Uint(j);
      w.EndObject();
      emitted();
      continue;
    }
    std::vector<size_t> b = boundaries(bodyOf(reps[i]));
    size_t at = pick(b.size());
    std::vector<std::tuple<size_t, size_t, std::string>> splices;
    if (roll < 35 && at + 1 < b.size()) {
      size_t end = std::min(b.size() - 1, at + 1 + pick(6));
      splices.emplace_back(b[at], b[end] - b[at], roll < 20 ? randomText(pick(3)) : "");
    } else if (roll < 60) {
      // A typing run: one splice per character.
      size_t pos = b[at];
      for (size_t k = 0, len = 1 + pick(8); k < len; ++k) {
        std::string ch = alphabet[pick(alphabet.size())];
        splices.emplace_back(pos, 0, ch);
        pos += boundaries(ch).back();
      }
    } else {
      splices.emplace_back(b[at], 0, randomText(1 + pick(12)));
    }
    for (auto& [index, del, insert] : splices) {
      if (left[i]-- <= 0) break;
      EXPECT_TRUE(reps[i].SpliceText("body", index, del, insert)) << index << " " << del;
      w.BeginObject();
      w.Key("a");
      w.Uint(i);
      w.Key("splice");
      w.BeginArray();
      w.Uint(index);
      w.Uint(del);
      w.String(insert);
      w.EndArray();
      w.EndObject();
      emitted();
    }
  }
  w.EndArray();

  std::vector<Document> before;
  for (size_t i = 0; i < n; ++i) before.push_back(reps[i].Clone(std::string(16, 'f')));
  w.Key("final");
  w.BeginArray();
  for (size_t i = 0; i < n; ++i) {
    std::vector<size_t> order;
    for (size_t j = 0; j < n; ++j) {
      if (j != i) order.push_back(j);
    }
    std::shuffle(order.begin(), order.end(), rng);
    w.BeginArray();
    for (size_t j : order) {
      w.Uint(j);
      EXPECT_TRUE(reps[i].Merge(before[j]));
    }
    w.EndArray();
  }
  w.EndArray();
  w.EndObject();

  Script s;
  s.line = *std::move(w).Finish();
  s.ours = reps[0].ExportJson();
  s.heads = reps[0].Heads().size();
  for (size_t i = 1; i < n; ++i) s.converged = s.converged && reps[i].ExportJson() == s.ours;
  return s;
}

// The seeds are checked in shards, each its own test, so a run on several cores takes
// them side by side; together they are every seed from 1 to kSeeds.
constexpr int kShards = 10;

class CrdtOracle : public ::testing::TestWithParam<int> {};

TEST_P(CrdtOracle, RandomConcurrentScriptsMatchTheReference) {
  std::string dir = std::string(ZAR_SOURCE_DIR) + "/tests/crdt/oracle";
  ASSERT_TRUE(std::filesystem::exists(dir + "/node_modules/@automerge/automerge"))
      << "the oracle is not installed: run scripts/deps.sh";
  const int shard = GetParam();
  const int first = 1 + shard * kSeeds / kShards, last = (shard + 1) * kSeeds / kShards;
  std::vector<Script> scripts;
  std::string input = testing::TempDir() + "/crdt-oracle-scripts-" + std::to_string(::getpid()) + "-" +
                      std::to_string(shard) + ".jsonl";
  {
    std::ofstream out(input);
    for (int seed = first; seed <= last; ++seed) {
      scripts.push_back(makeScript(static_cast<uint64_t>(seed)));
      out << scripts.back().line << "\n";
    }
  }
  std::string cmd = "node " + dir + "/oracle.mjs < " + input;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string all;
  char buf[65536];
  size_t k;
  while ((k = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, k);
  ASSERT_EQ(pclose(p), 0);
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < all.size();) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) nl = all.size();
    lines.push_back(all.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), scripts.size());
  int failures = 0;
  for (size_t i = 0; i < scripts.size() && failures < 3; ++i) {
    const Script& s = scripts[i];
    auto theirs = json::Parse(lines[i]);
    ASSERT_TRUE(theirs);
    auto ours = json::Parse(s.ours);
    ASSERT_TRUE(ours);
    bool same = *ours == *theirs->Get("json") && theirs->Get("heads")->AsInt64() == static_cast<int64_t>(s.heads);
    if (!same || !s.converged) {
      ++failures;
      ADD_FAILURE() << "seed " << (first + static_cast<int>(i)) << (s.converged ? "" : " (our replicas differ)") << "\nours:   " << s.ours
                    << " heads " << s.heads << "\ntheirs: " << lines[i] << "\nscript: " << s.line;
    }
  }
  std::filesystem::remove(input);
}

INSTANTIATE_TEST_SUITE_P(Seeds, CrdtOracle, ::testing::Range(0, kShards));

}  // namespace
}  // namespace zar::crdt::doc
