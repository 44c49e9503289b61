// Fetches for UI extensions beside curl, in one run against the loopback TLS feed server
// of the fetcher tests, reached through the client's test seam: a 64 MiB file through the
// bytes route's handler (spooled to its temporary file, then streamed back to a writer
// that drops the bytes) and through the save route's handler into the project (the
// binary transaction, its commit and its indexing included), beside curl fetching the
// same file straight from the server into a file. Both sides alternate in every round.
// Goals: the bytes route within 2.5 times curl, the save route within 3 times. The last
// lines are rows: label, zar's median, curl's median, their ratio, the goal.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../tests/netfetch/feed_peer.h"
#include "app/engine.h"
#include "app/extensions/project_extensions.h"
#include "base/context.h"
#include "net/http.h"
#include "server/api/extensions/extension_network.h"
#include "server/engine_adapter.h"
#include "server/server.h"
#include "measure.h"

namespace {

using namespace zar;
using bench::median;
using bench::must;
using bench::msSince;
using bench::timed;

constexpr int kRounds = 5;
constexpr size_t kBytes = 64 << 20;

// The browser's end of a route: counts the bytes and drops them.
class dropWriter : public net::ResponseWriter {
 public:
  net::Header& Headers() override { return headers_; }
  void WriteHeader(int status) override {
    if (code_ == 0) code_ = status;
  }
  Status Write(std::string_view data) override {
    if (code_ == 0) code_ = 200;
    written_ += data.size();
    last_.assign(data.substr(data.size() > 512 ? data.size() - 512 : 0));
    return {};
  }
  Status Flush() override { return {}; }
  Status SetWriteDeadline(std::optional<net::Clock::time_point>) override { return {}; }
  Status SetReadDeadline(std::optional<net::Clock::time_point>) override { return {}; }
  int code_ = 0;
  size_t written_ = 0;
  std::string last_;

 private:
  net::Header headers_;
};

}  // namespace

int main() {
  netfetch::testpeer::FeedPeer peer;
  must(peer.ok(), "the feed server did not start");
  auto seam = net::testseam::LoopbackSeam(peer.Network());
  must(seam.has_value(), "seam");
  net::testseam::Install(std::move(*seam));

  auto dir = base::MakeTempDir("zar-extension-fetch-bench-");
  must(dir.has_value(), "temporary folder");
  const std::string root = *dir + "/project";
  std::filesystem::create_directories(root + "/.zevarizov");
  std::filesystem::create_directories(root + "/downloads");
  std::filesystem::create_directories(root + "/_zar/extensions/feed");
  zar::testing::WriteFile(root + "/_zar/extensions/feed/manifest.json",
                          R"({"schema":"zar.extension.manifest/v1","id":"feed","name":"F","version":"1.0",)"
                          R"("main":"main.js","network_origins":["https://feeds.test"]})");
  zar::testing::WriteFile(root + "/_zar/extensions/feed/main.js", "export default 1;\n");
  zar::testing::WriteFile(root + "/.zevarizov/config.toml", "[publicDownloads]\nmaxBytes = 134217728\n");
  auto engine = app::Engine::Open(root);
  must(engine.has_value(), "engine");
  must((*engine)->Extensions().SetExtensionEnabledWithOrigins("feed", true, {"https://feeds.test"}, true).has_value(),
       "enable");
  server::Server srv(server::Server::Options{.Engine = std::make_shared<server::EngineAdapter>(*engine)});
  const std::string ca = *dir + "/ca.pem";
  zar::testing::WriteFile(ca, peer.Network().TrustedPEM);

  const std::string path = "/feed/" + std::to_string(kBytes);
  auto route = [&](void (*h)(server::Server&, app::Engine&, net::ResponseWriter&, net::Request&),
                   const std::string& body) {
    auto r = net::NewRequest("POST", "/api/v1/extensions/feed/network/x", body);
    must(r.has_value(), "request");
    r->RemoteAddr = "127.0.0.1:50000";
    r->SetPathValue("id", "feed");
    dropWriter w;
    h(srv, **engine, w, *r);
    return w;
  };
  auto bytes = [&] {
    dropWriter w = route(server::api::extensions::handleExtensionNetworkBytes,
                         R"({"url":"https://feeds.test)" + path + "\"}");
    must(w.code_ == 200 && w.written_ == kBytes, "bytes route: " + w.last_);
  };
  int saved = 0;
  auto save = [&] {
    const std::string to = "downloads/copy-" + std::to_string(saved++) + ".bin";
    dropWriter w = route(server::api::extensions::handleExtensionNetworkFile,
                         R"({"url":"https://feeds.test)" + path + R"(","path":")" + to + "\"}");
    must(w.last_.find("\"phase\":\"complete\"") != std::string::npos, "save route: " + w.last_);
    std::filesystem::remove(root + "/" + to);
  };
  const std::string curl = "curl -sS --fail --cacert " + ca + " --resolve feeds.test:" +
                           std::to_string(peer.port()) + ":127.0.0.1 -o " + *dir + "/curl.bin https://feeds.test:" +
                           std::to_string(peer.port()) + path;
  auto peer_fetch = [&] { must(std::system(curl.c_str()) == 0, curl); };

  bytes();
  save();
  peer_fetch();
  std::vector<double> a, b, c;
  for (int r = 0; r < kRounds; ++r) {
    a.push_back(timed(bytes));
    b.push_back(timed(save));
    c.push_back(timed(peer_fetch));
  }
  const double curl_ms = median(c);
  printf("medians of %d rounds, %zu MiB each\n", kRounds, kBytes >> 20);
  printf("row | bytes route (spool, then stream back) vs curl to a file | %.1f ms | %.1f ms | %.2fx | 2.5x |\n",
         median(a), curl_ms, median(a) / curl_ms);
  printf("row | save route (binary create, commit, index) vs curl to a file | %.1f ms | %.1f ms | %.2fx | 3x |\n",
         median(b), curl_ms, median(b) / curl_ms);
  (void)(*engine)->Close();
  std::filesystem::remove_all(*dir);
  return 0;
}
