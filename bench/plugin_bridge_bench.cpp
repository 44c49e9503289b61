// Reading a 64 MiB project file through the browser bridge's "file.read" in windows of
// 64 KiB (the message accepted by the session, the window read, the reply built with
// its bytes in Base64) beside the engine's content read of the same windows of the same
// file, both sides in every round so they share the machine's moment. The file is read
// once before timing so both find it cached. Prints MiB/s of both and their ratio.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/index/content.h"
#include "plugins/contrib/bridge.h"
#include "plugins/host/host.h"

namespace {

using namespace zar;

constexpr int64_t kFileBytes = int64_t{64} << 20;
constexpr int64_t kWindow = 65536;
constexpr int kRounds = 3;

void must(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "setup failed: %s\n", what);
    abort();
  }
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string message(const plugins::contrib::BridgeSessionOpened& s, const std::string& type,
                    const std::string& extra) {
  return R"({"schema":"zar.browser-bridge/v1","type":")" + type +
         R"(","bridge_major":1,"plugin_id":"bench.bridge","content_digest":"sha256:)" + std::string(64, 'a') +
         R"(","contribution_id":"view","nonce":")" + s.Nonce + R"(","session_id":")" + s.SessionID + "\"" + extra +
         "}";
}

std::string callID(int n) {
  static const char digits[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string id(26, '0');
  for (int i = 25; n > 0; --i, n /= 32) id[i] = digits[n % 32];
  return id;
}

}  // namespace

int main() {
  auto made = base::MakeTempDir("zar-plugin-bridge-bench-");
  must(made.has_value(), "temporary folder");
  const std::string root = *made;
  std::string data(static_cast<size_t>(kFileBytes), '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  must(base::WriteFileAtomic(base::Join(root, "big.bin"), data).has_value(), "file");
  data.clear();
  auto host = plugins::Host::Load(root);
  must(host.has_value(), "load");
  plugins::Host& h = **host;

  auto opened = plugins::contrib::BridgeCreateSession(h, "bench.bridge", "sha256:" + std::string(64, 'a'), "view",
                                                      "@home/big.bin", {"file.open", "file.read"});
  must(opened.has_value(), "session");
  must(plugins::contrib::BridgeHandleMessage(h, base::Context::Background(), opened->SessionID,
                                             message(*opened, "hello-ack", ""))
           .has_value(),
       "handshake");
  int calls = 0;
  auto request = [&](const std::string& op, const std::string& payload) {
    auto reply = plugins::contrib::BridgeHandleMessage(
        h, base::Context::Background(), opened->SessionID,
        message(*opened, "request",
                R"(,"call_id":")" + callID(++calls) + R"(","operation":")" + op + R"(","payload":)" + payload));
    must(reply.has_value() && reply->Get("type")->AsString() == "response", "bridge request");
    return *reply->Get("output");
  };
  const std::string handle = request("file.open", "{}").Get("handle")->AsString();

  auto bridge_side = [&] {
    for (int64_t off = 0; off < kFileBytes; off += kWindow) {
      json::Value out = request("file.read", R"({"handle":")" + handle + R"(","offset":)" + std::to_string(off) + "}");
      must(*out.Get("length")->AsInt64() == kWindow, "bridge window");
    }
  };
  auto engine_side = [&] {
    for (int64_t off = 0; off < kFileBytes; off += kWindow) {
      auto c = files::ReadContent(root, "big.bin", off, kWindow);
      must(c.has_value() && c->Length == kWindow, "engine window");
    }
  };
  bridge_side();
  engine_side();
  std::vector<double> a, b;
  for (int i = 0; i < kRounds; i++) {
    auto t0 = std::chrono::steady_clock::now();
    bridge_side();
    a.push_back(msSince(t0));
    t0 = std::chrono::steady_clock::now();
    engine_side();
    b.push_back(msSince(t0));
  }
  must(base::RemoveAll(root).has_value(), "cleanup");
  const double mib = static_cast<double>(kFileBytes) / (1 << 20);
  const double bridge_ms = median(a), engine_ms = median(b);
  printf("64 MiB in %lld windows of 64 KiB; medians of %d rounds\n", static_cast<long long>(kFileBytes / kWindow),
         kRounds);
  printf("row | bridge file.read vs engine content read | %.0f MiB/s | %.0f MiB/s | %.2fx slower |\n",
         mib / (bridge_ms / 1000), mib / (engine_ms / 1000), bridge_ms / engine_ms);
  return 0;
}
