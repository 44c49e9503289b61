// Package-private: one client connection of the HTTP client (client.cpp) with the
// exchange's deadline, plain TCP or through the TLS module, and the buffered reader over
// it. The WebSocket client (wsclient.cpp) dials and shakes hands with the same code and
// then takes the socket over. A conn is used by one thread at a time.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/oserror.h"
#include "net/dial.h"
#include "net/tls.h"

namespace zar::net::internal {

using SteadyClock = std::chrono::steady_clock;

inline const Sentinel ErrFetchTimeout{"context deadline exceeded (Client.Timeout exceeded)"};
inline const Sentinel ErrHeaderTimeout{"net/http: timeout awaiting response headers"};
inline const Sentinel ErrConnectTimeout{"dial tcp: i/o timeout"};

inline Result<const zar_net_tls*> loadTLS() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(Errorf("https unavailable: %w", base::OsErr("readlink", "/proc/self/exe", errno)));
  buf.resize(static_cast<size_t>(n));
  std::string path = buf.substr(0, buf.rfind('/')) + "/" ZAR_NET_TLS_FILE;
  // Never closed: loaded once, the module lives as long as the process.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail(Sprintf("https unavailable: %s", ::dlerror()));
  auto entry = reinterpret_cast<zar_net_tls_entry>(::dlsym(handle, ZAR_NET_TLS_ENTRY));
  if (!entry) return Fail(Sprintf("https unavailable: %s", ::dlerror()));
  const zar_net_tls* api = entry();
  if (!api || api->abi != ZAR_NET_TLS_ABI) {
    return Fail(Sprintf("https unavailable: %s: interface %d, want %d", path, api ? int(api->abi) : 0,
                        ZAR_NET_TLS_ABI));
  }
  return api;
}

// Loaded on the first https request only, so plain http and every other command never
// map the TLS libraries.
inline const Result<const zar_net_tls*>& tlsModule() {
  static const Result<const zar_net_tls*> api = loadTLS();
  return api;
}

// Room for any reason the TLS module gives.
constexpr size_t kTLSMessageSize = 512;

// The addresses of host in the system's order, in text.
inline Result<std::vector<std::string>> lookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(Errorf("dial tcp: lookup %s: %s", host, std::string(gai_strerror(rc))));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* raw = a->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
    if (::inet_ntop(a->ai_family, raw, text, sizeof text)) out.emplace_back(text);
  }
  return out;
}

// The socket address of ip (in text) and port.
inline Result<std::pair<sockaddr_storage, socklen_t>> numericAddress(const std::string& ip, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(ip.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(Errorf("dial tcp %s:%s: %s", ip, port, std::string(gai_strerror(rc))));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
  std::pair<sockaddr_storage, socklen_t> out{};
  std::memcpy(&out.first, res->ai_addr, res->ai_addrlen);
  out.second = res->ai_addrlen;
  return out;
}

// A socket connected to a loopback address or a local socket: what a test seam's dial
// must hand back, whatever address it was asked for.
inline bool peerIsLocal(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  if (sa.ss_family == AF_UNIX) return true;
  char text[INET6_ADDRSTRLEN] = "";
  const void* raw = sa.ss_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr);
  if (sa.ss_family != AF_INET && sa.ss_family != AF_INET6) return false;
  return ::inet_ntop(sa.ss_family, raw, text, sizeof text) && IsLoopbackIP(text);
}

// RFC 9110 tchar.
inline bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline bool headerTextSafe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// One connection with the exchange's deadline: reads and writes wait in short slices
// so that the caller's context ending is noticed promptly.
class conn {
 public:
  conn(const base::Context& ctx, SteadyClock::time_point deadline) : ctx_(ctx), deadline_(deadline) {}
  ~conn() {
    if (session_) tls_->session_free(session_);
    if (fd_ >= 0) ::close(fd_);
  }

