// The catalogue worker of `zar serve` indexing 1,000 text files of 100 KiB through the
// extractor guest, beside the same guest invoked directly through the plugin host on the
// same files by two threads (the worker's two slots), with no queue, staging or
// full-text rows, in the same run. The direct loop runs before and after the server, and
// the ratio takes their mean, so that a shared machine's load drifting during the run
// weighs on both sides alike. Prints `row | label | zar | peer | ratio | - |` as
// throughput (the direct loop's time over the worker's, so higher is better; the goal is
// at least 0.7), both direct times, and the time per source of the worker's enumeration,
// of an extraction and of the rest (queue, staging and full-text rows).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../tests/plugins/catalog_guest.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "platform/process.h"
#include "plugin_release.h"
#include "plugins/contrib/catalog_extractors.h"
#include "plugins/host/host.h"

namespace pl = zar::plugins;
namespace pc = zar::plugins::contrib;
namespace ct = zar::plugins::catalogtest;
using Clock = std::chrono::steady_clock;
using zar::bench::need;

namespace {

constexpr int kFiles = 1000;
constexpr size_t kBytes = 100 * 1024;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs zar in root; its standard output.
std::string runZar(const std::string& root, std::vector<std::string> args) {
  args.insert(args.begin(), ZAR_BIN);
  // Beside the project, not in it, where the server's watcher would see it; the child
  // appends, so each run starts from no file.
  const std::string out = root + ".out";
  std::filesystem::remove(out);
  zar::platform::SpawnOptions opts{args,
                                   {"PATH=/usr/bin:/bin"},
                                   root,
                                   zar::platform::Stdio::Null(),
                                   zar::platform::Stdio::File(out),
                                   zar::platform::Stdio::Null()};
  auto child = zar::platform::Spawn(std::move(opts));
  need(bool(child), "spawn zar");
  auto st = child->Wait();
  need(st && st->exited && st->code == 0, args[1].c_str());
  return zar::base::ReadFileLimited(out, 1 << 20).value_or("");
}

// The run's status from the server itself: a command run per poll would open the project
// beside the worker and take its share of the machine.
zar::json::Value status(int port) {
  std::string out;
  const std::string cmd =
      "curl -s --max-time 30 http://127.0.0.1:" + std::to_string(port) + "/api/v1/catalogs/papers/runs";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return zar::json::Parse(out).value_or(zar::json::Value());
}

std::string field(const zar::json::Value& v, const char* key) {
  const zar::json::Value* f = v.IsObject() ? v.Get(key) : nullptr;
  return f && f->IsString() ? f->AsString() : "";
}

// Every file through the guest, page by page, on two threads.
double direct(pl::Host* host, const pc::CatalogExtractorContribution& c, const std::string& root) {
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  auto work = [&] {
    const zar::base::Context ctx = zar::base::Context::Background();
    for (int i = next++; i < kFiles; i = next++) {
      const std::string rel = ct::TextPath("docs", i);
      auto content = zar::base::ReadFileLimited(root + "/" + rel, 1 << 24);
      if (!content) {
        ++failed;
        continue;
      }
      pc::CatalogExtractRequest req;
      req.Provider = c;
      req.CatalogID = "papers";
      req.ProviderID = ct::Provider("text");
      req.AttemptID = "0123456789abcdef-" + std::to_string(i);
      req.Source.Volume = "home";
      req.Source.Path = "@home/" + rel;
      req.Source.Extension = ".txt";
      req.Source.Hash = std::string(64, 'a');
      req.Source.Size = static_cast<int64_t>(content->size());
      req.Source.Modified = zar::base::Time::FromUnix(1781000000);
      for (int page = 0; page < 32; ++page) {
        auto r = pc::PluginInvokeCatalogExtractor(host, ctx, *content, req);
        if (!r) {
          ++failed;
          break;
        }
        auto doc = zar::json::Parse(r->Result);
        if (!doc || field(*doc, "continuation").empty()) break;
        req.Continuation = field(*doc, "continuation");
      }
    }
  };
  auto t0 = Clock::now();
  std::thread a(work), b(work);
  a.join();
  b.join();
  need(failed == 0, "direct extraction");
  return ms(Clock::now() - t0);
}

}  // namespace

