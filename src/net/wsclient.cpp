// The client side of a WebSocket, framed here rather than on Beast: wss:// must go
// through the TLS module (net/tls.h), which Beast cannot drive, and one framing for both
// schemes keeps them alike. The socket is non-blocking; every transport call is a short
// non-blocking step under io_mu_ (one TLS session must not be entered by two threads),
// and waiting happens in poll slices outside it, so the reader never holds up a writer.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/ids.h"
#include "base/sigpipe.h"
#include "base/strings.h"
#include "net/client.h"
#include "net/client_conn.h"
#include "net/dial_internal.h"
#include "net/websocket_internal.h"

namespace zar::net {

namespace {

using namespace std::chrono_literals;
using internal::SteadyClock;

constexpr size_t kDefaultReadLimit = 16u << 20;
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr auto kPollSlice = 50ms;

enum opcode : uint8_t { opCont = 0, opText = 1, opBinary = 2, opClose = 8, opPing = 9, opPong = 10 };

// SHA-1 for the handshake's accept value only (RFC 6455 section 4.2.2); nothing here
// relies on it for security.
std::string sha1(std::string_view data) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg(data);
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>((bits >> (i * 8)) & 0xff));
  auto rol = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  for (size_t off = 0; off < msg.size(); off += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + off + i * 4);
      w[i] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    }
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::string out;
  for (uint32_t v : h) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
  }
  return out;
}

class clientState final : public WebSocket::State {
 public:
  clientState(internal::conn::Released t, std::string buffered, size_t read_limit)
      : fd_(t.fd), tls_(t.tls), session_(t.session), in_(std::move(buffered)), read_limit_(read_limit) {}
  ~clientState() override { Shutdown(); }

  Result<std::string> Read(std::optional<Clock::duration> timeout) override {
    inflight guard(*this);
    {
      std::lock_guard l(state_mu_);
      reading_ = true;
    }
    auto done = [this] {
      std::lock_guard l(state_mu_);
      reading_ = false;
      state_cv_.notify_all();
    };
    auto r = readMessage(deadlineOf(timeout));
    done();
    return r;
  }

  bool LastWasBinary() const override { return binary_; }

  Status WriteText(std::string_view text, std::optional<Clock::duration> timeout) override {
    inflight guard(*this);
    std::lock_guard lock(write_mu_);
    return writeFrame(opText, text, deadlineOf(timeout));
  }

  Status Ping(std::string_view payload, std::optional<Clock::duration> timeout) override {
    inflight guard(*this);
    std::lock_guard lock(write_mu_);
    return writeFrame(opPing, payload, deadlineOf(timeout));
  }

  Status Close(uint16_t code, std::string_view reason, std::optional<Clock::duration> timeout) override {
    inflight guard(*this);
    const auto deadline = deadlineOf(timeout);
    {
      std::lock_guard lock(write_mu_);
      if (!close_sent_) {
        ZAR_CHECK(sendClose(code, reason, deadline));
      }
    }
    // The peer's answering close: read by the reader when one is running, else here.
    std::unique_lock l(state_mu_);
    if (!reading_) {
      reading_ = true;
      l.unlock();
      while (!peer_closed_) {
        auto r = readMessage(deadline);
        if (!r) break;
      }
      l.lock();
      reading_ = false;
    } else {
      auto ready = [this] { return peer_closed_.load() || !reading_; };
      if (deadline) {
        state_cv_.wait_until(l, *deadline, ready);
      } else {
        state_cv_.wait(l, ready);
      }
    }
    l.unlock();
    Abort();
    return {};
  }

