// What the multiplayer suites share: a real `zar hub serve` on 127.0.0.1 (port 0, read
// from its "hub: listening on" line), a scripted hub (a net::Server of the test that
// answers what the hub never would, or forwards to the real hub and remembers every
// request), nginx terminating TLS in front of a hub, and identities in temporary folders.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../e2e/ports.h"
#include "../support/context.h"
#include "../support/tempdir.h"
#include "base/strings.h"
#include "hub/sign.h"
#include "multiplayer/client.h"
#include "multiplayer/identity.h"
#include "net/client.h"
#include "net/server.h"
#include "platform/process.h"

namespace zar::multiplayer::testing {

using namespace std::chrono_literals;
using zar::e2e::FreePort;
using zar::testing::Bg;
using zar::testing::ReadFile;
using zar::testing::TempDir;

inline const std::string kZar = std::string(ZAR_BINARY_DIR) + "/bin/zar";

// Polls until ready() or about 30 s have passed; the loaded machine may be slow.
inline bool WaitUntil(const std::function<bool()>& ready) {
  for (int i = 0; i < 3000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

// `zar hub serve` over a data folder of dir.
class HubProcess {
 public:
  explicit HubProcess(const TempDir& dir, std::string listen = "127.0.0.1:0") : dir_(dir) { Start(listen); }
  ~HubProcess() { Stop(); }

  // Starts the hub on listen and waits for its listening line.
  void Start(const std::string& listen) {
    const std::string err = dir_ / ("hub-err-" + std::to_string(starts_++) + ".txt");
    platform::SpawnOptions opts{{kZar, "hub", "serve", "--data", dir_ / "hub-data", "--listen", listen},
                                {"PATH=/usr/bin:/bin"},
                                dir_.Path(),
                                platform::Stdio::Null(),
                                platform::Stdio::Null(),
                                platform::Stdio::File(err)};
    auto c = platform::Spawn(std::move(opts));
    ASSERT_TRUE(c) << c.error().Message();
    child_ = std::move(*c);
    const std::string marker = "hub: listening on ";
    ASSERT_TRUE(WaitUntil([&] {
      const std::string out = ReadFile(err);
      const size_t at = out.find(marker);
      if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
      addr_ = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
      return true;
    })) << ReadFile(err);
  }
  // Stops the hub (SIGTERM) and waits for it.
  void Stop() {
    if (!child_.Pid()) return;
    (void)child_.Terminate(10s);
    child_ = platform::Child();
  }
  // Ends the hub with SIGKILL, in the middle of whatever it was doing, and reaps it.
  void Kill() {
    if (!child_.Pid()) return;
    (void)child_.Kill(SIGKILL);
    (void)child_.Wait();
    child_ = platform::Child();
  }
  // "127.0.0.1:<port>".
  const std::string& Addr() const { return addr_; }
  std::string URL() const { return "http://" + addr_; }

 private:
  const TempDir& dir_;
  platform::Child child_;
  std::string addr_;
  int starts_ = 0;
};

// An identity of its own: an identity folder and a project's device key under dir.
inline std::shared_ptr<const Identity> NewIdentity(const TempDir& dir, const std::string& name) {
  auto id = LoadOrCreateIdentity(dir / (name + "/identity"), dir / (name + "/project/.zevarizov/multiplayer/device.key"));
  EXPECT_TRUE(id) << id.error().Message();
  return id ? std::make_shared<const Identity>(*id) : nullptr;
}

struct SeenRequest {
  std::string Method;
  std::string Path;
  std::string RawPath;
  std::string RawQuery;
  net::Header Headers;
  size_t BodySize = 0;
};

// A hub scripted by the test. Requests go to the handler when one is set; otherwise
// they are forwarded to upstream. Every request is remembered.
class ScriptedHub {
 public:
  using Handler = std::function<void(net::ResponseWriter&, net::Request&, const std::string& body)>;

  explicit ScriptedHub(Handler handler = nullptr) : handler_(std::move(handler)) {
    net::ServerOptions opts;
    opts.ReadTimeout = 120s;
    opts.WriteTimeout = 120s;
    server_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) { serve(w, r); }, opts);
    if (!server_->Listen("127.0.0.1:0")) std::abort();
    thread_ = std::jthread([this] { (void)server_->Serve(); });
  }
  ~ScriptedHub() { server_->Close(); }

  std::string URL() const { return "http://" + server_->Addr(); }
  void SetUpstream(std::string url) {
    std::lock_guard lock(mu_);
    upstream_ = std::move(url);
  }
  std::vector<SeenRequest> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The requests of method to path (query left out).
  std::vector<SeenRequest> Seen(const std::string& method, const std::string& path) const {
    std::vector<SeenRequest> out;
    for (auto& s : Seen()) {
      if (s.Method == method && s.Path == path) out.push_back(s);
    }
    return out;
  }

  // The capabilities of a hub that signs with audience.
  static void AnswerCapabilities(net::ResponseWriter& w, const std::string& audience = "scripted-audience",
                                 const std::string& scheme = std::string(hub::HubAuthScheme)) {
    std::string body = R"({"protocol":"zar.multiplayer.hub/v1")";
    if (!scheme.empty()) body += R"(,"authentication":")" + scheme + "\"";
    if (!audience.empty()) body += R"(,"audience":")" + audience + "\"";
    Reply(w, 200, body + "}");
  }
  // r with its body sent on to the hub at upstream, its headers kept.
  static Result<net::FetchResponse> Forward(const std::string& upstream, const net::Request& r,
                                            const std::string& body) {
    net::FetchOptions opts;
    opts.Timeout = 60s;
    opts.MaxBody = size_t{64} << 20;
    for (const auto& [k, v] : r.Headers.Fields()) {
      if (!base::EqualFoldAscii(k, "Host") && !base::EqualFoldAscii(k, "Connection") &&
          !base::EqualFoldAscii(k, "Content-Length")) {
        opts.Headers.Add(k, v);
      }
    }
    return net::Do(Bg(), r.Method, upstream + r.Target, body, opts);
  }
  static void Reply(net::ResponseWriter& w, int status, const std::string& body,
                    const std::string& type = "application/json") {
    w.Headers().Set("Content-Type", type);
    w.Headers().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(status);
    (void)w.Write(body);
  }

 private:
  void serve(net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(size_t{64} << 20);
    std::string upstream;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({r.Method, r.Path, r.RawPath, r.RawQuery, r.Headers, body ? body->size() : 0});
      upstream = upstream_;
    }
    if (!body) return Reply(w, 413, R"({"error":"too large"})");
    if (handler_) return handler_(w, r, *body);
    auto res = Forward(upstream, r, *body);
    if (!res) return Reply(w, 502, R"({"error":"upstream down"})");
    for (const auto& [k, v] : res->Headers.Fields()) {
      if (!base::EqualFoldAscii(k, "Connection") && !base::EqualFoldAscii(k, "Transfer-Encoding")) {
        w.Headers().Add(k, v);
      }
    }
    w.WriteHeader(res->Status);
    (void)w.Write(res->Body);
  }

  Handler handler_;
  mutable std::mutex mu_;
  std::string upstream_;
  std::vector<SeenRequest> seen_;
  std::unique_ptr<net::Server> server_;
  std::jthread thread_;
};

// nginx on 127.0.0.1 terminating TLS for "localhost" in front of the hub at upstream,
// with /moved/ answered by a redirect. Skips the test when nginx is missing.
class TLSProxy {
 public:
  TLSProxy(const TempDir& dir, const std::string& upstream_addr);
  ~TLSProxy() {
    if (nginx_.Pid()) (void)nginx_.Terminate(5s);
  }
  bool Ok() const { return ok_; }
  std::string URL() const { return "https://localhost:" + port_; }
  std::string CertPEM() const { return ReadFile(dir_ + "/cert.pem"); }

 private:
  std::string dir_, port_;
  platform::Child nginx_;
  bool ok_ = false;
};

}  // namespace zar::multiplayer::testing
