// A plugin package downloaded through the guarded download step beside the bare HTTP
// client, in one run from one loopback server started at start, both sides interleaved
// in every round: 64 MiB through remote::fetchBytes (the dial guard on the URL and every
// address, the redirect loop, the content-type check) beside net::Get of the same URL
// with no checks. The guard and the loop must cost next to nothing. The last line is one
// row: label, zar's median, the peer's median, their ratio, the goal.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../tests/support/scripted_http.h"
#include "base/context.h"
#include "net/client.h"
#include "plugins/remote/fetch.h"

namespace {

using namespace zar;

constexpr int kRounds = 7;

void must(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "failed: %s\n", what);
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

}  // namespace

int main() {
  std::string body(plugins::remote::kMaxDownloadBytes, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : body) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  testing::ScriptedHTTP server;
  server.Answer("/pkg.vizediraz", {200, std::string(plugins::remote::kPackageMediaType), "", body});
  body.clear();
  const std::string url = server.URL("/pkg.vizediraz");

  auto zar_side = [&] {
    auto got = plugins::remote::fetchBytes(url, plugins::remote::kPackageMediaType);
    must(got.has_value() && got->size() == plugins::remote::kMaxDownloadBytes, "fetchBytes");
  };
  auto peer_side = [&] {
    net::FetchOptions opts;
    opts.Timeout = std::chrono::seconds(600);
    opts.MaxBody = plugins::remote::kMaxDownloadBytes;
    auto got = net::Get(base::Context::Background(), url, opts);
    must(got.has_value() && got->Body.size() == plugins::remote::kMaxDownloadBytes, "net::Get");
  };
  zar_side();
  peer_side();
  std::vector<double> a, b;
  for (int i = 0; i < kRounds; i++) {
    auto t0 = std::chrono::steady_clock::now();
    zar_side();
    a.push_back(msSince(t0));
    t0 = std::chrono::steady_clock::now();
    peer_side();
    b.push_back(msSince(t0));
  }
  const double zar_ms = median(a), peer_ms = median(b);
  printf("medians of %d rounds\n", kRounds);
  printf("row | 64 MiB package through fetchBytes, vs net::Get with no checks | %.1f ms | %.1f ms | %.2fx | - |\n",
         zar_ms, peer_ms, zar_ms / peer_ms);
  return 0;
}
