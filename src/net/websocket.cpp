// WebSocket connections run asynchronously on the server's one io_context thread;
// each public call posts its operation there and blocks on its completion, which
// gives callers a plain blocking API while Beast sees at most one read and one
// write in flight, as it requires.
#include <utility>  // before Asio, as its headers expect

#include "net/websocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "base/oserror.h"
#include "base/strings.h"
#include "net/conn_internal.h"
#include "net/websocket_internal.h"

namespace zar::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace internal {

class IoRuntime {
 public:
  asio::io_context ioc{1};

  IoRuntime() : guard_(asio::make_work_guard(ioc)), thread_([this] { runLoop(); }) {}
  ~IoRuntime() {
    guard_.reset();
    ioc.stop();
    thread_.join();
  }

 private:
  // A throw out of one connection's operation must not end the thread every other
  // upgraded connection runs on: the operation is lost (its caller sees an error,
  // see State::run) and the loop goes on.
  void runLoop() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (...) {
      }
    }
  }

  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

std::shared_ptr<IoRuntime> NewIoRuntime() { return std::make_shared<IoRuntime>(); }

}  // namespace internal

namespace {

struct serverState final : WebSocket::State {
  std::shared_ptr<internal::IoRuntime> runtime;  // first member: outlives the stream
  bws::stream<tcp::socket> ws;
  std::mutex write_mu;  // one write (text, ping, close) at a time
  std::atomic<bool> binary{false};
  std::atomic<bool> aborted{false};
  std::atomic<bool> broken{false};  // an operation threw; the stream is not used again
  std::atomic<bool> peer_closed{false};

  serverState(std::shared_ptr<internal::IoRuntime> rt, tcp::socket sock) : runtime(std::move(rt)), ws(std::move(sock)) {}

  // Runs fn on the io thread and waits for it.
  template <class Fn>
  void onIoThread(Fn fn) {
    std::promise<void> done;
    asio::post(runtime->ioc, [&] {
      try {
        fn();
      } catch (...) {
      }
      done.set_value();
    });
    done.get_future().wait();
  }

  void abortNow() {
    aborted = true;
    onIoThread([this] {
      beast::error_code ec;
      ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      ws.next_layer().cancel(ec);
    });
  }

  // Starts an operation on the io thread (start gets the completion handler) and
  // waits for it; on timeout the connection is aborted and the operation drained.
  // A library throw inside an operation (its start or a step of it) fails the
  // operation and leaves the stream in no known state, so the connection is dropped
  // and every later call fails without touching it.
  template <class Start>
  beast::error_code run(Start start, std::optional<Clock::duration> timeout, bool* timed_out) {
    if (broken) return asio::error::connection_aborted;
    struct Completion {
      std::promise<beast::error_code> promise;
      std::atomic<bool> set{false};
      void Set(beast::error_code ec) {
        if (!set.exchange(true)) promise.set_value(ec);
      }
    };
    // Only the operation holds the completion: a handler dropped unrun breaks the
    // promise, which the wait below sees.
    auto c = std::make_shared<Completion>();
    auto f = c->promise.get_future();
    asio::post(runtime->ioc, [this, start, c = std::move(c)]() mutable {
      try {
        start([c](beast::error_code ec, auto&&...) { c->Set(ec); });
      } catch (...) {
        broken = true;
        c->Set(asio::error::connection_aborted);
      }
    });
    if (timeout && f.wait_for(*timeout) == std::future_status::timeout) {
      abortNow();
      *timed_out = true;
    }
    try {
      return f.get();
    } catch (...) {
      // The operation's handler was dropped unrun: a throw inside one of its steps.
      broken = true;
      abortNow();
      return asio::error::connection_aborted;
    }
  }

  Error mapError(const beast::error_code& ec) const {
    if (broken) return Error("websocket: connection broken");
    if (ec == bws::error::closed || aborted || ec == asio::error::operation_aborted || ec == asio::error::eof) {
      return ErrWebSocketClosed;
    }
    if (ec == bws::error::message_too_big) return Error("websocket: read limit exceeded");
    return Error("websocket: " + ec.message());
  }