  // From now on the exchange ends at deadline with err: a phase with a shorter limit
  // sets its own and puts the whole exchange's back afterwards.
  void setDeadline(SteadyClock::time_point deadline, const Sentinel& err = ErrFetchTimeout) {
    deadline_ = deadline;
    timeout_err_ = &err;
  }
  SteadyClock::time_point deadline() const { return deadline_; }
  // A kept-alive connection taken up by the next exchange: its context and deadline.
  void reuse(const base::Context& ctx, SteadyClock::time_point deadline) {
    ctx_ = ctx;
    deadline_ = deadline;
    timeout_err_ = &ErrFetchTimeout;
  }
  // True while an idle connection has nothing to read: a peer that closed it, or sent
  // bytes nobody asked for, makes it unfit for another request.
  bool idleQuiet() const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Every address of host is put to check before any is dialled, so a name that also
  // stands for a refused address is refused whole. seam, when set, replaces the lookup
  // and the connecting.
  // fixed_address, when set, is the one address dialled: the caller has checked it already.
  Status dial(const std::string& host, const std::string& port, const DialCheck& check, const TestDialSeam* seam,
              const std::string& fixed_address = {}) {
    std::vector<std::string> ips;
    if (!fixed_address.empty()) {
      ips = {fixed_address};
    } else if (seam && seam->Resolve) {
      ips = ZAR_TRY(seam->Resolve(host));
    } else {
      ips = ZAR_TRY(lookup(host, port));
    }
    if (ips.empty()) return Fail(Errorf("dial tcp: lookup %s: no such host", host));
    if (check) {
      for (const std::string& ip : ips) ZAR_CHECK(check(host, ip));
    }
    std::string last = "no address";
    for (const std::string& ip : ips) {
      int fd = -1;
      if (seam && seam->Dial) {
        auto dialled = seam->Dial(ip, port);
        if (!dialled) {
          last = dialled.error().Message();
          continue;
        }
        fd = *dialled;
        if (!peerIsLocal(fd)) {
          ::close(fd);
          return Fail(Errorf("dial tcp %s:%s: the test dial seam reached beyond this machine", host, port));
        }
        int flags = ::fcntl(fd, F_GETFL, 0);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        fd_ = fd;
        break;
      }
      auto addr = numericAddress(ip, port);
      if (!addr) {
        last = addr.error().Message();
        continue;
      }
      const sockaddr_storage& sa = addr->first;
      fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        last = std::strerror(errno);
        continue;
      }
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), addr->second) != 0 && errno != EINPROGRESS) {
        last = std::strerror(errno);
        ::close(fd);
        continue;
      }
      fd_ = fd;
      if (auto st = wait(POLLOUT); !st) {
        ::close(fd_);
        fd_ = -1;
        return st;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr == 0) break;
      last = std::strerror(soerr);
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) return Fail(Errorf("dial tcp %s:%s: %s", host, port, last));
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {};
  }

  Status startTLS(const zar_net_tls* tls, const std::string& host, const char* extra_pem) {
    char message[kTLSMessageSize] = "";
    tls_ = tls;
    session_ = tls_->session_new(fd_, host.c_str(), extra_pem, message, sizeof message);
    if (!session_) return Fail(std::string("tls: ") + message);
    for (;;) {
      int st = tls_->handshake(session_, message, sizeof message);
      if (st == ZAR_TLS_DONE) return {};
      if (st == ZAR_TLS_FAILED) return Fail(std::string("tls: ") + message);
      ZAR_CHECK(wait(st == ZAR_TLS_WANT_READ ? POLLIN : POLLOUT));
    }
  }

  Status writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (session_) {
        char message[kTLSMessageSize] = "";
        size_t put = 0;
        int st = tls_->write(session_, data.data(), data.size(), &put, message, sizeof message);
        if (st == ZAR_TLS_FAILED) return Fail(std::string("write: ") + message);
        if (st != ZAR_TLS_DONE) {
          ZAR_CHECK(wait(st == ZAR_TLS_WANT_READ ? POLLIN : POLLOUT));
          continue;
        }
        n = static_cast<ssize_t>(put);
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) {
            ZAR_CHECK(wait(POLLOUT));
            continue;
          }
          return Fail(Errorf("write: %s", std::string(std::strerror(errno))));
        }
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Up to n bytes; 0 at the end of the stream.
  Result<size_t> read(char* buf, size_t n) {
    if (fd_ < 0) return Fail("read: connection closed");
    for (;;) {
      if (session_) {
        char message[kTLSMessageSize] = "";
        size_t got = 0;
        int st = tls_->read(session_, buf, n, &got, message, sizeof message);
        if (st == ZAR_TLS_DONE) return got;
        if (st == ZAR_TLS_FAILED) return Fail(std::string("read: ") + message);
        ZAR_CHECK(wait(st == ZAR_TLS_WANT_READ ? POLLIN : POLLOUT));
        continue;
      }
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EAGAIN || errno == EINTR) {
        ZAR_CHECK(wait(POLLIN));
        continue;
      }
      return Fail(Errorf("read: %s", std::string(std::strerror(errno))));
    }
  }

  // Ends the connection now; later reads and writes fail.
  void closeNow() {
    if (session_) tls_->session_free(session_);
    session_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Hands the socket and its TLS session (null for plain TCP) to a caller that goes on
  // using them; the conn then closes nothing.
  struct Released {
    int fd = -1;
    const zar_net_tls* tls = nullptr;
    zar_tls_session* session = nullptr;
  };
  Released release() {
    Released out{fd_, tls_, session_};
    fd_ = -1;
    session_ = nullptr;
    return out;
  }

 private:
  Status wait(short events) {
    for (;;) {
      if (ctx_.Done()) return Fail(ctx_.Err().error());
      auto now = SteadyClock::now();
      if (now >= deadline_) return Fail(*timeout_err_);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 50)));
      if (rc > 0) return {};
      if (rc < 0 && errno != EINTR) return Fail(Errorf("poll: %s", std::string(std::strerror(errno))));
    }
  }

  base::Context ctx_;
  SteadyClock::time_point deadline_;
  const Sentinel* timeout_err_ = &ErrFetchTimeout;
  int fd_ = -1;
  const zar_net_tls* tls_ = nullptr;  // set with session_
  zar_tls_session* session_ = nullptr;
};

// Buffered reading over a conn: lines of the header, then body bytes.
class reader {
 public:
  explicit reader(conn& c) : c_(c) {}

  // One line without its CRLF (or LF); fails past max bytes or at the end of stream.
  Result<std::string> line(size_t max) {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string out = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
      }
      if (buf_.size() - pos_ > max) return Fail("malformed HTTP response: header line too long");
      auto n = ZAR_TRY(fill());
      if (n == 0) return Fail("malformed HTTP response: unexpected end of header");
    }
  }

  // The bytes read past what was taken so far.
  std::string rest() const { return buf_.substr(pos_); }
  // Nothing read past what was taken.
  bool drained() const { return pos_ == buf_.size(); }

  // Up to n bytes; 0 at the end of stream.
  Result<size_t> read(char* out, size_t n) {
    if (pos_ == buf_.size()) {
      auto got = ZAR_TRY(fill());
      if (got == 0) return size_t{0};
    }
    size_t take = std::min(n, buf_.size() - pos_);
    std::memcpy(out, buf_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  Result<size_t> fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    char tmp[16384];
    auto n = ZAR_TRY(c_.read(tmp, sizeof tmp));
    buf_.append(tmp, n);
    return n;
  }

  conn& c_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace zar::net::internal
