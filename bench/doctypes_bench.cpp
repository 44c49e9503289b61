// Typed documents: render throughput of 10,000 documents through their type's "full"
// template (view, model with Markdown body, template fill), and listing, facet and
// field-list latency of the in-memory index over 100,000 rows.
//
//   doctypes_bench [--benchmark_filter=...]
//
// The index is filled once through UpsertBatch in a temporary folder (on /dev/shm when
// there is one), then warmed; every timed read is answered from memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "base/timefmt.h"
#include "doctypes/crunch.h"
#include "doctypes/doc.h"
#include "doctypes/registry.h"
#include "doctypes/render.h"
#include "doctypes/store.h"
#include "doctypes/tmpl.h"
#include "doctypes/view.h"

namespace {

using namespace zar;
using namespace zar::doctypes;

constexpr int kDocs = 10000;
constexpr int kRows = 100000;

const Registry& registry() {
  static Registry reg = [] {
    auto r = Load("");
    if (!r) {
      std::fprintf(stderr, "doctypes_bench: %s\n", r.error().Message().c_str());
      std::exit(1);
    }
    return std::move(*r);
  }();
  return reg;
}

struct Prepared {
  const Type* type = nullptr;
  std::string tmpl;
  std::vector<std::string> paths;
  std::vector<Doc> docs;
};

// kDocs documents of one built-in type, parsed once so the timing covers rendering only.
Prepared prepare(const std::string& type_id, const std::string& ext) {
  Prepared p;
  p.type = registry().Get(type_id);
  p.tmpl = p.type->Template("full").value();
  for (int i = 0; i < kDocs; i++) {
    std::string n = std::to_string(i);
    std::string json;
    if (type_id == "note") {
      json = R"({"title":"Note )" + n + R"(","body":"# Heading )" + n +
             R"(\n\nSome *emphasis*, a [link](https://example.org/)" + n +
             R"() and ~~struck~~ text.\nA second line.\n\n- [x] done\n- [ ] open\n\n| a | b |\n|---|---|\n| 1 | 2 |"})";
    } else {
      json = R"({"title":"Event )" + n + R"(","status":"confirmed","tags":["fair","t)" + std::to_string(i % 40) +
             R"("],"when":[{"start":"2026-09-07T09:00:00Z","end":"2026-09-07T10:30:00Z"}],)"
             R"("files":[{"file":"pics/p)" + n + R"(.jpg","caption":"Stand )" + n + R"("},{"file":"docs/r.pdf"}]})";
    }
    auto doc = Parse(json, p.type);
    if (!doc) {
      std::fprintf(stderr, "doctypes_bench: %s\n", doc.error().Message().c_str());
      std::exit(1);
    }
    p.docs.push_back(std::move(*doc));
    p.paths.push_back("bench/d" + n + ext);
  }
  return p;
}

