// One action on a warm worker (PluginInvokeAction: registry, archive, manifest, schemas
// and guest module re-read on every call, input and output validated) beside, in the
// same run, a bare invocation of the same entry point through the runtime's pool. The
// difference per call is the cost of re-reading and checking.
// Prints `row | label | zar | peer | ratio | - |` with microseconds per call.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/support/plugin_package.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "plugincontract/archive/archive.h"
#include "plugins/contrib/actions.h"
#include "plugins/host/archives.h"
#include "plugins/host/host.h"
#include "plugins/host/registry.h"
#include "plugins/runtime/dispatcher.h"
#include "plugins/runtime/supervisor.h"
#include "plugins/runtime/worker.h"

namespace pl = zar::plugins;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 1000;
constexpr int kRounds = 5;
constexpr std::string_view kID = "demo.bench";

std::string guest(const char* name) {
  std::ifstream in(std::string(ZAR_PLUGIN_GUEST_DIR) + "/" + name + ".wasm", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void need(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "%s failed\n", what);
    exit(1);
  }
}

// Stores the release and registers it enabled and approved; returns its content digest.
std::string install(const std::string& root) {
  zar::testing::PluginPackage pkg = zar::testing::MinimalPluginPackage(guest("action"));
  std::string manifest(zar::testing::kPackageManifest);
  manifest.replace(manifest.find("demo.package"), 12, kID);
  manifest += "\n[[contributions.actions]]\nid = \"run\"\nentrypoint = \"run\"\n"
              "input_schema = \"schemas/in.json\"\noutput_schema = \"schemas/out.json\"\n";
  pkg.Manifest = manifest;
  pkg.Members.push_back({"schemas/in.json", R"({"type":"object","properties":{"n":{"type":"integer"}}})"});
  pkg.Members.push_back({"schemas/out.json", R"({"type":"object","required":["ok"]})"});
  std::string zip = pkg.Zip();
  std::string digest = zar::plugincontract::InventoryContentDigest(pkg.Inventory());
  std::string archive_digest = "sha256:" + zar::base::Sha256Hex(zip);
  need(bool(zar::base::MkdirAll(root + "/_zar/plugins")), "mkdir");
  need(bool(zar::base::WriteFileAtomic(
           root + "/_zar/plugins/" + pl::storedArchiveName(kID, "1.0.0", digest, archive_digest, 16), zip)),
       "store archive");
  pl::RegistryFile reg = pl::EmptyRegistry();
  pl::RegistryPlugin e;
  e.ID = std::string(kID);
  e.ActiveContentDigest = digest;
  e.Enabled = true;
  e.DurableState = "enabled";
  e.Approval = pl::RegistryApproval{digest, "2026-12-17T09:00:00Z", "bench", ""};
  pl::RegistryGrants grants;
  grants.ContentDigest = digest;
  e.Grants = grants;
  pl::RegistryRelease release;
  release.ContentDigest = digest;
  release.Version = "1.0.0";
  release.ReleaseTrust = "unsigned";
  pl::RegistryTransport transport;
  transport.ArchiveDigest = archive_digest;
  transport.InstalledAt = "2026-12-17T09:00:00Z";
  release.Transports.push_back(transport);
  e.Releases.push_back(release);
  reg.Plugins.push_back(e);
  need(bool(pl::saveRegistry(root, reg)), "saveRegistry");
  return digest;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (!getenv("ZAR_WORKER_EXE")) setenv("ZAR_WORKER_EXE", ZAR_BIN, 1);
  auto made = zar::base::MakeTempDir("zar-action-bench-");
  need(bool(made), "temp dir");
  std::string root = *made;
  std::string digest = install(root);
  auto host = pl::Host::Load(root);
  need(bool(host), "Host::Load");
  pl::Host& h = **host;
  const zar::base::Context ctx = zar::base::Context::Background();
  need(bool(pl::contrib::PluginInvokeAction(&h, ctx, kID, "run", R"({"n":1})")), "warm action");

  std::vector<double> action_us, bare_us;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      need(bool(pl::contrib::PluginInvokeAction(&h, ctx, kID, "run", R"({"n":1})")), "action");
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto env = zar::plugins::runtime::marshalCallEnvelope(R"({"n":1})", zar::plugins::runtime::NewInvokeCallID(), {});
      need(bool(env), "envelope");
      need(bool(h.runtime->invokeWithPool(ctx, kID, digest, "run", env->Envelope,
                                          zar::plugins::runtime::pluginHostCallHandler(&h), {}, {}, false)),
           "bare invoke");
    }
    auto t2 = Clock::now();
    action_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / kCalls);
    bare_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count() / kCalls);
  }
  double a = median(action_us), b = median(bare_us);
  printf("row | warm action (re-read and checked) vs bare invokeWithPool | %.1f us | %.1f us | %.2fx | - |\n", a, b,
         a / b);
  printf("re-read and check cost per call: %.1f us\n", a - b);
  h.stopRuntime(kID);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
