// Projects for the inspector suites: a real project folder scanned by the engine, plugin
// releases of the inspector guest (real `zar plugin-worker` children) with inspectors
// and search-text offers in their manifests, the engine's content reads behind the
// host, a file search that counts the runs of the counting inspector, and a recording
// stand-in for the engine's search index. Header-only; one project belongs to one test.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine.h"
#include "app/index/file_index.h"
#include "app/plugins/project_plugins.h"
#include "app/reads/project_reads.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/index/content.h"
#include "files/index/store.h"
#include "files/query/listing.h"
#include "files/scan/scanner.h"
#include "plugins/contrib/inspector_results.h"
#include "plugins/contrib/inspectors.h"
#include "plugins/contrib/search_text.h"
#include "plugins/host/host.h"
#include "plugins/host/paths.h"
#include "plugins/host/services.h"
#include "../support/context.h"
#include "runtime_fixture.h"

namespace zar::plugins::inspecttest {

using zar::testing::Bg;

// The plugin id of the suites' inspector releases: its fields' namespace.
inline constexpr std::string_view kInspectPlugin = "demo.inspect";

// A manifest item of contributions.inspectors; extra is more TOML lines of it.
inline std::string Inspector(std::string_view id, std::string_view entrypoint, std::string_view accept,
                             std::string_view extra = "") {
  std::string out = "\n[[contributions.inspectors]]\nid = \"" + std::string(id) + "\"\nentrypoint = \"" +
                    std::string(entrypoint) + "\"\n";
  if (!accept.empty()) out += "accept = " + std::string(accept) + "\n";
  return out + std::string(extra);
}
// An offer of "files.search-text" for the accept rule.
inline std::string SearchTextOffer(std::string_view accept) {
  return "\n[[contributions.offers]]\nid = \"search\"\nslot = \"files.search-text\"\naccept = " +
         std::string(accept) + "\n";
}
inline constexpr std::string_view kMarkdown = R"({ extensions = [".md"] })";

// The engine's search index, recorded: the supplement each path was last given.
struct RecordingSearchIndex : SearchIndexBackend {
  std::mutex mu;
  std::map<std::string, std::string> supplements;
  std::vector<std::string> calls;  // "path=text"
  Status ApplySearchSupplement(const base::Context&, std::string_view path, std::string_view text) override {
    std::lock_guard lock(mu);
    supplements[std::string(path)] = std::string(text);
    calls.push_back(std::string(path) + "=" + std::string(text));
    return {};
  }
};

// The file search the counting inspector asks once per run; it may end a context
// after a number of runs.
struct CountingSearch : FileSearchReader {
  std::mutex mu;
  std::vector<std::string> queries;
  base::CancelFunc cancel_after;
  size_t cancel_at = 0;
  Result<files::Listing> Search(const base::Context&, std::string_view q, const files::BrowseOpts&) override {
    std::lock_guard lock(mu);
    queries.emplace_back(q);
    if (cancel_after && queries.size() == cancel_at) cancel_after();
    return files::Listing{};
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return queries.size();
  }
};

class EngineContent : public ContentReader {
 public:
  explicit EngineContent(std::shared_ptr<app::Engine> e) : e_(std::move(e)) {}
  Result<files::Content> Content(const base::Context& ctx, std::string_view path, int64_t offset,
                                 int64_t length) override {
    return e_->Reads().Content(ctx, path, offset, length);
  }

 private:
  std::shared_ptr<app::Engine> e_;
};

struct WorkerExe {
  WorkerExe() { ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1); }
  ~WorkerExe() { ::unsetenv("ZAR_WORKER_EXE"); }
};

struct InspectorProject {
  WorkerExe exe;
  runtimetest::RuntimeProject project;
  std::shared_ptr<app::Engine> engine;
  std::shared_ptr<Host> host;
  std::shared_ptr<RecordingSearchIndex> search = std::make_shared<RecordingSearchIndex>();
  std::shared_ptr<CountingSearch> finds = std::make_shared<CountingSearch>();
  std::vector<std::string> ids;

  ~InspectorProject() {
    if (host) {
      for (const std::string& id : ids) host->stopRuntime(id);
    }
    if (engine) {
      EXPECT_TRUE(engine->Close().has_value());
    }
  }
  std::string Root() const { return project.dir.Path(); }
  void Write(const std::string& rel, std::string_view data) { project.dir.Write(rel, data); }

