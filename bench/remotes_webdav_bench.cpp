// The sign-in cost of the WebDAV client: 1,000 PUTs of 4 KiB through the client to
// apache2 with mod_dav on 127.0.0.1, first to a location signed in with Basic, then to
// one with Digest, beside `curl --basic -u u:p -T` and `curl --digest -u u:p -T`, one
// process per file, in the same run. With Basic only the client's first request takes
// the challenge's round trip; with Digest every request does (and so does every curl
// process). Printed as `row | label | zar | curl | curl/zar | goal |`, medians of
// alternating rounds. Needs apache2 and apache2-utils (scripts/deps.sh).
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/remotes/apachepeer.h"
#include "base/fsutil.h"
#include "remotes/blob.h"
#include "remotes/webdav/webdav_client.h"
#include "remotes_bench.h"

namespace {

using namespace zar;
using namespace zar::remotesbench;
using remotes::davtest::kPass;
using remotes::davtest::kUser;

constexpr int kFiles = 1000;

double zarPuts(const remotes::davtest::ApachePeer& peer, const std::string& location, int round,
               const std::vector<std::string>& bodies) {
  auto client = remotes::NewWebDAVClient(kUser, kPass);
  if (!client) die(client.error().Message());
  const auto t0 = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    remotes::BytesReader body(bodies[i]);
    auto resp = (*client)->Do({}, remotes::WebDAVRequest{
                                       .Method = "PUT",
                                       .URL = peer.URL("/" + location + "/z" + std::to_string(round) + "-" +
                                                       std::to_string(i) + ".bin"),
                                       .Body = &body,
                                       .BodySize = static_cast<int64_t>(bodies[i].size())});
    if (!resp) die(resp.error().Message());
    if (resp->Status != 201) die("put answered " + std::to_string(resp->Status));
  }
  return seconds(t0);
}

double curlPuts(const remotes::davtest::ApachePeer& peer, const std::string& location, const std::string& scheme,
                int round, const std::string& src) {
  return shell("cd " + src + " && for i in $(seq 0 " + std::to_string(kFiles - 1) + "); do curl -sSf -o /dev/null --" +
               scheme + " -u '" + kUser + ":" + kPass + "' -T f$i.bin " + peer.URL("/" + location + "/c") +
               std::to_string(round) + "-$i.bin; done");
}

}  // namespace

int main() {
  remotes::davtest::ApachePeer peer;
  check(peer.Start(), "apache2");
  auto dir = base::MakeTempDir("zar-webdav-bench-");
  if (!dir) die(dir.error().Message());
  std::vector<std::string> bodies;
  for (int i = 0; i < kFiles; ++i) {
    bodies.push_back(noise(4096, static_cast<uint64_t>(i)));
    check(base::WriteFileAtomic(*dir + "/f" + std::to_string(i) + ".bin", bodies.back()), "write");
  }
  for (const char* scheme : {"basic", "digest"}) {
    std::vector<double> zar, curl;
    for (int r = 0; r < 3; ++r) {
      zar.push_back(zarPuts(peer, scheme, r, bodies));
      curl.push_back(curlPuts(peer, scheme, scheme, r, *dir));
    }
    print((std::string("1000 PUTs x 4 KiB, ") + scheme).c_str(), zar, curl, ">= 1");
  }
  check(base::RemoveAll(*dir), "clean");
  return 0;
}
