// The guarded fetcher beside the bare HTTP client, in one run against the loopback TLS
// feed server of the fetcher tests, reached through the client's test seam: 200
// sequential fetches of a 64 KiB feed, and five of a 5 MiB feed sent plain and
// gzip-coded. The guarded side runs the URL check, the pinned dial, the redirect policy
// and gzip decoding; the plain side is net::Get of the same URL with no checks (taking
// the gzip feed still coded, and once more decoding it too, which isolates the guard's
// own cost from zlib's). The gzip feed is feed-like text, coded about as small as real
// feeds are. Both sides alternate in every round. Goal: the guarded side
// costs at most 1.25 times the plain one. The last lines are rows: label, zar's
// median, the peer's median, their ratio, the goal.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "../tests/netfetch/feed_peer.h"
#include "base/context.h"
#include "net/client.h"
#include "netfetch/fetch.h"

namespace {

using namespace zar;

constexpr int kRounds = 5;

void must(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "failed: %s\n", what);
    abort();
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timed(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Load {
  const char* label;
  std::string path;
  int fetches;
  size_t bytes;  // decoded
  bool gzip;
  bool peer_decodes;  // the plain side decodes the gzip coding as well
};

}  // namespace

int main() {
  netfetch::testpeer::FeedPeer peer;
  must(peer.ok(), "the feed server did not start");
  auto seam = net::testseam::LoopbackSeam(peer.Network());
  must(seam.has_value(), "seam");
  net::testseam::Install(std::move(*seam));
  const netfetch::Fetcher fetcher = netfetch::NewFetcher(std::chrono::seconds(30));

  const Load loads[] = {
      {"200 fetches of a 64 KiB feed", "/feed/65536", 200, 65536, false, false},
      {"5 fetches of a 5 MiB feed", "/feed/5242880", 5, 5242880, false, false},
      {"5 fetches of a 5 MiB gzip feed (peer keeps it coded)", "/gzip/5242880/text", 5, 5242880, true, false},
      {"5 fetches of a 5 MiB gzip feed (peer decodes too)", "/gzip/5242880/text", 5, 5242880, true, true},
  };
  printf("medians of %d rounds\n", kRounds);
  for (const Load& load : loads) {
    const std::string url = "https://feeds.test" + load.path;
    auto guarded = [&] {
      for (int i = 0; i < load.fetches; ++i) {
        auto [res, err] = fetcher.Get(base::Context::Background(), url, {});
        must(err.has_value() && res.Body.size() == load.bytes, "guarded fetch");
      }
    };
    auto plain = [&] {
      net::FetchOptions opts;
      opts.Timeout = std::chrono::seconds(30);
      opts.MaxBody = netfetch::kMaxBodyBytes;
      if (load.gzip && load.peer_decodes) opts.DecodeGzip = true;
      if (load.gzip && !load.peer_decodes) opts.Headers.Set("Accept-Encoding", "gzip");
      for (int i = 0; i < load.fetches; ++i) {
        auto got = net::Get(base::Context::Background(), url, opts);
        must(got.has_value() && got->Status == 200 && !got->Body.empty(), "net::Get");
      }
    };
    guarded();
    plain();
    std::vector<double> a, b;
    for (int r = 0; r < kRounds; ++r) {
      a.push_back(timed(guarded));
      b.push_back(timed(plain));
    }
    const double zar_ms = median(a), peer_ms = median(b);
    printf("row | %s, guarded fetcher vs net::Get with no checks | %.1f ms | %.1f ms | %.2fx | 1.25x |\n",
           load.label, zar_ms, peer_ms, zar_ms / peer_ms);
  }
  return 0;
}