  void Abort() override {
    if (aborted_.exchange(true)) return;
    std::lock_guard l(fd_mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  uint16_t CloseCode() const override { return close_code_; }

  void Shutdown() override {
    Abort();
    std::unique_lock l(state_mu_);
    state_cv_.wait(l, [this] { return inflight_ == 0; });
    std::lock_guard f(fd_mu_);
    if (session_) tls_->session_free(session_);
    session_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  using Deadline = std::optional<SteadyClock::time_point>;

  // Counts an operation in flight, so Shutdown frees the transport only after it.
  struct inflight {
    clientState& s;
    explicit inflight(clientState& st) : s(st) {
      std::lock_guard l(s.state_mu_);
      ++s.inflight_;
    }
    ~inflight() {
      std::lock_guard l(s.state_mu_);
      --s.inflight_;
      s.state_cv_.notify_all();
    }
  };

  static Deadline deadlineOf(std::optional<Clock::duration> timeout) {
    if (!timeout) return std::nullopt;
    return SteadyClock::now() + *timeout;
  }

  Error closedError() const { return ErrWebSocketClosed; }

  // Waits for the socket in slices, so an Abort from another thread is seen promptly.
  // A passed deadline aborts the connection, as a timed-out operation leaves the stream
  // in no known state.
  Status waitFor(short events, const Deadline& deadline) {
    for (;;) {
      if (aborted_) return Fail(closedError());
      int slice = static_cast<int>(kPollSlice.count());
      if (deadline) {
        auto now = SteadyClock::now();
        if (now >= *deadline) {
          Abort();
          timed_out_ = true;
          return Fail(ErrTimeout);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
        slice = static_cast<int>(std::clamp<long long>(left, 1, slice));
      }
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, slice);
      if (rc > 0) return {};
      if (rc < 0 && errno != EINTR) return Fail(Errorf("websocket: poll: %s", std::string(std::strerror(errno))));
      // A TLS record may have been taken off the socket by a writer meanwhile: the
      // caller retries its step after every slice, not only on readiness.
      if (rc == 0 && session_) return {};
    }
  }

  // Some bytes into buf; 0 at the end of the stream.
  Result<size_t> recvSome(char* buf, size_t n, const Deadline& deadline) {
    for (;;) {
      if (aborted_) return Fail(closedError());
      short want = POLLIN;
      {
        std::lock_guard l(io_mu_);
        if (session_) {
          char message[internal::kTLSMessageSize] = "";
          size_t got = 0;
          int st = tls_->read(session_, buf, n, &got, message, sizeof message);
          if (st == ZAR_TLS_DONE) return got;
          if (st == ZAR_TLS_FAILED) {
            if (aborted_) return Fail(closedError());
            return Fail(std::string("websocket: read: ") + message);
          }
          want = st == ZAR_TLS_WANT_WRITE ? POLLOUT : POLLIN;
        } else {
          ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
          if (got >= 0) return static_cast<size_t>(got);
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            if (aborted_) return Fail(closedError());
            return Fail(Errorf("websocket: read: %s", std::string(std::strerror(errno))));
          }
        }
      }
      ZAR_CHECK(waitFor(want, deadline));
    }
  }

  Status sendAll(std::string_view data, const Deadline& deadline) {
    base::SigpipeBlock no_sigpipe;
    while (!data.empty()) {
      if (aborted_) return Fail(closedError());
      short want = POLLOUT;
      size_t put = 0;
      {
        std::lock_guard l(io_mu_);
        if (session_) {
          char message[internal::kTLSMessageSize] = "";
          int st = tls_->write(session_, data.data(), data.size(), &put, message, sizeof message);
          if (st == ZAR_TLS_FAILED) {
            if (aborted_) return Fail(closedError());
            return Fail(std::string("websocket: write: ") + message);
          }
          if (st != ZAR_TLS_DONE) {
            put = 0;
            want = st == ZAR_TLS_WANT_READ ? POLLIN : POLLOUT;
          }
        } else {
          ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n >= 0) {
            put = static_cast<size_t>(n);
          } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            if (aborted_) return Fail(closedError());
            return Fail(Errorf("websocket: write: %s", std::string(std::strerror(errno))));
          }
        }
      }
      if (put > 0) {
        data.remove_prefix(put);
        continue;
      }
      ZAR_CHECK(waitFor(want, deadline));
    }
    return {};
  }

