// The loopback HTTPS peer of the collection run suites: collection_server.py run as
// nobody on a free port of 127.0.0.1, answering the files of a folder the test fills,
// with ETag and Last-Modified and 304 for matching validators. The client's test seam
// stands it in for the public hosts feeds.test and other.test. Header-only; one peer
// per test.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "../netfetch/feed_peer.h"

namespace zar::zizozaz::testpeer {

// The rss sample the engine, route and command suites serve.
inline std::string SampleRSS() {
  return zar::testing::ReadFile(
      std::string(ZAR_SOURCE_DIR) +
      "/tests/fixtures/feeds/libxml-rss-perl/2.0/rss-2.0-sample-from-rssboard-multiple-skip-days-and-hours.xml");
}

class CollectionPeer {
 public:
  static constexpr const char* kFeeds = "feeds.test";  // 127.0.0.2
  static constexpr const char* kOther = "other.test";  // 127.0.0.3

  CollectionPeer() {
    ::chmod(dir_.Path().c_str(), 0755);
    dir_.Write("log.jsonl", "", 0666);
    ::chmod(dir_.Path("log.jsonl").c_str(), 0666);
    ok_ = zar::testing::MakeTestCertificates(dir_, "zar-zizozaz-test-ca", {kFeeds, kOther});
    if (!ok_) {
      ADD_FAILURE() << "openssl could not make the test certificates";
      return;
    }
    if (auto made = base::MkdirAll(dir_ / "www"); !made) {
      ADD_FAILURE() << made.error().Message();
      ok_ = false;
      return;
    }
    ::chmod(dir_.Path("www").c_str(), 0755);
    const std::string out = dir_ / "server.out";
    ok_ = server_.Start({"/usr/bin/python3", std::string(ZAR_SOURCE_DIR) + "/tests/zizozaz/collection_server.py",
                         dir_ / "cert.pem", dir_ / "key.pem", dir_ / "log.jsonl", dir_ / "www"},
                        dir_.Path(), out);
    const int port = ok_ ? std::atoi(netfetch::testpeer::awaitLine(out, "").c_str()) : 0;
    ok_ = port > 0;
    if (!ok_) {
      ADD_FAILURE() << "collection_server.py did not start: " << zar::testing::ReadFile(out);
      return;
    }
    net::testseam::LoopbackNetwork n;
    n.Names = {{kFeeds, {"127.0.0.2"}}, {kOther, {"127.0.0.3"}}};
    n.Public = {"127.0.0.2", "127.0.0.3"};
    const std::string to = "127.0.0.1:" + std::to_string(port);
    n.Routes = {{"127.0.0.2:443", to}, {"127.0.0.3:443", to}};
    n.TrustedPEM = zar::testing::ReadFile(dir_ / "ca.pem");
    auto seam = net::testseam::LoopbackSeam(std::move(n));
    ok_ = seam.has_value();
    if (!ok_) {
      ADD_FAILURE() << seam.error().Message();
      return;
    }
    net::testseam::Install(std::move(*seam));
  }
  ~CollectionPeer() { net::testseam::Reset(); }
  CollectionPeer(const CollectionPeer&) = delete;
  CollectionPeer& operator=(const CollectionPeer&) = delete;

  bool ok() const { return ok_; }

  // Serves data at /<name> from now on.
  void Serve(const std::string& name, std::string_view data) { dir_.Write("www/" + name, data); }

  // The requests the server saw, oldest first.
  std::vector<json::Value> Requests() const { return netfetch::testpeer::ReadRequestLog(dir_ / "log.jsonl"); }
  // A header of a logged request by lower-case name, or "".
  static std::string HeaderOf(const json::Value& request, std::string_view name) {
    return netfetch::testpeer::FeedPeer::HeaderOf(request, name);
  }
  void Clear() { (void)::truncate(dir_.Path("log.jsonl").c_str(), 0); }
  // Lets the requests held at /gate/<gate>/... go on.
  void OpenGate(const std::string& gate) { dir_.Write(gate, ""); }

 private:
  zar::testing::TempDir dir_;
  netfetch::testpeer::Child server_;
  bool ok_ = false;
};

}  // namespace zar::zizozaz::testpeer
