// "raster-page" of every page of a 20-page PDF at 150 DPI through a real guest in a
// `zar plugin-worker` child (the host call, the PNG stored and sent back as the answer's
// blob payload, read in full by the guest, then disposed of) beside RasterPagePNG of the
// same pages called directly through the project's media engines, both in every round
// so they share the machine's moment. Prints the per-page medians, the per-page overhead
// of the host call and the payload bytes a page carries.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "media/engines.h"
#include "media/pages.h"
#include "plugins/host/host.h"
#include "plugins/hostapi/files_read.h"
#include "plugins/runtime/dispatcher.h"
#include "plugins/runtime/worker.h"
#include "plugin_release.h"

namespace {

using namespace zar;

constexpr int kPages = 20;
constexpr int kDPI = 150;
constexpr int kRounds = 5;

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Files below the project root, by their home path.
class rootPages : public plugins::MediaPageBackend {
 public:
  explicit rootPages(std::string root) : root_(std::move(root)) {}
  std::string MediaRoot() override { return root_; }
  Result<plugins::ResolvedMediaPage> ResolveMediaPage(const base::Context&, std::string_view path) override {
    std::string rel(path.substr(path.find('/') + 1));
    return plugins::ResolvedMediaPage{base::Join(root_, rel), plugins::hostapi::hostPathExtension(rel)};
  }

 private:
  std::string root_;
};

std::string request(std::string_view operation, const std::string& input) {
  return R"({"schema":"zar.plugin.host.request/v1","callId":"CALL-1","capability":"project.media.page","operation":")" +
         std::string(operation) + R"(","input":)" + input + "}";
}

}  // namespace

int main() {
  auto made = base::MakeTempDir("zar-plugin-media-bench-");
  bench::need(made.has_value(), "temporary folder");
  const std::string root = *made;
  bench::need(bool(base::MkdirAll(base::Join(root, ".zevarizov"))), "project folder");
  // Twenty Letter pages of text and a drawing each, as ps2pdf writes them.
  std::string ps = "%!PS\n<< /PageSize [612 792] >> setpagedevice\n/Helvetica findfont 14 scalefont setfont\n";
  for (int p = 0; p < kPages; ++p) {
    for (int line = 0; line < 40; ++line) {
      ps += "72 " + std::to_string(740 - line * 16) + " moveto (Page " + std::to_string(p + 1) + " line " +
            std::to_string(line) + " of the benchmark document, set in Helvetica.) show\n";
    }
    ps += "0.3 setgray 300 100 moveto 200 0 rlineto 0 120 rlineto -200 0 rlineto closepath fill 0 setgray\n";
    ps += "showpage\n";
  }
  bench::need(bool(base::WriteFileAtomic(base::Join(root, "doc.ps"), ps)), "write ps");
  bench::need(system(("cd '" + root + "' && ps2pdf doc.ps doc.pdf").c_str()) == 0, "ps2pdf");
  const std::string pdf = base::Join(root, "doc.pdf");

  std::string module = bench::guest("mediascript");
  bench::need(!module.empty(), "mediascript guest");
  std::string digest = bench::installRelease(root, "bench.media", module, "",
                                             {plugins::RegistryGrant{"project.media.page", {}}});
  auto loaded = plugins::Host::Load(root);
  bench::need(loaded.has_value(), "host");
  plugins::Host& host = **loaded;
  host.SetMediaPageBackend(std::make_shared<rootPages>(root));
  auto worker = plugins::runtime::spawnWorker(base::Context::Background(), ZAR_BIN, "bench.media", digest, module);
  bench::need(worker.has_value(), "worker");

  // Both sides once before timing: the PDF engine instance, the file cache, the guest.
  auto png = media::RasterPagePNG(base::Context::Background(), root, pdf, ".pdf", 0, kDPI);
  bench::need(png.has_value(), "direct raster");

  int64_t handle = 0;
  auto guestRound = [&](int64_t* payload) {
    json::Value::Array calls;
    for (int p = 0; p < kPages; ++p) {
      calls.emplace_back(request("raster-page", R"({"path":"@home/doc.pdf","page_index":)" + std::to_string(p) +
                                                    R"(,"dpi":)" + std::to_string(kDPI) + "}"));
      calls.emplace_back(request("dispose-page", R"({"handle":")" + std::to_string(++handle) + R"("})"));
    }
    json::Value env = json::Value::MakeObject({{"schema", json::Value("zar.plugin.call/v1")},
                                               {"callId", json::Value("CALL-1")},
                                               {"drop", json::Value(true)},
                                               {"calls", json::Value::MakeArray(std::move(calls))}});
    auto r = (*worker)->invoke(base::Context::Background(), "bench.media", digest, "run", json::Encode(env).value(),
                               plugins::runtime::pluginHostCallHandler(&host), {}, {});
    bench::need(r.has_value(), "guest invocation");
    auto doc = json::Parse(r->Body);
    bench::need(doc.has_value(), "guest output");
    const json::Value& answers = *doc->Get("answers");
    *payload = 0;
    for (size_t i = 0; i < answers.Size(); i += 2) {
      auto bytes = answers[i].Get("blob")->AsInt64();
      bench::need(bytes && *bytes > 0, "raster received by the guest");
      *payload += *bytes;
      const json::Value* disposed = answers[i + 1].Get("answer")->Get("output");
      bench::need(disposed && disposed->Get("disposed"), "dispose");
    }
  };
  int64_t payload = 0;
  guestRound(&payload);

  std::vector<double> guest_ms, direct_ms;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    guestRound(&payload);
    guest_ms.push_back(msSince(t0) / kPages);
    t0 = std::chrono::steady_clock::now();
    int64_t direct_bytes = 0;
    for (int p = 0; p < kPages; ++p) {
      auto one = media::RasterPagePNG(base::Context::Background(), root, pdf, ".pdf", p, kDPI);
      bench::need(one.has_value(), "direct raster");
      direct_bytes += static_cast<int64_t>(one->size());
    }
    direct_ms.push_back(msSince(t0) / kPages);
    bench::need(direct_bytes == payload, "same PNG bytes both ways");
  }
  (*worker)->stop();
  (void)media::Release(root);
  double g = median(guest_ms), d = median(direct_ms);
  printf("raster-page of %d PDF pages at %d DPI, median of %d rounds, per page:\n", kPages, kDPI, kRounds);
  printf("  through the guest (host call, store, payload, guest read, dispose): %.2f ms\n", g);
  printf("  RasterPagePNG directly:                                            %.2f ms\n", d);
  printf("  overhead of the host call: %.2f ms a page (%.2fx); payload %.0f KiB a page\n", g - d, g / d,
         double(payload) / kPages / 1024.0);
  (void)base::RemoveAll(root);
  return 0;
}
