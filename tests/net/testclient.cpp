#include "testclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <gtest/gtest.h>

namespace zar::net::testing {

using Clock = std::chrono::steady_clock;

Client::Client(const std::string& addr) {
  size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  int port = std::stoi(addr.substr(colon + 1));
  sockaddr_storage ss{};
  socklen_t len;
  if (!host.empty() && host[0] == '[') {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool Client::fill(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool Client::need(size_t n, Clock::time_point deadline) {
  while (buf_.size() < n) {
    if (!fill(deadline)) return false;
  }
  return true;
}

std::optional<std::string> Client::line(Clock::time_point deadline) {
  for (;;) {
    size_t pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      std::string l = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return l;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<Reply> Client::Read(bool head_only, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  Reply r;
  for (;;) {
    auto status = line(deadline);
    if (!status) return std::nullopt;
    if (status->size() < 12 || status->compare(0, 9, "HTTP/1.1 ") != 0) {
      ADD_FAILURE() << "bad status line: " << *status;
      return std::nullopt;
    }
    r.status = std::stoi(status->substr(9, 3));
    r.headers.clear();
    for (;;) {
      auto h = line(deadline);
      if (!h) return std::nullopt;
      if (h->empty()) break;
      size_t colon = h->find(':');
      std::string name = h->substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = h->find_first_not_of(' ', colon + 1);
      r.headers.emplace(name, v == std::string::npos ? "" : h->substr(v));
    }
    if (r.status != 100) break;  // an interim reply: the real one follows
  }
  if (head_only || r.status == 204 || r.status == 304 || r.status == 101) return r;
  if (r.Header("transfer-encoding") == "chunked") {
    r.chunked = true;
    for (;;) {
      auto size_line = line(deadline);
      if (!size_line) return std::nullopt;
      size_t n = std::stoul(*size_line, nullptr, 16);
      if (!need(n + 2, deadline)) return std::nullopt;
      r.body.append(buf_, 0, n);
      buf_.erase(0, n + 2);
      if (n == 0) break;
    }
  } else if (auto cl = r.Header("content-length"); !cl.empty()) {
    size_t n = std::stoul(cl);
    if (!need(n, deadline)) return std::nullopt;
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
  } else {
    while (fill(deadline)) {
    }
    r.body = std::move(buf_);
    buf_.clear();
  }
  return r;
}

std::string Client::ReadSome(size_t n, std::chrono::milliseconds timeout) {
  need(n, Clock::now() + timeout);
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

void Client::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
}

void Client::SendFrame(int opcode, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  Send(f);
}

std::optional<std::pair<int, std::string>> Client::ReadFrame(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  if (!need(2, deadline)) return std::nullopt;
  int opcode = static_cast<unsigned char>(buf_[0]) & 0x0f;
  size_t len = static_cast<unsigned char>(buf_[1]) & 0x7f;
  size_t hdr = 2;
  if (len == 126) {
    if (!need(4, deadline)) return std::nullopt;
    len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
    hdr = 4;
  }
  if (!need(hdr + len, deadline)) return std::nullopt;
  std::string payload = buf_.substr(hdr, len);
  buf_.erase(0, hdr + len);
  return std::make_pair(opcode, payload);
}

std::string Req(const std::string& method, const std::string& target, const std::string& extra,
                const std::string& body) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n" + body;
}

}  // namespace zar::net::testing