  // A release of the inspector guest whose manifest gains contributions, requesting
  // project.metadata.read (and project.files.find) with grants of grants.
  std::string Add(const std::string& id, const std::string& contributions,
                  std::vector<std::string> grants = {"project.metadata.read"}) {
    std::string digest =
        project
            .Add(id, runtimetest::Guest("inspector"),
                 [&](testing::PluginPackage& p) {
                   p.Manifest += contributions +
                                 "\n[[requests]]\ncapability = \"project.metadata.read\"\n"
                                 "\n[[requests]]\ncapability = \"project.files.find\"\n";
                 })
            .Digest;
    Grant(id, std::move(grants));
    ids.push_back(id);
    return digest;
  }
  // Replaces the grants of the plugin's active release (project.files.find always).
  void Grant(const std::string& id, std::vector<std::string> grants, AnyMap read_scope = {}) {
    RegistryPlugin& e = project.Entry(id);
    e.Grants->Grants.clear();
    for (const std::string& g : grants) {
      RegistryGrant grant{g, {}};
      if (g == "project.files.read-selected") grant.Scope = read_scope;
      e.Grants->Grants.push_back(grant);
    }
    e.Grants->Grants.push_back({"project.files.find", {}});
    project.Save();
  }

  // Opens the engine (once) and scans the home volume, then loads the host over it.
  void Scan(std::string_view volume = "home") {
    if (!engine) {
      auto e = app::Engine::Open(Root());
      ASSERT_TRUE(e.has_value()) << e.error().Message();
      engine = *e;
      // The suites drive the inspectors through a host of their own, with counting
      // readers; the engine's host would run the same guests during its scans.
      engine->Plugins().useHost(nullptr);
    }
    auto [totals, st] = engine->Index().ScanVolumeWithOptions(Bg(), volume);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    if (!host) {
      auto h = Host::Load(Root());
      ASSERT_TRUE(h.has_value()) << h.error().Message();
      host = *h;
      host->SetContentReader(std::make_shared<EngineContent>(engine));
      host->SetFileSearchReader(finds);
      host->SetSearchIndexBackend(search);
      contrib::InstallSearchText(host);
    }
  }

  std::shared_ptr<files::Store> Index() {
    auto s = files::Store::Open(FileIndexPath(Root()));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : nullptr;
  }
  // The home index's records, only those under _zar left out.
  std::vector<files::Record> Records() {
    auto store = Index();
    auto all = store->All();
    EXPECT_TRUE(all.has_value());
    std::vector<files::Record> out;
    for (files::Record& r : *all) {
      if (r.Path.find("/_zar/") == std::string::npos) out.push_back(std::move(r));
    }
    (void)store->Close();
    return out;
  }
  files::Record Record(std::string_view path) {
    for (files::Record& r : Records()) {
      if (r.Path == path) return r;
    }
    ADD_FAILURE() << "not indexed: " << path;
    return {};
  }
  void RunScan(const base::Context& ctx = Bg()) { contrib::RunScanInspectors(host.get(), ctx, Records()); }

  // The stored row, or none.
  std::optional<files::PluginInspectorRecord> Row(std::string_view id, std::string_view inspector,
                                                  std::string_view path) {
    auto store = Index();
    auto row = store->GetPluginInspector(id, project.Entry(id).ActiveContentDigest, inspector, path);
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    (void)store->Close();
    return row ? *row : std::nullopt;
  }
  // Sets the file's modification time to t exactly.
  void SetTime(const std::string& rel, base::Time t) {
    struct timespec ts[2];
    ts[0].tv_sec = t.Unix();
    ts[0].tv_nsec = t.Nanosecond();
    ts[1] = ts[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, project.dir.Path(rel).c_str(), ts, 0), 0);
  }
  // Gives the file a new modification time (seconds from now), content and size kept.
  void Touch(const std::string& rel, int seconds) {
    struct timeval tv[2];
    ::gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec += seconds;
    tv[1] = tv[0];
    ASSERT_EQ(::utimes(project.dir.Path(rel).c_str(), tv), 0);
  }
};

// The number of a row's field, -2 when absent.
inline int64_t NumberField(const files::PluginInspectorRecord& row, std::string_view name) {
  auto it = row.Fields.find(std::string(name));
  return it == row.Fields.end() ? -2 : it->second.AsInt64().value_or(-3);
}

}  // namespace zar::plugins::inspecttest