  // Exactly n bytes of the stream, the buffered ones first.
  Status readExact(std::string& out, size_t n, const Deadline& deadline) {
    out.clear();
    size_t take = std::min(n, in_.size());
    out.append(in_, 0, take);
    in_.erase(0, take);
    char buf[16384];
    while (out.size() < n) {
      auto got = ZAR_TRY(recvSome(buf, std::min(sizeof buf, n - out.size()), deadline));
      if (got == 0) return Fail(closedError());
      out.append(buf, got);
    }
    return {};
  }

  uint32_t nextMask() {
    if (mask_pos_ + 4 > mask_pool_.size()) {
      auto bytes = base::RandomBytes(4096);
      mask_pool_ = bytes ? std::move(*bytes) : std::string(4096, '\x5a');
      mask_pos_ = 0;
    }
    uint32_t m;
    std::memcpy(&m, mask_pool_.data() + mask_pos_, 4);
    mask_pos_ += 4;
    return m;
  }

  // One whole frame, masked as every client frame must be. write_mu_ is held.
  Status writeFrame(uint8_t op, std::string_view payload, const Deadline& deadline) {
    if (close_sent_ && op != opClose) return Fail(closedError());
    std::string frame;
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<char>(0x80 | op));
    const size_t n = payload.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xffff) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xff));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((uint64_t(n) >> (i * 8)) & 0xff));
    }
    uint32_t mask = nextMask();
    char key[4];
    std::memcpy(key, &mask, 4);
    frame.append(key, 4);
    const size_t at = frame.size();
    frame.append(payload);
    for (size_t i = 0; i < n; ++i) frame[at + i] = static_cast<char>(frame[at + i] ^ key[i & 3]);
    auto st = sendAll(frame, deadline);
    if (timed_out_ && !st) return Fail(ErrTimeout);
    return st;
  }

  Status sendClose(uint16_t code, std::string_view reason, const Deadline& deadline) {
    std::string body;
    if (code != 1005) {
      body.push_back(static_cast<char>(code >> 8));
      body.push_back(static_cast<char>(code & 0xff));
      body.append(reason.substr(0, 123));
    }
    auto st = writeFrame(opClose, body, deadline);
    close_sent_ = true;
    return st;
  }

  // Refuses the peer's stream: a close with code, then the connection is dropped.
  Error refuse(uint16_t code, std::string text) {
    {
      std::lock_guard lock(write_mu_);
      if (!close_sent_) (void)sendClose(code, {}, SteadyClock::now() + 1s);
    }
    // Dropping the connection with the peer's bytes unread would reset it, and the peer
    // could lose our close frame with them; so what it still sends is read and thrown
    // away until it hangs up, for a second at most.
    in_.clear();
    char sink[16384];
    const Deadline drain = SteadyClock::now() + 1s;
    for (;;) {
      auto got = recvSome(sink, sizeof sink, drain);
      if (!got || *got == 0) break;
    }
    Abort();
    return Error(std::move(text));
  }

  Result<std::string> readMessage(const Deadline& deadline) {
    std::string message;
    bool in_message = false;
    for (;;) {
      if (peer_closed_) return Fail(closedError());
      std::string head;
      auto st = readExact(head, 2, deadline);
      if (!st) return Fail(timed_out_ ? Error(ErrTimeout) : st.error());
      const auto b0 = static_cast<uint8_t>(head[0]);
      const auto b1 = static_cast<uint8_t>(head[1]);
      const bool fin = b0 & 0x80;
      const uint8_t op = b0 & 0x0f;
      if (b0 & 0x70) return Fail(refuse(1002, "websocket: protocol error: reserved bits set"));
      if (b1 & 0x80) return Fail(refuse(1002, "websocket: protocol error: masked frame from server"));
      uint64_t len = b1 & 0x7f;
      if (len >= 126) {
        std::string ext;
        ZAR_CHECK(readExact(ext, len == 126 ? 2 : 8, deadline));
        len = 0;
        for (char c : ext) len = (len << 8) | static_cast<uint8_t>(c);
      }
      const bool control = op >= 8;
      if (control && (!fin || len > 125)) return Fail(refuse(1002, "websocket: protocol error: bad control frame"));
      if (!control) {
        if (op != opCont && op != opText && op != opBinary) {
          return Fail(refuse(1002, "websocket: protocol error: unknown opcode"));
        }
        if ((op == opCont) != in_message) return Fail(refuse(1002, "websocket: protocol error: bad fragment"));
        // Checked before the payload is read, so an oversized message is never buffered.
        if (len > read_limit_ || message.size() + len > read_limit_) {
          return Fail(refuse(1009, "websocket: read limit exceeded"));
        }
      } else if (op != opClose && op != opPing && op != opPong) {
        return Fail(refuse(1002, "websocket: protocol error: unknown opcode"));
      }
      std::string payload;
      st = readExact(payload, static_cast<size_t>(len), deadline);
      if (!st) return Fail(timed_out_ ? Error(ErrTimeout) : st.error());
      if (op == opPing) {
        std::lock_guard lock(write_mu_);
        if (!close_sent_) (void)writeFrame(opPong, payload, SteadyClock::now() + 5s);
        continue;
      }
      if (op == opPong) continue;
      if (op == opClose) {
        uint16_t code = 1005;
        if (payload.size() >= 2) code = static_cast<uint16_t>((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
        close_code_ = code;
        {
          std::lock_guard lock(write_mu_);
          if (!close_sent_) (void)sendClose(code == 1005 ? 1000 : code, {}, SteadyClock::now() + 1s);
        }
        {
          std::lock_guard l(state_mu_);
          peer_closed_ = true;
          state_cv_.notify_all();
        }
        Abort();
        return Fail(closedError());
      }
      if (op != opCont) {
        in_message = true;
        binary_ = op == opBinary;
      }
      message += payload;
      if (fin) return message;
    }
  }

  std::mutex fd_mu_;  // guards fd_ against Shutdown while Abort runs
  int fd_;
  const zar_net_tls* tls_;
  zar_tls_session* session_;
  std::mutex io_mu_;     // one transport step at a time (the TLS session is not shared)
  std::mutex write_mu_;  // one frame at a time; never taken while io_mu_ is held
  std::string in_;       // bytes read past the handshake, consumed first
  const size_t read_limit_;
  std::string mask_pool_;
  size_t mask_pos_ = 0;
  std::atomic<bool> binary_{false};
  std::atomic<bool> aborted_{false};
  std::atomic<bool> timed_out_{false};
  std::atomic<bool> peer_closed_{false};
  std::atomic<uint16_t> close_code_{0};
  bool close_sent_ = false;  // under write_mu_
  std::mutex state_mu_;
  std::condition_variable state_cv_;
  int inflight_ = 0;     // under state_mu_
  bool reading_ = false;  // under state_mu_
};

bool skippedHeader(std::string_view name) {
  for (std::string_view own : {"Host", "Upgrade", "Connection", "Content-Length", "Transfer-Encoding"}) {
    if (base::EqualFoldAscii(name, own)) return true;
  }
  return base::HasPrefix(base::ToLowerAscii(name), "sec-websocket-");
}

}  // namespace

