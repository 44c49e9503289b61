// A loopback HTTP server answering each path with a scripted status, content type,
// redirect and body, and remembering the requests it saw. Runs the project's own server
// on 127.0.0.1 in a thread of the test; stopped when destroyed. Header-only.
#pragma once

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net/server.h"

namespace zar::testing {

struct ScriptedAnswer {
  int Status = 200;
  std::optional<std::string> ContentType = "application/json";  // nullopt: no header
  std::string Location;                                          // "" sends none
  std::string Body;
  bool Streamed = false;  // sent in chunks without a declared length
};

struct SeenRequest {
  std::string Path;
  std::string RawQuery;
  net::Header Headers;
  std::string RemoteAddr;  // the client's end of the connection that carried it
};

class ScriptedHTTP {
 public:
  ScriptedHTTP() {
    server_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) { serve(w, r); });
    if (!server_->Listen("127.0.0.1:0")) std::abort();
    base_ = "http://" + server_->Addr();
    thread_ = std::jthread([this] { (void)server_->Serve(); });
  }
  ~ScriptedHTTP() { server_->Close(); }
  ScriptedHTTP(const ScriptedHTTP&) = delete;
  ScriptedHTTP& operator=(const ScriptedHTTP&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& Base() const { return base_; }
  std::string URL(std::string_view path) const { return base_ + std::string(path); }
  // The port alone.
  std::string Port() const { return base_.substr(base_.rfind(':') + 1); }

  void Answer(std::string path, ScriptedAnswer answer) {
    std::lock_guard lock(mu_);
    answers_[std::move(path)] = std::move(answer);
  }
  std::vector<SeenRequest> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve(net::ResponseWriter& w, net::Request& r) {
    ScriptedAnswer a;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({r.Path, r.RawQuery, r.Headers, r.RemoteAddr});
      auto it = answers_.find(r.Path);
      if (it == answers_.end()) return net::NotFound(w, r);
      a = it->second;
    }
    if (a.ContentType) w.Headers().Set("Content-Type", *a.ContentType);
    if (!a.Location.empty()) w.Headers().Set("Location", a.Location);
    if (!a.Streamed) w.Headers().Set("Content-Length", std::to_string(a.Body.size()));
    w.WriteHeader(a.Status);
    if (!a.Streamed) {
      (void)w.Write(a.Body);
      return;
    }
    constexpr size_t kChunk = 1 << 20;
    for (size_t at = 0; at < a.Body.size(); at += kChunk) {
      if (!w.Write(std::string_view(a.Body).substr(at, kChunk))) return;
      (void)w.Flush();
    }
  }

  std::unique_ptr<net::Server> server_;
  std::string base_;
  std::jthread thread_;
  mutable std::mutex mu_;
  std::map<std::string, ScriptedAnswer> answers_;
  std::vector<SeenRequest> seen_;
};

}  // namespace zar::testing