int main() {
  if (!getenv("ZAR_WORKER_EXE")) setenv("ZAR_WORKER_EXE", ZAR_BIN, 1);
  auto made = zar::base::MakeTempDir("zar-catalog-worker-bench-");
  need(bool(made), "temp dir");
  const std::string root = *made;
  runZar(root, {"init"});
  need(bool(zar::base::MkdirAll(root + "/docs")), "mkdir");
  for (int i = 0; i < kFiles; ++i) {
    need(bool(zar::base::WriteFileAtomic(root + "/" + ct::TextPath("docs", i), ct::PagedText(std::to_string(i), kBytes))),
         "write");
  }
  zar::bench::installRelease(root, ct::kPlugin, zar::bench::guest("catalogtext"), ct::CatalogManifest({"text"}),
                             ct::CatalogGrants({"text"}));
  need(bool(zar::base::WriteFileAtomic(root + "/.zevarizov/catalog-registry.json",
                                       R"([{"id":"papers","provider_id":")" + ct::Provider("text") +
                                           R"(","scopes":{"home":["@home/docs"]},"enabled":true}])" "\n")),
       "registry");
  runZar(root, {"scan"});

  // The direct loop, its workers started and the module loaded before the clock.
  auto directLoop = [&root]() -> double {
    auto host = pl::Host::Load(root);
    need(bool(host), "Host::Load");
    auto c = pc::ResolveCatalogExtractorContribution(host->get(), std::string(ct::kPlugin), "text");
    need(bool(c), "resolve");
    pc::CatalogExtractRequest warm;
    warm.Provider = *c;
    warm.CatalogID = "papers";
    warm.ProviderID = ct::Provider("text");
    warm.AttemptID = "0123456789abcdef-00";
    warm.Source.Volume = "home";
    warm.Source.Path = "@home/docs/warm.txt";
    warm.Source.Extension = ".txt";
    warm.Source.Hash = std::string(64, 'a');
    warm.Source.Size = 4;
    warm.Source.Modified = zar::base::Time::FromUnix(1781000000);
    need(bool(pc::PluginInvokeCatalogExtractor(host->get(), zar::base::Context::Background(), "warm", warm)), "warm");
    const double took = direct(host->get(), *c, root);
    (*host)->stopRuntime(ct::kPlugin);
    return took;
  };
  const double direct_before_ms = directLoop();

  runZar(root, {"catalog", "run", "papers"});
  const int port = 20000 + static_cast<int>(getpid() % 20000);
  zar::platform::SpawnOptions opts{{ZAR_BIN, "serve", "--port", std::to_string(port)},
                                   {"PATH=/usr/bin:/bin"},
                                   root,
                                   zar::platform::Stdio::Null(),
                                   zar::platform::Stdio::Null(),
                                   zar::platform::Stdio::File(root + "/serve.err")};
  const auto t0 = Clock::now();
  auto server = zar::platform::Spawn(std::move(opts));
  need(bool(server), "serve");
  double enumerated_ms = 0;
  zar::json::Value s;
  for (;;) {
    s = status(port);
    if (enumerated_ms == 0 && field(s, "phase") != "enumerating" && !field(s, "phase").empty()) {
      enumerated_ms = ms(Clock::now() - t0);
    }
    if (field(s, "state") == "complete") break;
    if (s.IsNull() && ms(Clock::now() - t0) < 30000) {  // not listening yet
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (field(s, "state") != "running") {
      fprintf(stderr, "the run left running: %s\n", zar::json::Encode(s).value_or("").c_str());
      (void)server->Terminate(std::chrono::seconds(30));
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double served_ms = ms(Clock::now() - t0);
  (void)server->Terminate(std::chrono::seconds(30));
  const zar::json::Value* processed = s.Get("processed");
  need(processed && processed->AsInt64() && *processed->AsInt64() == kFiles, "every file processed");
  const double direct_after_ms = directLoop();
  const double direct_ms = (direct_before_ms + direct_after_ms) / 2;

  printf("row | catalogue worker under zar serve vs the extractor called directly on two threads, %d files of "
         "100 KiB (throughput) | %.0f ms | %.0f ms | %.2f | - |\n",
         kFiles, served_ms, direct_ms, direct_ms / served_ms);
  printf("direct loop: %.0f ms before the server, %.0f ms after\n", direct_before_ms, direct_after_ms);
  printf("per source: enumeration %.3f ms (phase left at %.0f ms, server start included), extraction %.2f ms "
         "(direct, two threads), queue, staging and full-text rows %.2f ms\n",
         enumerated_ms / kFiles, enumerated_ms, direct_ms / kFiles, (served_ms - direct_ms) / kFiles);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::filesystem::remove(root + ".out", ec);
  return 0;
}