Result<std::unique_ptr<WebSocket>> DialWebSocket(const base::Context& ctx, std::string_view raw_url,
                                                 const DialOptions& options) {
  auto u = ZAR_TRY(ParseURL(raw_url));
  if (u.Scheme != "ws" && u.Scheme != "wss") return Fail(Errorf("websocket: unsupported scheme %q", u.Scheme));
  if (u.Host.empty()) return Fail(Error("websocket: no host in URL"));
  const bool tls = u.Scheme == "wss";
  std::string host = u.Hostname();
  std::string port = u.Port();
  if (port.empty()) port = tls ? "443" : "80";
  const zar_net_tls* tls_api = nullptr;
  if (tls) tls_api = ZAR_TRY(internal::tlsModule());
  std::optional<base::SigpipeBlock> no_sigpipe;
  if (tls) no_sigpipe.emplace();

  std::string target = u.RawPath.empty() ? "/" : u.RawPath;
  if (u.ForceQuery || !u.RawQuery.empty()) target += "?" + u.RawQuery;
  auto nonce = ZAR_TRY(base::RandomBytes(16));
  const std::string key = base::Base64Encode(nonce);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + u.Host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : options.Headers.Fields()) {
    if (skippedHeader(name)) continue;
    if (name.empty() || !internal::headerTextSafe(name) || !internal::headerTextSafe(value) ||
        name.find(':') != std::string::npos) {
      return Fail(Errorf("websocket: invalid header field %q", name));
    }
    req += name + ": " + value + "\r\n";
  }
  req += "\r\n";

  std::shared_ptr<const TestDialSeam> seam = std::atomic_load(&internal::testDialSeamSlot());
  internal::conn c(ctx, SteadyClock::now() + options.HandshakeTimeout);
  ZAR_CHECK(c.dial(host, port, {}, seam.get()));
  if (tls) {
    const char* extra_pem = seam && !seam->TrustedPEM.empty() ? seam->TrustedPEM.c_str() : nullptr;
    ZAR_CHECK(c.startTLS(tls_api, host, extra_pem));
  }
  ZAR_CHECK(c.writeAll(req));

  internal::reader rd(c);
  auto status_line = ZAR_TRY(rd.line(8192));
  if (!base::HasPrefix(status_line, "HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    return Fail(Error("websocket: malformed handshake answer"));
  }
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (status_line[i] < '0' || status_line[i] > '9') return Fail(Error("websocket: malformed handshake answer"));
    status = status * 10 + (status_line[i] - '0');
  }
  Header headers;
  size_t header_bytes = 0;
  for (;;) {
    auto l = ZAR_TRY(rd.line(1 << 16));
    if (l.empty()) break;
    header_bytes += l.size();
    if (header_bytes > (1 << 20)) return Fail(Error("websocket: handshake answer too large"));
    size_t colon = l.find(':');
    if (colon == std::string::npos || colon == 0) return Fail(Error("websocket: malformed handshake answer"));
    headers.Add(l.substr(0, colon), base::TrimSpace(std::string_view(l).substr(colon + 1)));
  }
  if (status != 101) {
    std::string text = Sprintf("websocket: bad handshake (status %d)", status);
    // A short answer body (the hub's {"error":...}) says why; read only what it declares.
    std::string declared = headers.Get("Content-Length");
    size_t n = 0;
    bool ok = !declared.empty();
    for (char ch : declared) {
      if (ch < '0' || ch > '9' || n > 4096) ok = false;
      n = n * 10 + static_cast<size_t>(ch - '0');
    }
    if (ok && n > 0 && n <= 4096) {
      std::string body(n, '\0');
      size_t got = 0;
      while (got < n) {
        auto r = rd.read(body.data() + got, n - got);
        if (!r || *r == 0) break;
        got += *r;
      }
      body.resize(got);
      std::string_view trimmed = base::TrimSpace(body);
      if (!trimmed.empty()) text += ": " + std::string(trimmed);
    }
    return Fail(Error(std::move(text)));
  }
  if (!headers.HasToken("Upgrade", "websocket") || !headers.HasToken("Connection", "upgrade")) {
    return Fail(Error("websocket: bad handshake: not an upgrade to websocket"));
  }
  if (headers.Get("Sec-WebSocket-Accept") != base::Base64Encode(sha1(key + std::string(kAcceptGUID)))) {
    return Fail(Error("websocket: bad handshake: wrong Sec-WebSocket-Accept"));
  }
  std::string rest = rd.rest();
  auto state = std::make_shared<clientState>(c.release(), std::move(rest),
                                             options.ReadLimit > 0 ? options.ReadLimit : kDefaultReadLimit);
  return std::make_unique<WebSocket>(std::move(state));
}

}  // namespace zar::net