  void Shutdown() override {
    abortNow();
    onIoThread([this] {
      beast::error_code ec;
      ws.next_layer().close(ec);
    });
  }

  void Abort() override { abortNow(); }

  // Read on the caller's thread after a read returned, when the reason is settled.
  uint16_t CloseCode() const override {
    if (!peer_closed) return 0;
    return ws.reason().code == bws::close_code::none ? 1005 : static_cast<uint16_t>(ws.reason().code);
  }

  bool LastWasBinary() const override { return binary; }

  Result<std::string> Read(std::optional<Clock::duration> timeout) override {
    beast::flat_buffer buf;
    bool timed_out = false;
    auto ec = run(
        [this, &buf](auto handler) {
          ws.async_read(buf, [this, handler](beast::error_code ec, std::size_t n) mutable {
            binary = ws.got_binary();
            if (ec == bws::error::closed) peer_closed = true;
            handler(ec, n);
          });
        },
        timeout, &timed_out);
    if (timed_out) return Fail(ErrTimeout);
    if (ec) return Fail(mapError(ec));
    return beast::buffers_to_string(buf.data());
  }

  Status WriteText(std::string_view text, std::optional<Clock::duration> timeout) override {
    std::lock_guard lock(write_mu);
    bool timed_out = false;
    auto ec = run(
        [this, text](auto handler) {
          ws.text(true);
          ws.async_write(asio::buffer(text.data(), text.size()), std::move(handler));
        },
        timeout, &timed_out);
    if (timed_out) return Fail(ErrTimeout);
    if (ec) return Fail(mapError(ec));
    return {};
  }

  Status Ping(std::string_view payload, std::optional<Clock::duration> timeout) override {
    std::lock_guard lock(write_mu);
    bws::ping_data data(payload.data(), payload.size());
    bool timed_out = false;
    auto ec = run([this, &data](auto handler) { ws.async_ping(data, std::move(handler)); }, timeout, &timed_out);
    if (timed_out) return Fail(ErrTimeout);
    if (ec) return Fail(mapError(ec));
    return {};
  }

  Status Close(uint16_t code, std::string_view reason, std::optional<Clock::duration> timeout) override {
    std::lock_guard lock(write_mu);
    bws::close_reason cr;
    cr.code = code;
    cr.reason.assign(reason.data(), std::min<size_t>(reason.size(), 123));
    bool timed_out = false;
    auto ec = run([this, &cr](auto handler) { ws.async_close(cr, std::move(handler)); }, timeout, &timed_out);
    if (timed_out) return Fail(ErrTimeout);
    if (ec && ec != asio::error::eof && ec != bws::error::closed) return Fail(mapError(ec));
    return {};
  }
};

}  // namespace

WebSocket::WebSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Nothing may be left running over the transport we release.
WebSocket::~WebSocket() { state_->Shutdown(); }

Result<std::string> WebSocket::Read(std::optional<Clock::duration> timeout) { return state_->Read(timeout); }
bool WebSocket::LastWasBinary() const { return state_->LastWasBinary(); }
Status WebSocket::WriteText(std::string_view text, std::optional<Clock::duration> timeout) {
  return state_->WriteText(text, timeout);
}
Status WebSocket::Ping(std::string_view payload, std::optional<Clock::duration> timeout) {
  if (payload.size() > 125) return Fail(Error("websocket: ping payload longer than 125 bytes"));
  return state_->Ping(payload, timeout);
}
Status WebSocket::Close(uint16_t code, std::string_view reason, std::optional<Clock::duration> timeout) {
  return state_->Close(code, reason, timeout);
}
void WebSocket::Abort() { state_->Abort(); }
uint16_t WebSocket::CloseCode() const { return state_->CloseCode(); }