void renderAll(benchmark::State& state, const Prepared& p) {
  size_t bytes = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < p.docs.size(); i++) {
      DocView view = View(p.docs[i], p.type, p.type->ID, p.paths[i]);
      Slot model = ModelWith("", p.paths[i], p.type, nullptr, p.docs[i], view);
      std::string html = Apply(p.tmpl, model);
      bytes += html.size();
      benchmark::DoNotOptimize(html);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(p.docs.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_RenderNotes(benchmark::State& state) {
  static const Prepared p = prepare("note", ".note");
  renderAll(state, p);
}
BENCHMARK(BM_RenderNotes)->Unit(benchmark::kMillisecond);

void BM_RenderEvents(benchmark::State& state) {
  static const Prepared p = prepare("event", ".event");
  renderAll(state, p);
}
BENCHMARK(BM_RenderEvents)->Unit(benchmark::kMillisecond);

// The shared index of kRows rows: 80% events, 20% notes, a status on most, a few tags each.
class Index {
 public:
  static Index& Get() {
    static Index idx;
    return idx;
  }
  Store& store() { return *store_; }
  ~Index() {
    store_.reset();
    (void)base::RemoveAll(dir_);
  }

 private:
  Index() {
    const char* base = base::Exists("/dev/shm") ? "/dev/shm/zar-types-bench-" : "zar-types-bench-";
    dir_ = base::MakeTempDir(base).value();
    store_ = Store::Open(StorePath(dir_)).value();
    static const char* kStatus[] = {"draft", "confirmed", "cancelled", "Draft"};
    std::vector<Row> batch;
    for (int i = 0; i < kRows; i++) {
      Row r;
      bool note = i % 5 == 0;
      r.TypeID = note ? "note" : "event";
      r.Path = "v" + std::to_string(i % 97) + "/d" + std::to_string(i) + (note ? ".note" : ".event");
      r.Name = r.Path.substr(r.Path.rfind('/') + 1);
      r.Title = (i % 3 ? "Title " : "title ") + std::to_string((i * 7919) % kRows);
      r.Excerpt = "An excerpt of document " + std::to_string(i);
      r.Blocks = i % 7;
      r.Modified = base::Time::Date(2026, 1, 1).Add(std::chrono::minutes(i));
      int64_t ord = 0;
      if (i % 11 != 0) r.Props.push_back({"status", ord++, kStatus[i % 4]});
      r.Props.push_back({"start", ord++, base::FormatRfc3339(r.Modified)});
      for (int t = 0; t < 1 + i % 3; t++) {
        std::string tag = "tag" + std::to_string((i + t * 13) % 50);
        r.Props.push_back({"tags", ord++, tag});
        r.Lists["tags"].push_back(tag);
      }
      if (i % 4 == 0) r.Props.push_back({"extra" + std::to_string(i % 6), ord++, "x"});
      r.PropMap = displayMap(r.Props);
      batch.push_back(std::move(r));
      if (batch.size() == 1000) flush(batch);
    }
    flush(batch);
    if (auto st = store_->Warm(); !st) {
      std::fprintf(stderr, "doctypes_bench: %s\n", st.error().Message().c_str());
      std::exit(1);
    }
  }
  void flush(std::vector<Row>& batch) {
    if (auto st = store_->UpsertBatch(batch); !st) {
      std::fprintf(stderr, "doctypes_bench: %s\n", st.error().Message().c_str());
      std::exit(1);
    }
    batch.clear();
  }

  std::string dir_;
  std::shared_ptr<Store> store_;
};

void BM_ListFirstPageByTitle(benchmark::State& state) {
  Store& s = Index::Get().store();
  ListOpts o{.Sort = "title", .Order = "asc", .Limit = 50};
  for (auto _ : state) benchmark::DoNotOptimize(s.List("event", o));
}
BENCHMARK(BM_ListFirstPageByTitle)->Unit(benchmark::kMillisecond);

void BM_ListByModifiedAllTypes(benchmark::State& state) {
  Store& s = Index::Get().store();
  ListOpts o{.Limit = 50};
  for (auto _ : state) benchmark::DoNotOptimize(s.List("", o));
}
BENCHMARK(BM_ListByModifiedAllTypes)->Unit(benchmark::kMillisecond);

void BM_ListFilteredByProperty(benchmark::State& state) {
  Store& s = Index::Get().store();
  ListOpts o{.Sort = "start", .Limit = 50, .FilterKey = "tags", .FilterValue = "tag7"};
  for (auto _ : state) benchmark::DoNotOptimize(s.List("event", o));
}
BENCHMARK(BM_ListFilteredByProperty)->Unit(benchmark::kMillisecond);

void BM_Facets(benchmark::State& state) {
  Store& s = Index::Get().store();
  const std::vector<std::string> keys = {"status", "tags"};
  for (auto _ : state) benchmark::DoNotOptimize(s.Facets("event", keys));
}
BENCHMARK(BM_Facets)->Unit(benchmark::kMillisecond);

void BM_Fields(benchmark::State& state) {
  Store& s = Index::Get().store();
  const Type* t = registry().Get("event");
  for (auto _ : state) benchmark::DoNotOptimize(s.Fields("event", t));
}
BENCHMARK(BM_Fields)->Unit(benchmark::kMillisecond);

}  // namespace
