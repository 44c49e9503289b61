// Two replicas forked from a 2,000-character note each apply 5,000 random splices, then
// merge; then a save, a load and a full sync exchange between two fresh peers. Our
// engine (through Engine and its frames) and the reference library (node, beside it
// in the same run) replay one script; each phase is reported in milliseconds for both
// and as the ratio ours / reference, and so is the size of the saved form. The sizes,
// and the save and load of the typed note, are also printed as rows bench/speed.sh
// gathers (run from the repository root).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <stdio.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/utf8.h"
#include "crdt/doc/document.h"
#include "crdt/engine.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;

struct Splice {
  size_t index, del;
  std::string insert;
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

std::string bodyOf(const crdt::doc::Document& d) {
  auto v = json::Parse(d.ExportJson());
  return v->Get("body")->AsString();
}

// Splices valid on the replica they are made on, found by replaying them here first.
std::vector<Splice> randomSplices(crdt::doc::Document d, std::mt19937_64& rng, int n) {
  std::vector<Splice> out;
  std::string body = bodyOf(d);
  std::vector<size_t> b = boundaries(body);
  static const char* words[] = {"a", "e", " ", "the ", "note\n", "\xC3\xA9", "\xF0\x9F\x98\x80"};
  for (int i = 0; i < n; ++i) {
    size_t at = rng() % b.size();
    Splice s{b[at], 0, ""};
    if (rng() % 3 == 0 && at + 1 < b.size()) {
      s.del = b[std::min(b.size() - 1, at + 1 + rng() % 4)] - b[at];
    } else {
      s.insert = words[rng() % 7];
    }
    (void)d.SpliceText("body", s.index, s.del, s.insert);
    out.push_back(s);
    if (i % 64 == 0 || s.del > 0) {
      b = boundaries(bodyOf(d));
    } else {
      // An insert shifts the later boundaries by its width.
      size_t w = boundaries(s.insert).back();
      std::vector<size_t> add = boundaries(s.insert);
      std::vector<size_t> nb(b.begin(), b.begin() + static_cast<ptrdiff_t>(at) + 1);
      for (size_t k = 1; k < add.size(); ++k) nb.push_back(b[at] + add[k]);
      for (size_t k = at + 1; k < b.size(); ++k) nb.push_back(b[k] + w);
      b = std::move(nb);
    }
  }
  return out;
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void BM_CrdtBesideReference(benchmark::State& state) {
  std::mt19937_64 rng(42);
  std::string note;
  while (note.size() < 2000) note += "word" + std::to_string(rng() % 100) + (rng() % 8 == 0 ? "\n" : " ");
  note.resize(2000);
  std::string note_json = "{\"body\":";
  json::AppendQuoted(note_json, note);
  note_json += ",\"title\":\"t\"}";
  const std::string actor_l(16, 'L'), actor_r(16, 'R');

  crdt::doc::Document anc(std::string(16, '\0'));
  (void)anc.ImportJson(note_json, {"body"});
  auto left = randomSplices(anc.Clone(actor_l), rng, 5000);
  auto right = randomSplices(anc.Clone(actor_r), rng, 5000);

  nlohmann::json script;
  script["note"] = note;
  script["ancestor_actor"] = base::Sha256Hex(note_json).substr(0, 32);
  script["actors"] = {base::HexEncode(actor_l), base::HexEncode(actor_r)};
  for (auto* side : {&left, &right}) {
    auto& arr = script[side == &left ? "left" : "right"];
    arr = nlohmann::json::array();
    for (const Splice& s : *side) arr.push_back({s.index, s.del, s.insert});
  }
  std::string path = "/tmp/zar-crdt-bench-script.json";
  std::ofstream(path) << script.dump();

  const base::Context bg = base::Context::Background();
  for (auto _ : state) {
    crdt::Engine e("", "");
    (void)e.Create(bg, "anc", base::HexEncode(std::string(16, 'A')));
    (void)e.ImportJSON(bg, "anc", note_json, {"body"});
    (void)e.Clone(bg, "anc", "left", base::HexEncode(actor_l));
    (void)e.Clone(bg, "anc", "right", base::HexEncode(actor_r));
    auto t = Clock::now();
    for (const Splice& s : left) (void)e.SpliceText(bg, "left", "body", s.index, s.del, s.insert);
    for (const Splice& s : right) (void)e.SpliceText(bg, "right", "body", s.index, s.del, s.insert);
    double apply = msSince(t);
    t = Clock::now();
    (void)e.Merge(bg, "left", "right");
    double merge = msSince(t);
    t = Clock::now();
    auto saved = e.Save(bg, "left");
    double save = msSince(t);
    t = Clock::now();
    (void)e.Load(bg, "loaded", base::HexEncode(std::string(16, 'B')), *saved);
    double load = msSince(t);
    crdt::Engine peer("", "");
    (void)peer.Create(bg, "loaded", base::HexEncode(std::string(16, 'C')));
    t = Clock::now();
    for (int round = 0; round < 1000; ++round) {
      auto ma = e.GenerateSync(bg, "loaded", "peer");
      auto mb = peer.GenerateSync(bg, "loaded", "main");
      if (ma->empty() && mb->empty()) break;
      if (!ma->empty()) (void)peer.ReceiveSync(bg, "loaded", "main", *ma);
      if (!mb->empty()) (void)e.ReceiveSync(bg, "loaded", "peer", *mb);
    }
    double sync = msSince(t);
    bool same = *peer.ExportJSON(bg, "loaded") == *e.ExportJSON(bg, "left");

    FILE* p = popen(("node bench/crdt_peer.mjs " + path).c_str(), "r");
    std::string line;
    char buf[4096];
    while (p && fgets(buf, sizeof buf, p)) line += buf;
    if (p) pclose(p);
    auto ref = nlohmann::json::parse(line, nullptr, false);
    if (ref.is_discarded()) {
      state.SkipWithError("the reference run failed (run from the repository root after scripts/deps.sh)");
      return;
    }
    const std::pair<const char*, double> ours[] = {
        {"apply", apply}, {"merge", merge}, {"save", save}, {"load", load}, {"sync", sync}};
    for (const auto& [name, v] : ours) {
      double theirs = ref[name].get<double>();
      state.counters[std::string(name) + "_ms"] = v;
      state.counters[std::string(name) + "_ref_ms"] = theirs;
      state.counters[std::string(name) + "_ratio"] = theirs > 0 ? v / theirs : 0;
    }
    double ours_bytes = saved ? static_cast<double>(saved->size()) : 0;
    double ref_bytes = ref["saved_bytes"].get<double>();
    state.counters["saved_bytes"] = ours_bytes;
    state.counters["saved_ref_bytes"] = ref_bytes;
    state.counters["saved_ratio"] = ref_bytes > 0 ? ours_bytes / ref_bytes : 0;
    state.counters["converged"] = same ? 1 : 0;
    printf("row | CRDT saved size, two replicas of 5000 splices each, merged | %.0f bytes | %.0f bytes (reference library) "
           "| %.2fx | <= 1.5x |\n",
           ours_bytes, ref_bytes, ref_bytes > 0 ? ours_bytes / ref_bytes : 0);
  }
}
BENCHMARK(BM_CrdtBesideReference)->Iterations(1)->Unit(benchmark::kMillisecond);

// A note typed one character per change, 10,000 changes at places drawn by a generator
// the reference's side repeats: the saved form's size, its save and its load, beside
// the reference library's for the same typing.
void BM_CrdtTypedNoteSaved(benchmark::State& state) {
  constexpr int kTyped = 10000;
  const std::string_view letters = "abcdefghijklmnopqrstuvwxyz ";
  for (auto _ : state) {
    // The document itself, as the reference's side times its own save and load.
    crdt::doc::Document d(std::string(16, 'A'));
    (void)d.ImportJson(R"({"body":""})", {"body"});
    uint64_t seed = 1;
    auto next = [&] { return seed = seed * 48271 % 2147483647; };
    for (uint64_t i = 0; i < kTyped; ++i) {
      uint64_t at = next() % (i + 1);
      (void)d.SpliceText("body", at, 0, letters.substr(next() % 27, 1));
    }
    // The median of a few rounds: one save of a few milliseconds moves with the machine.
    std::vector<double> saves, loads;
    std::string saved;
    bool same = true;
    for (int round = 0; round < 9; ++round) {
      auto t = Clock::now();
      saved = d.Save();
      saves.push_back(msSince(t));
      crdt::doc::Document loaded(std::string(16, 'B'));
      t = Clock::now();
      same = loaded.LoadSaved(saved) && same;
      loads.push_back(msSince(t));
      same = same && loaded.ExportJson() == d.ExportJson();
    }
    std::sort(saves.begin(), saves.end());
    std::sort(loads.begin(), loads.end());

    FILE* p = popen(("node bench/crdt_typed_peer.mjs " + std::to_string(kTyped)).c_str(), "r");
    std::string line;
    char buf[4096];
    while (p && fgets(buf, sizeof buf, p)) line += buf;
    if (p) pclose(p);
    auto ref = nlohmann::json::parse(line, nullptr, false);
    if (ref.is_discarded()) {
      state.SkipWithError("the reference run failed (run from the repository root after scripts/deps.sh)");
      return;
    }
    // Named as the first benchmark names them: save_ms, save_ref_ms, save_ratio, ...
    struct Row {
      const char* phase;
      const char* unit;
      double ours;
    };
    const Row rows[] = {{"save", "_ms", saves[4]}, {"load", "_ms", loads[4]},
                        {"saved", "_bytes", static_cast<double>(saved.size())}};
    for (const Row& r : rows) {
      std::string phase(r.phase);
      double theirs = ref[phase == "saved" ? "saved_bytes" : phase].get<double>();
      state.counters[phase + r.unit] = r.ours;
      state.counters[phase + "_ref" + r.unit] = theirs;
      state.counters[phase + "_ratio"] = theirs > 0 ? r.ours / theirs : 0;
    }
    state.counters["same"] = same && ref["same"].get<bool>() ? 1 : 0;
    const char* peer = "(reference library)";
    double ref_bytes = ref["saved_bytes"].get<double>(), ref_save = ref["save"].get<double>(),
           ref_load = ref["load"].get<double>();
    printf("row | CRDT saved size, note of 10000 one-character changes | %.0f bytes | %.0f bytes %s | %.2fx | <= 1.5x |\n",
           static_cast<double>(saved.size()), ref_bytes, peer, saved.size() / ref_bytes);
    printf("row | CRDT save, note of 10000 one-character changes | %.1f ms | %.1f ms %s | %.2fx | - |\n", saves[4],
           ref_save, peer, saves[4] / ref_save);
    printf("row | CRDT load, note of 10000 one-character changes | %.1f ms | %.1f ms %s | %.2fx | - |\n", loads[4],
           ref_load, peer, loads[4] / ref_load);
  }
}
BENCHMARK(BM_CrdtTypedNoteSaved)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
