// A dumb HTTP folder server for the suites: ServeDumbHTTP over a folder through the
// project's own server on 127.0.0.1, restartable on its port, with a hook that sees
// every request first, and a raw client (the transfer layer) for requests the
// HTTP-folder adapter would never send. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/curl.h"
#include "net/server.h"
#include "remotes/blob.h"
#include "remotes/httpfolder/dumbhttp.h"
#include "remotes/netio.h"

namespace zar::remotes::dumbtest {

inline constexpr std::string_view kKey = "k3y-of-the-served-folder";

struct Settings {
  std::string root;
  std::string key = std::string(kKey);
  std::string bucket;
  bool read = true;
  bool write = true;
  std::string reserved;
};

class DumbPeer {
 public:
  explicit DumbPeer(Settings s) : settings_(std::move(s)) {}
  ~DumbPeer() { Stop(); }
  DumbPeer(const DumbPeer&) = delete;
  DumbPeer& operator=(const DumbPeer&) = delete;

  // Listens on port (0: any free one); false when it cannot.
  bool Start(int port = 0) {
    server_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) {
      Settings s;
      std::function<void(net::Request&)> hook;
      {
        std::lock_guard lock(mu_);
        s = settings_;
        hook = hook_;
      }
      if (hook) hook(r);
      ServeDumbHTTP(w, r, s.bucket, s.root, s.key, s.read, s.write, s.reserved);
    });
    if (!server_->Listen("127.0.0.1:" + std::to_string(port))) return false;
    const std::string addr = server_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    thread_ = std::thread([s = server_.get()] { (void)s->Serve(); });
    return true;
  }
  void Stop() {
    if (!server_) return;
    server_->Close();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  int Port() const { return port_; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void Change(const std::function<void(Settings&)>& f) {
    std::lock_guard lock(mu_);
    f(settings_);
  }
  // Runs before each request is served, on the server's thread.
  void OnRequest(std::function<void(net::Request&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  std::mutex mu_;
  Settings settings_;
  std::function<void(net::Request&)> hook_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// One raw request to the peer: "?<query>" after its endpoint, the key header unless
// key is null, extra headers, and a body.
struct Raw {
  std::string method = "GET";
  std::string query;
  const char* key = kKey.data();
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline net::TransferResponse send(const DumbPeer& peer, const Raw& raw) {
  auto session = net::TransferSession::Open();
  EXPECT_TRUE(session) << session.error().Message();
  if (!session) return {};
  net::TransferRequest req;
  req.Method = raw.method;
  req.URL = peer.Endpoint() + "?" + raw.query;
  if (raw.key != nullptr) req.Headers.Set(kSyncKeyHeader, raw.key);
  for (const auto& [k, v] : raw.headers) req.Headers.Set(k, v);
  BytesReader reader(raw.body);
  readerBody b(reader);
  if (raw.method == "PUT") {
    req.Body = &b;
    req.BodySize = static_cast<int64_t>(raw.body.size());
    req.Headers.Set("Content-Type", "application/octet-stream");
  }
  req.MaxBody = size_t{64} << 20;
  auto resp = (*session)->Do({}, req);
  EXPECT_TRUE(resp) << resp.error().Message();
  return resp.value_or(net::TransferResponse{});
}

}  // namespace zar::remotes::dumbtest