namespace {

bool sameOrigin(const Request& r) {
  std::string origin = r.Headers.Get("Origin");
  if (origin.empty()) return true;
  size_t scheme = origin.find("://");
  if (scheme == std::string::npos) return false;
  std::string_view host = std::string_view(origin).substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  return base::EqualFoldAscii(host, r.Host);
}

internal::Upgradable* findUpgradable(ResponseWriter& w) {
  for (ResponseWriter* cur = &w; cur; cur = cur->Unwrap()) {
    if (auto* up = dynamic_cast<internal::Upgradable*>(cur)) return up;
  }
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(ResponseWriter& w, Request& r, const UpgradeOptions& options) {
  auto refuse = [&](int status, std::string msg) {
    HttpError(w, msg, status);
    return Fail(Error(std::move(msg)));
  };
  constexpr std::string_view kNotWs = "websocket: the client is not using the websocket protocol: ";
  if (r.Method != "GET") return refuse(405, std::string(kNotWs) + "request method is not GET");
  if (!r.Headers.HasToken("Connection", "upgrade")) {
    return refuse(400, std::string(kNotWs) + "'upgrade' token not found in 'Connection' header");
  }
  if (!r.Headers.HasToken("Upgrade", "websocket")) {
    return refuse(400, std::string(kNotWs) + "'websocket' token not found in 'Upgrade' header");
  }
  if (!r.Headers.HasToken("Sec-WebSocket-Version", "13")) {
    w.Headers().Set("Sec-WebSocket-Version", "13");
    return refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  bool origin_ok = options.CheckOrigin ? options.CheckOrigin(r) : sameOrigin(r);
  if (!origin_ok) return refuse(403, "websocket: request origin not allowed");
  if (base::TrimSpace(r.Headers.Get("Sec-WebSocket-Key")).empty()) {
    return refuse(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  }
  // The handshake as Beast reads it: only the fields it looks at. Its field store
  // throws past 64 KiB for one field, which the request may well hold elsewhere.
  bhttp::request<bhttp::empty_body> req;
  try {
    req.method(bhttp::verb::get);
    req.target(r.Target);
    req.version(11);
    for (const auto& [k, v] : r.Headers.Fields()) {
      if (base::EqualFoldAscii(k, "Connection") || base::EqualFoldAscii(k, "Upgrade") || base::EqualFoldAscii(k, "Host") ||
          base::HasPrefix(base::ToLowerAscii(k), "sec-websocket-")) {
        req.insert(k, v);
      }
    }
  } catch (const std::exception&) {
    return refuse(400, "websocket: not a websocket handshake: a handshake field is too long");
  }
  internal::Upgradable* up = findUpgradable(w);
  if (!up) return refuse(500, "websocket: response does not support upgrades");
  auto taken = up->TakeOver();
  if (!taken) return refuse(500, "websocket: " + taken.error().Message());
  // Wrappers (status recorders) see the switch of protocols; the connection itself
  // ignores it, since Beast writes the real 101 below.
  w.WriteHeader(101);

  int fd = ::dup(taken->fd);
  if (fd < 0) return Fail(base::OsErr("dup", "", errno));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::shared_ptr<serverState> state;
  try {
    tcp::socket sock(taken->runtime->ioc);
    beast::error_code ec;
    sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return Fail(Error("websocket: " + ec.message()));
    }
    state = std::make_shared<serverState>(taken->runtime, std::move(sock));
  } catch (const std::exception& e) {
    return Fail(Error(std::string("websocket: ") + e.what()));
  }
  if (options.ReadLimit > 0) state->ws.read_message_max(options.ReadLimit);
  state->ws.set_option(bws::stream_base::decorator([](bws::response_type& res) { res.erase(bhttp::field::server); }));

  auto ws = std::make_unique<WebSocket>(state);
  bool timed_out = false;
  auto ec = state->run([s = state.get(), &req](auto handler) { s->ws.async_accept(req, std::move(handler)); },
                       options.HandshakeTimeout, &timed_out);
  if (timed_out) return Fail(Wrap(ErrTimeout, "websocket: handshake"));
  if (ec) return Fail(Error("websocket: handshake: " + ec.message()));
  return ws;
}

}  // namespace zar::net
