// A guest's put of a 1 KiB value into a plugin already holding 1,000 records, made by
// the hostscript guest in a real `zar plugin-worker` child through the host-call
// dispatcher (every put reads every record to total the quota), beside, in the same
// run, a plain temporary-file-and-rename write of the same record bytes; also the
// store's put alone, without the guest and the frames.
// Prints `row | label | zar | peer | ratio | - |` with microseconds per put.
#include "plugin_registry.h"
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/ids.h"
#include "base/json.h"
#include "plugins/host/host.h"
#include "plugins/host/registry.h"
#include "plugins/runtime/dispatcher.h"
#include "plugins/runtime/worker.h"
#include "plugins/state/records.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zar::plugins;

constexpr int kRecords = 1000;
constexpr int kPuts = 200;
constexpr std::string_view kID = "demo.bench";
const std::string kDigest = "sha256:" + std::string(64, 'a');

template <class T>
T must(zar::Result<T> r, const char* what) {
  if (!r) {
    fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    exit(1);
  }
  return std::move(*r);
}
void must(const zar::Status& s, const char* what) {
  if (!s) {
    fprintf(stderr, "%s: %s\n", what, s.error().Message().c_str());
    exit(1);
  }
}

double usSince(Clock::time_point t0, int n) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

void row(const char* label, double zar, double peer) {
  printf("row | %s | %.1f us | %.1f us | %.2fx | - |\n", label, zar, peer, zar / peer);
}

void plainWrite(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) abort();
}

}  // namespace

int main() {
  RegistryPlugin p = zar::bench::enabledRelease(kID, kDigest, {RegistryGrant{"plugin.state", {}}});
  p.StateSchema = RegistryStateSchema{"1.0.0", "", ""};
  std::string root = zar::bench::projectWith("zar-state-bench", p);
  auto host = must(Host::Load(root), "load host");

  for (int i = 0; i < kRecords; ++i) {
    must(state::pluginStatePut(root, kID, "seed" + std::to_string(i), "application/octet-stream", "",
                               std::string(100, 's'), "1.0.0", 0),
         "seed");
  }
  const std::string value(1024, 'v');
  const std::string b64 = zar::base::Base64Encode(value);

  std::string module = must(zar::base::ReadFileLimited(std::string(ZAR_PLUGIN_GUEST_DIR) + "/hostscript.wasm", 1 << 24),
                            "guest");
  auto w = must(runtime::spawnWorker(zar::base::Context::Background(), ZAR_BIN, kID, kDigest, module), "spawn");
  zar::json::Value::Array calls;
  for (int i = 0; i < kPuts; ++i) {
    calls.emplace_back(R"({"schema":"zar.plugin.host.request/v1","callId":"CALL-1","capability":"plugin.state",)"
                       R"("operation":"put","input":{"key":"bench","media_type":"application/octet-stream","bytes":")" +
                       b64 + R"("}})");
  }
  std::string env = must(zar::json::Encode(zar::json::Value::MakeObject(
                             {{"schema", zar::json::Value("zar.plugin.call/v1")},
                              {"callId", zar::json::Value("CALL-1")},
                              {"calls", zar::json::Value::MakeArray(std::move(calls))}})),
                         "envelope");
  auto t0 = Clock::now();
  auto out = must(w->invoke(runtime::withInvokeHostCallBudget(zar::base::Context::Background()), kID, kDigest, "run",
                            env, runtime::pluginHostCallHandler(host.get()), {}, {}),
                  "invoke");
  double guest = usSince(t0, kPuts);
  w->stop();
  if (out.Body.find("\"W/\\\"" + std::to_string(kPuts) + "\\\"\"") == std::string::npos &&
      out.Body.find("problem") != std::string::npos) {
    fprintf(stderr, "a put failed: %.400s\n", out.Body.c_str());
    return 1;
  }

  t0 = Clock::now();
  for (int i = 0; i < kPuts; ++i) {
    must(state::pluginStatePut(root, kID, "direct", "application/octet-stream", "", value, "1.0.0", 0), "put");
  }
  double direct = usSince(t0, kPuts);

  std::string record = must(zar::base::ReadFileLimited(root + "/.zevarizov/plugins/data/demo.bench/bench.json", 1 << 20),
                            "record");
  std::string plain = root + "/plain.json";
  t0 = Clock::now();
  for (int i = 0; i < kPuts; ++i) plainWrite(plain, record);
  double peer = usSince(t0, kPuts);

  row("guest put 1 KiB, 1000 records vs tmp+rename", guest, peer);
  row("store put 1 KiB, 1000 records vs tmp+rename", direct, peer);
  must(zar::base::RemoveAll(root), "cleanup");
  return 0;
}
