// HTTP/1.1 serving in two stages. Connections wait on a small set of io loops
// (epoll) while no request is ready: accepting, the wait between keep-alive requests
// and the reading of request headers cost no thread, however many connections are
// open or however slowly they send. A request whose header is read runs on a worker
// thread, where the handler (synchronous, possibly a long stream) reads the body and
// writes the response over a blocking stream of our own whose reads and writes poll
// the socket against the current deadline, so every limit is a plain time point that
// a handler can move or lift. Workers are started when every one is busy, up to
// MaxWorkers, and end again after a while without work.
#include <utility>  // before Asio, as its headers expect

#include "net/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

// Beast's parser trips GCC 12's -Wmaybe-uninitialized on boost::optional under the
// sanitizer build (a known false positive); silence it for these headers only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/oserror.h"
#include "base/strings.h"
#include "base/sync.h"
#include "net/conn_internal.h"

namespace zar::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// A body of more than this left unread by a handler is not drained: the
// connection is closed instead, as reading it would only serve a client we refuse.
constexpr size_t kMaxDrain = 256 * 1024;
// Response bytes buffered before the writer starts streaming.
constexpr size_t kWriteBuffer = 32 * 1024;
// Room the read buffer keeps beyond the header limit. Beast grows it without bound
// while a line has no end (a chunk size, its extensions, trailers), so it is capped:
// past the cap the read fails instead of taking memory.
constexpr size_t kReadSlack = 64 * 1024;
// After a refusal sent before the request was read whole, how long the rest of it is
// read and dropped, so that closing does not reset the connection before the client
// has read the reply.
constexpr milliseconds kRefusalLinger{500};
// How long a worker beyond the machine's core count waits for work before it ends.
constexpr milliseconds kWorkerLinger{5000};
// Bytes one io loop reads from a connection per readiness, so that one fast sender
// cannot hold the loop while others wait.
constexpr size_t kLoopRead = 64 * 1024;
// How long (ms) a worker that wrote a reply waits for the connection's next request
// before it gives the connection back to its loop: a busy client's next request
// comes within this, and staying saves the trip through the loop.
constexpr int kNextRequestGrace = 2;
// How long queued requests go untaken, with every worker busy, before one more
// worker starts.
constexpr milliseconds kStallAfter{10};
// Read buffers of waiting connections larger than this are given back: ten thousand
// idle connections must not each keep the buffer of their last body.
constexpr size_t kIdleBufferKeep = 4096;

int pollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left) + 1;
}

// Waits until fd is ready for events or the deadline passes; false on timeout.
bool waitReady(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (deadline && Clock::now() >= *deadline) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, pollTimeout(deadline));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // let the following call report the error
  }
}

// The connection's socket as a Beast SyncReadStream with deadlines.
class DeadlineStream {
 public:
  explicit DeadlineStream(int fd) : fd_(fd) {}

  std::optional<Clock::time_point> read_deadline;
  std::optional<Clock::time_point> write_deadline;

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    auto it = asio::buffer_sequence_begin(buffers);
    auto end = asio::buffer_sequence_end(buffers);
    while (it != end && asio::buffer_size(*it) == 0) ++it;
    if (it == end) return 0;
    asio::mutable_buffer b = *it;
    for (;;) {
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!waitReady(fd_, POLLIN, read_deadline)) {
        ec = beast::error::timeout;
        return 0;
      }
    }
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes both parts whole; MSG_NOSIGNAL because a peer that went away must give
  // an error, not SIGPIPE.
  Status WriteAll(std::string_view a, std::string_view b = {}) {
    while (!a.empty() || !b.empty()) {
      if (write_deadline && Clock::now() >= *write_deadline) return Fail(ErrTimeout);
      iovec iov[2];
      int cnt = 0;
      if (!a.empty()) iov[cnt++] = {const_cast<char*>(a.data()), a.size()};
      if (!b.empty()) iov[cnt++] = {const_cast<char*>(b.data()), b.size()};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = cnt;
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!waitReady(fd_, POLLOUT, write_deadline)) return Fail(ErrTimeout);
          continue;
        }
        return Fail(base::OsErr("write", "", errno));
      }
      size_t k = static_cast<size_t>(n);
      size_t from_a = std::min(k, a.size());
      a.remove_prefix(from_a);
      b.remove_prefix(std::min(k - from_a, b.size()));
    }
    return {};
  }

 private:
  int fd_;
};

std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cached = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                         kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_at = now;
  }
  return cached;
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string formatAddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(a->sin_port));
}

// A minimal reply written before (or instead of) any handler: bad requests.
std::string rawReply(int status, std::string_view text) {
  std::string body = fmt::format("{} {}", status, StatusText(status));
  if (!text.empty()) body += ": " + std::string(text);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
}

void writeRaw(DeadlineStream& s, int status, std::string_view text) { (void)s.WriteAll(rawReply(status, text)); }

// The same reply from an io loop, which must never wait: one attempt, as a refusal
// is the first thing written on its connection and always fits the socket's buffer.
void sendRawNow(int fd, int status, std::string_view text) {
  std::string reply = rawReply(status, text);
  (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The request parser. Beast's own message parser keeps each field behind 16-bit
// offsets and throws for a name or value past 64 KiB; this one keeps the request line
// and the fields as plain strings, so one field may take the whole header limit.
// Body bytes go straight to the buffer the body reader sets before each read.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Header fields;
  char* body_data = nullptr;  // where the next body bytes go
  size_t body_room = 0;       // and how many fit there

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v, beast::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    // Trailer fields (after the header) are read past and not kept.
    if (header_done_) return;
    fields.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return store(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return store(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t store(beast::string_view body, beast::error_code& ec) {
    size_t n = std::min(body.size(), body_room);
    if (n > 0) {
      std::memcpy(body_data, body.data(), n);
      body_data += n;
      body_room -= n;
    }
    // The reader's buffer is full: the parser keeps the rest for the next read.
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  bool header_done_ = false;
};

}  // namespace

namespace {

class IoLoop;

// One connection. At any time exactly one side holds it: an io loop while it waits
// for a request (or lingers after a refusal), a worker while a request runs. Only
// the holder touches its fields; the server's map owns it.
struct Conn {
  Conn(int fd_in, size_t buffer_max) : fd(fd_in), stream(fd_in), buffer(buffer_max) {}

  uint64_t id = 0;
  int fd;
  std::string remote;
  IoLoop* loop = nullptr;
  DeadlineStream stream;
  beast::flat_buffer buffer;
  // The request being read, parsed by the worker that serves it, so that what the
  // parse allocates is freed on the thread that allocated it.
  std::unique_ptr<RequestParser> parser;
  bool started = false;    // a byte of the next request has arrived
  Clock::time_point t0;    // when it arrived
  size_t scanned = 0;      // buffered bytes the loop searched for the header's end
  // The parent of its requests' contexts (a child of the server's), so that making
  // and ending one locks nothing another connection uses.
  base::CancelableContext ctx;
  bool first = true;       // no request has been served yet
  bool registered = false; // in the loop's epoll set
  bool lingering = false;  // refused: the rest of what it sends is dropped
  int refusal = 0;         // a status its loop must answer with, then close
  std::multimap<Clock::time_point, Conn*>::iterator timer;
  bool timed = false;      // timer is valid
};

// An epoll loop on a thread of its own, holding the connections that wait for a
// request. Give hands a connection to it from any thread.
class IoLoop {
 public:
  explicit IoLoop(Server::Impl& srv);
  // Stops the thread and drops every connection the loop holds.
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  Status Start();
  void Give(Conn* c);
  // Makes the loop look at the server's state again (a shutdown began).
  void Wake();

 private:
  void run();
  void takeInbox(Clock::time_point now);
  // A connection the loop now holds: its next request may already be buffered.
  void admit(Conn* c, Clock::time_point now);
  void readable(Conn* c, Clock::time_point now);
  // Feeds what is buffered to the request parser and acts on the outcome.
  void advance(Conn* c, Clock::time_point now);
  void refuse(Conn* c, int status, Clock::time_point now);
  void wait(Conn* c, std::optional<Clock::time_point> deadline);
  void unsetTimer(Conn* c);
  void drop(Conn* c);
  void dropIdle();

  Server::Impl& srv_;
  int epfd_ = -1;
  int wakefd_ = -1;
  std::mutex mu_;
  std::vector<Conn*> inbox_;  // guarded by mu_
  std::vector<Conn*> taken_;  // loop thread: swapped with inbox_, so neither reallocates
  bool stop_ = false;         // guarded by mu_
  // Loop thread only: every connection the loop holds, by deadline.
  std::multimap<Clock::time_point, Conn*> timers_;
  std::vector<char> scratch_ = std::vector<char>(kLoopRead);
  std::thread thread_;
};

// What feeding a connection's buffered bytes to its request parser gave.
constexpr int kHeaderRead = 0;
constexpr int kHeaderPartial = -1;

// Parses what the connection holds of its next request: kHeaderRead, kHeaderPartial,
// or the status of the refusal due (400, or 431 past the header limit).
int feedHeader(Conn& c, const ServerOptions& o) {
  if (!c.parser) {
    c.parser = std::make_unique<RequestParser>();
    c.parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(o.MaxHeaderBytes, UINT32_MAX)));
    c.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  RequestParser& p = *c.parser;
  beast::error_code ec;
  while (c.buffer.size() > 0 && !p.is_header_done()) {
    size_t used = p.put(c.buffer.data(), ec);
    c.buffer.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  if (ec == bhttp::error::header_limit) return 431;
  if (ec) return 400;
  if (p.is_header_done()) return kHeaderRead;
  if (c.buffer.size() == c.buffer.max_size()) return 431;
  return kHeaderPartial;
}

// Appends what the socket has (at most what the buffer still takes) to the
// connection's buffer: the bytes read, 0 at the end of the stream, -1 with errno.
ssize_t recvInto(Conn& c, char* scratch, size_t scratch_size) {
  size_t room = c.buffer.max_size() - c.buffer.size();
  ssize_t n = ::recv(c.fd, scratch, std::min(room, scratch_size), 0);
  if (n > 0) {
    auto mb = c.buffer.prepare(static_cast<size_t>(n));
    std::memcpy(mb.data(), scratch, static_cast<size_t>(n));
    c.buffer.commit(static_cast<size_t>(n));
  }
  return n;
}

}  // namespace

struct Server::Impl {
  Handler handler;
  ServerOptions opts;

  std::unique_ptr<asio::io_context> bind_ioc = std::make_unique<asio::io_context>();
  int listen_fd = -1;
  int wake_fd = -1;
  std::string addr;
  base::TimerService timers;
  base::CancelableContext base_ctx = base::WithCancel(base::Context::Background());

  mutable std::mutex mu;
  std::condition_variable cv;  // conns changed, serving ended
  // Guarded by mu. Every fd in conns is open: a connection leaves the map before it
  // closes its socket, so Shutdown and Close never touch a reused descriptor.
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  uint64_t next_conn = 1;
  // Written under mu; read without it on every response.
  std::atomic<bool> shutting_down{false};
  bool closed = false;
  bool serving = false;
  std::vector<std::function<void()>> on_shutdown;
  std::shared_ptr<internal::IoRuntime> runtime;
  std::vector<std::unique_ptr<IoLoop>> loops;  // made by the first Serve
  size_t next_loop = 0;

  // The worker pool, under pool_mu.
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::deque<Conn*> ready;  // connections whose request header is read
  size_t idle_workers = 0;
  size_t live_workers = 0;
  size_t warm_workers = std::max<size_t>(2, std::thread::hardware_concurrency());
  // Workers started at once while requests queue; beyond it one more is started
  // only when no worker took a request for a while (every one is held by a long
  // stream or a slow client), so a burst of short requests does not make a thread
  // each.
  size_t soft_workers = 8 * warm_workers;
  Clock::time_point last_take = Clock::now();
  bool stall_check_due = false;  // a checkStall is scheduled
  std::list<std::thread> workers;
  std::vector<std::list<std::thread>::iterator> exited;  // ended, not yet joined
  bool stop_workers = false;

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    for (auto& [id, c] : conns) ::close(c->fd);
  }

  void wake() {
    uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }

  bool stopping() const { return shutting_down.load(std::memory_order_acquire); }

  // Registers a new connection; null (the socket closed) when the server is stopping.
  Conn* addConn(int fd, std::string remote) {
    std::lock_guard lock(mu);
    if (stopping()) {
      ::close(fd);
      return nullptr;
    }
    auto c = std::make_unique<Conn>(fd, opts.MaxHeaderBytes > SIZE_MAX - kReadSlack ? SIZE_MAX
                                                                                    : opts.MaxHeaderBytes + kReadSlack);
    c->id = next_conn++;
    c->remote = std::move(remote);
    c->ctx = base::WithCancel(base_ctx.ctx);
    c->loop = loops[next_loop++ % loops.size()].get();
    Conn* raw = c.get();
    conns.emplace(raw->id, std::move(c));
    return raw;
  }

  // Forgets the connection and closes its socket; c is gone afterwards.
  void removeConn(Conn* c) {
    c->ctx.cancel();
    {
      std::lock_guard lock(mu);
      int fd = c->fd;
      conns.erase(c->id);
      ::close(fd);
    }
    cv.notify_all();
  }

  std::shared_ptr<internal::IoRuntime> ioRuntime() {
    std::lock_guard lock(mu);
    if (!runtime) runtime = internal::NewIoRuntime();
    return runtime;
  }

  // Queues a connection whose request header is read for a worker, starting one
  // when every worker is busy.
  void dispatch(Conn* c) {
    std::lock_guard lock(pool_mu);
    ready.push_back(c);
    if (idle_workers < ready.size()) {
      if (live_workers < std::min(soft_workers, maxWorkers())) startWorker();
      else scheduleStallCheck();
    }
    pool_cv.notify_one();
  }

  // Under pool_mu.
  void scheduleStallCheck() {
    if (stall_check_due || stop_workers) return;
    stall_check_due = true;
    (void)timers.After(kStallAfter, [this] { checkStall(); });
  }

  size_t maxWorkers() const { return std::max<size_t>(1, opts.MaxWorkers); }

  // Runs while requests queue with every worker busy: when none was taken lately,
  // one more worker starts, up to MaxWorkers; then it looks again a little later.
  void checkStall() {
    std::lock_guard lock(pool_mu);
    stall_check_due = false;
    if (stop_workers || ready.empty() || idle_workers >= ready.size()) return;
    if (Clock::now() - last_take >= kStallAfter && live_workers < maxWorkers()) {
      startWorker();
      last_take = Clock::now();  // give the new worker its turn before the next
      pool_cv.notify_one();
    }
    scheduleStallCheck();
  }

  void startWorker() {
    for (auto it : exited) {
      it->join();
      workers.erase(it);
    }
    exited.clear();
    ++live_workers;
    workers.emplace_back();
    auto self = std::prev(workers.end());
    *self = std::thread([this, self] { workerLoop(self); });
  }

  void workerLoop(std::list<std::thread>::iterator self) {
    std::unique_lock lock(pool_mu);
    for (;;) {
      ++idle_workers;
      bool work = pool_cv.wait_for(lock, kWorkerLinger, [&] { return stop_workers || !ready.empty(); });
      --idle_workers;
      if (stop_workers) break;
      if (!work) {
        // A quiet spell: workers beyond the machine's cores end, so the thread count
        // falls back after a burst of slow requests or long streams.
        if (live_workers > warm_workers) break;
        continue;
      }
      Conn* c = ready.front();
      ready.pop_front();
      last_take = Clock::now();
      lock.unlock();
      serveConn(c);
      lock.lock();
    }
    --live_workers;
    exited.push_back(self);
  }

  // A worker's turn on a connection whose request header is read: serves it, then
  // gives the connection back to its loop to wait for the next request, or closes it.
  void serveConn(Conn* c) {
    bool keep = true;
    try {
      bool serve = parseHere(*c);
      while (serve) {
        keep = serveRequest(*c);
        if (!keep || stopping()) break;
        c->parser.reset();
        c->started = false;
        c->scanned = 0;
        c->first = false;
        serve = nextRequestHere(*c);
      }
    } catch (...) {
      // Whatever a library throws while reading or writing this connection (memory it
      // cannot get for what a client sent, a size it cannot hold) ends this connection
      // only; the server goes on serving the others.
      keep = false;
    }
    if (keep && !stopping()) {
      c->loop->Give(c);
    } else {
      removeConn(c);
    }
  }

  // True when the connection's next request header is read and this worker goes
  // on with it. A client that answers a reply at once with its next request (a
  // busy keep-alive connection) is served on without a trip through the loop; any
  // other waits there. Throws only what the parser throws.
  bool nextRequestHere(Conn& c) {
    if (c.buffer.size() == 0) {
      pollfd p{c.fd, POLLIN, 0};
      if (::poll(&p, 1, kNextRequestGrace) <= 0) return false;
      char scratch[16384];
      ssize_t n = recvInto(c, scratch, sizeof scratch);
      // The end of the stream or an error: the loop sees it again and closes.
      if (n <= 0) return false;
    }
    c.started = true;
    c.t0 = Clock::now();
    return parseHere(c);
  }

  // Parses the buffered header; true when it is whole and the request can be
  // served here. Otherwise the loop takes the connection back: to wait for the
  // rest (what is buffered is not searched again) or to refuse it.
  bool parseHere(Conn& c) {
    int st = feedHeader(c, opts);
    if (st == kHeaderRead) return true;
    if (st == kHeaderPartial) c.scanned = c.buffer.size();
    else c.refusal = st;
    return false;
  }

  // One request; true when the connection may carry another.
  bool serveRequest(Conn& c);
};

namespace {

IoLoop::IoLoop(Server::Impl& srv) : srv_(srv) {}

IoLoop::~IoLoop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  while (!timers_.empty()) drop(timers_.begin()->second);
  for (Conn* c : inbox_) srv_.removeConn(c);
  inbox_.clear();
  if (epfd_ >= 0) ::close(epfd_);
  if (wakefd_ >= 0) ::close(wakefd_);
}

Status IoLoop::Start() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return Fail(base::OsErr("epoll_create1", "", errno));
  wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakefd_ < 0) return Fail(base::OsErr("eventfd", "", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) return Fail(base::OsErr("epoll_ctl", "", errno));
  thread_ = std::thread([this] { run(); });
  return {};
}

void IoLoop::Give(Conn* c) {
  bool was_empty;
  {
    std::lock_guard lock(mu_);
    was_empty = inbox_.empty();
    inbox_.push_back(c);
  }
  // A non-empty inbox already has a wake-up on its way.
  if (was_empty) Wake();
}

void IoLoop::Wake() {
  uint64_t one = 1;
  if (wakefd_ >= 0) (void)!::write(wakefd_, &one, sizeof one);
}

void IoLoop::run() {
  constexpr int kEvents = 256;
  epoll_event events[kEvents];
  for (;;) {
    int timeout = -1;
    if (!timers_.empty()) {
      auto first = timers_.begin()->first;
      timeout = first == Clock::time_point::max() ? -1 : pollTimeout(first);
    }
    int n = ::epoll_wait(epfd_, events, kEvents, timeout);
    if (n < 0 && errno != EINTR) n = 0;  // nothing to do but look at the timers again
    auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Conn*>(events[i].data.ptr);
      if (!c) {
        uint64_t v;
        (void)!::read(wakefd_, &v, sizeof v);
        continue;
      }
      try {
        readable(c, now);
      } catch (...) {
        // A throw while reading one connection's header (memory for what it sent)
        // ends that connection only.
        drop(c);
      }
    }
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    takeInbox(now);
    if (srv_.stopping()) dropIdle();
    now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) drop(timers_.begin()->second);
  }
}

void IoLoop::takeInbox(Clock::time_point now) {
  {
    std::lock_guard lock(mu_);
    taken_.swap(inbox_);
  }
  for (Conn* c : taken_) {
    try {
      admit(c, now);
    } catch (...) {
      drop(c);
    }
  }
  taken_.clear();
}

void IoLoop::admit(Conn* c, Clock::time_point now) {
  if (c->refusal) return refuse(c, c->refusal, now);
  if (!c->started && c->buffer.size() == 0) {
    if (c->buffer.capacity() > kIdleBufferKeep) c->buffer.shrink_to_fit();
    // The wait for a request: the header limit for the first, the idle limit after.
    const auto& o = srv_.opts;
    milliseconds limit = c->first ? o.ReadHeaderTimeout : o.IdleTimeout;
    if (limit.count() <= 0) limit = o.ReadTimeout;
    wait(c, limit.count() > 0 ? std::optional(now + limit) : std::nullopt);
    return;
  }
  if (!c->started) {  // the next request is (partly) here already
    c->started = true;
    c->t0 = now;
  }
  advance(c, now);
}

void IoLoop::readable(Conn* c, Clock::time_point now) {
  if (c->buffer.size() == c->buffer.max_size()) return refuse(c, 431, now);
  ssize_t n = recvInto(*c, scratch_.data(), scratch_.size());
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    wait(c, c->timer->first);
    return;
  }
  if (n <= 0) {
    // The peer ended (or broke) the connection. Half a request is answered, as
    // the peer may still read.
    if (n == 0 && c->started && !c->lingering) sendRawNow(c->fd, 400, "");
    drop(c);
    return;
  }
  if (c->lingering) {
    c->buffer.consume(c->buffer.size());
    wait(c, c->timer->first);
    return;
  }
  if (!c->started) {  // from the first byte of a request its header limit counts
    c->started = true;
    c->t0 = now;
  }
  advance(c, now);
}

// Hands the connection to a worker once its header has ended: the loop only looks
// for the blank line, the worker parses (and refuses what the parser refuses).
void IoLoop::advance(Conn* c, Clock::time_point now) {
  const auto& o = srv_.opts;
  std::string_view data(static_cast<const char*>(c->buffer.data().data()), c->buffer.size());
  size_t from = c->scanned > 3 ? c->scanned - 3 : 0;
  if (data.find("\r\n\r\n", from) != std::string_view::npos) {
    unsetTimer(c);
    srv_.dispatch(c);
    return;
  }
  c->scanned = data.size();
  if (data.size() > o.MaxHeaderBytes || data.size() == c->buffer.max_size()) return refuse(c, 431, now);
  milliseconds limit = o.ReadHeaderTimeout.count() > 0 ? o.ReadHeaderTimeout : o.ReadTimeout;
  wait(c, limit.count() > 0 ? std::optional(c->t0 + limit) : std::nullopt);
}

// Answers, ends our side, then drops what the client still sends for a short
// while: closing with unread bytes would reset the connection and could take the
// reply with it.
void IoLoop::refuse(Conn* c, int status, Clock::time_point now) {
  if (status != 431) {
    sendRawNow(c->fd, status, "");
    return drop(c);
  }
  sendRawNow(c->fd, status, "");
  c->refusal = 0;
  ::shutdown(c->fd, SHUT_WR);
  c->lingering = true;
  c->started = false;
  c->parser.reset();
  c->buffer.consume(c->buffer.size());
  c->buffer.shrink_to_fit();
  wait(c, now + kRefusalLinger);
}

void IoLoop::wait(Conn* c, std::optional<Clock::time_point> deadline) {
  auto at = deadline.value_or(Clock::time_point::max());
  if (!c->timed || c->timer->first != at) {
    unsetTimer(c);
    c->timer = timers_.emplace(at, c);
    c->timed = true;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = c;
  if (::epoll_ctl(epfd_, c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &ev) != 0) {
    drop(c);
    return;
  }
  c->registered = true;
}

void IoLoop::unsetTimer(Conn* c) {
  if (c->timed) timers_.erase(c->timer);
  c->timed = false;
}

void IoLoop::drop(Conn* c) {
  unsetTimer(c);
  if (c->registered) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
  srv_.removeConn(c);
}

// A shutdown closes the connections that wait for a request; those in the middle
// of one finish it (or run out of time).
void IoLoop::dropIdle() {
  for (auto it = timers_.begin(); it != timers_.end();) {
    Conn* c = it->second;
    ++it;
    if (!c->started) drop(c);
  }
}

}  // namespace

namespace {

class ConnBody;

// The writer of one response on a connection.
class ConnWriter : public ResponseWriter, public internal::Upgradable {
 public:
  ConnWriter(Server::Impl& srv, DeadlineStream& stream, beast::flat_buffer& buffer, const Request& req,
             base::CancelFunc cancel)
      : srv_(srv), stream_(stream), buffer_in_(buffer), cancel_(std::move(cancel)) {
    http11_ = req.Proto == "HTTP/1.1";
    head_ = req.Method == "HEAD";
  }
  ~ConnWriter() override { read_timer_.Cancel(); }

  Header& Headers() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ || hijacked_) return;
    // Interim responses are not forwarded: only the final status counts here.
    if (status >= 100 && status < 200 && status != 101) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    if (std::string cl = headers_.Get("Content-Length"); !cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0) declared_ = v;
      else headers_.Del("Content-Length");
    }
  }

  Status Write(std::string_view data) override {
    if (hijacked_) return Fail(ErrHijacked);
    if (failed_) return Fail(*failed_);
    if (!status_) WriteHeader(200);
    if (!bodyAllowed(status_)) return Fail(ErrBodyNotAllowed);
    if (declared_ >= 0 && written_ + static_cast<int64_t>(pending_.size() + data.size()) > declared_) {
      return Fail(ErrContentLength);
    }
    if (head_) {
      written_ += static_cast<int64_t>(data.size());
      return {};
    }
    pending_.append(data);
    if (pending_.size() >= kWriteBuffer) return send(false);
    return {};
  }

  Status Flush() override {
    if (hijacked_) return Fail(ErrHijacked);
    if (failed_) return Fail(*failed_);
    if (!status_) WriteHeader(200);
    return send(false);
  }

  Status SetWriteDeadline(std::optional<Clock::time_point> deadline) override {
    if (hijacked_) return Fail(ErrHijacked);
    stream_.write_deadline = deadline;
    return {};
  }

  Status SetReadDeadline(std::optional<Clock::time_point> deadline) override {
    if (hijacked_) return Fail(ErrHijacked);
    armReadDeadline(deadline);
    return {};
  }

  void armReadDeadline(std::optional<Clock::time_point> deadline) {
    read_timer_.Cancel();
    stream_.read_deadline = deadline;
    if (deadline) {
      auto delay = *deadline - Clock::now();
      read_timer_ = srv_.timers.After(delay < Clock::duration::zero() ? Clock::duration::zero() : delay, cancel_);
    }
  }

  Result<internal::Takeover> TakeOver() override {
    if (hijacked_) return Fail(ErrHijacked);
    if (headers_sent_) return Fail(Error("http: response already started"));
    hijacked_ = true;
    read_timer_.Cancel();
    stream_.read_deadline.reset();
    stream_.write_deadline.reset();
    internal::Takeover t;
    t.fd = fd_;
    auto data = buffer_in_.data();
    t.buffered.assign(static_cast<const char*>(data.data()), data.size());
    buffer_in_.consume(buffer_in_.size());
    t.runtime = srv_.ioRuntime();
    return t;
  }

  // Completes the response after the handler returned.
  void Finish() {
    if (hijacked_ || failed_) return;
    if (!status_) WriteHeader(200);
    (void)send(true);
    if (declared_ >= 0 && !head_ && bodyAllowed(status_) && written_ != declared_) close_after_ = true;
  }

  // A reply for a handler that failed before sending anything.
  void Abort(int status) {
    if (headers_sent_ || hijacked_) {
      close_after_ = true;
      return;
    }
    headers_ = Header();
    pending_.clear();
    status_ = 0;
    declared_ = -1;
    close_after_ = true;
    HttpError(*this, StatusText(status), status);
    Finish();
  }

  void SetCloseAfter() { close_after_ = true; }
  bool CloseAfter() const { return close_after_ || failed_.has_value(); }
  bool Hijacked() const { return hijacked_; }
  void SetFd(int fd) { fd_ = fd; }
  void SetKeepAlive10(bool v) { keep_alive10_ = v; }

 private:
  Status send(bool final) {
    std::string head;
    if (!headers_sent_) {
      head = headerBlock(final);
      headers_sent_ = true;
    }
    std::string body;
    if (chunked_) {
      if (!pending_.empty()) body = fmt::format("{:x}\r\n{}\r\n", pending_.size(), pending_);
      if (final) body += "0\r\n\r\n";
    } else {
      body = std::move(pending_);
    }
    written_ += static_cast<int64_t>(chunked_ ? pending_.size() : body.size());
    pending_.clear();
    if (head.empty() && body.empty()) return {};
    Status st = stream_.WriteAll(head, body);
    if (!st) {
      failed_ = st.error();
      close_after_ = true;
    }
    return st;
  }

  std::string headerBlock(bool final) {
    bool allowed = bodyAllowed(status_);
    if (!allowed) {
      headers_.Del("Content-Length");
      headers_.Del("Transfer-Encoding");
    } else if (declared_ < 0) {
      if (final) {
        // The whole body is known: send its length so the connection stays reusable.
        size_t len = head_ ? static_cast<size_t>(written_) : pending_.size();
        if (!head_ || written_ > 0) headers_.Set("Content-Length", std::to_string(len));
      } else if (http11_ && !head_) {
        headers_.Del("Transfer-Encoding");
        chunked_ = true;
      } else if (!head_) {
        close_after_ = true;  // HTTP/1.0 without a length: the body ends with the connection
      }
    }
    if (headers_.HasToken("Connection", "close")) close_after_ = true;
    if (srv_.stopping()) close_after_ = true;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
    out.reserve(256);
    bool has_date = false;
    for (const auto& [k, v] : headers_.Fields()) {
      if (base::EqualFoldAscii(k, "Connection")) continue;
      if (base::EqualFoldAscii(k, "Date")) has_date = true;
      out.append(k).append(": ").append(v).append("\r\n");
    }
    if (!has_date) out.append("Date: ").append(httpDate()).append("\r\n");
    if (chunked_) out.append("Transfer-Encoding: chunked\r\n");
    if (close_after_ || (!http11_ && !keep_alive10_)) {
      out.append("Connection: close\r\n");
    } else if (!http11_) {
      out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    return out;
  }

  Server::Impl& srv_;
  DeadlineStream& stream_;
  beast::flat_buffer& buffer_in_;
  base::CancelFunc cancel_;
  base::TimerHandle read_timer_;
  Header headers_;
  int status_ = 0;
  int64_t declared_ = -1;  // Content-Length set by the handler
  int64_t written_ = 0;    // body bytes sent (or, for HEAD, counted)
  std::string pending_;
  bool headers_sent_ = false;
  bool chunked_ = false;
  bool http11_ = true;
  bool head_ = false;
  bool keep_alive10_ = false;
  bool close_after_ = false;
  bool hijacked_ = false;
  int fd_ = -1;
  std::optional<Error> failed_;
};

// The request body, read through the parser as the handler asks for it.
class ConnBody : public BodyReader {
 public:
  using Parser = RequestParser;
  ConnBody(DeadlineStream& stream, beast::flat_buffer& buffer, Parser& parser, bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return Fail(*failed_);
    if (parser_.is_done() || n == 0) return size_t{0};
    if (expect_continue_) {
      // The client waits for this before sending the body it announced.
      expect_continue_ = false;
      continue_sent_ = true;
      if (Status st = stream_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n"); !st) return fail(st.error());
    }
    for (;;) {
      parser_.body_data = buf;
      parser_.body_room = n;
      beast::error_code ec;
      try {
        bhttp::read_some(stream_, buffer_, parser_, ec);
      } catch (const std::exception& e) {
        parser_.body_data = nullptr;
        parser_.body_room = 0;
        return fail(Error(std::string("http: invalid request body: ") + e.what()));
      }
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = n - parser_.body_room;
      parser_.body_data = nullptr;
      parser_.body_room = 0;
      if (ec) {
        if (ec == beast::error::timeout) return fail(ErrTimeout);
        if (ec == asio::error::eof || ec == bhttp::error::partial_message) {
          return fail(Error("unexpected EOF"));
        }
        return fail(Error("http: invalid request body: " + ec.message()));
      }
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  bool Done() const { return parser_.is_done(); }
  bool Failed() const { return failed_.has_value(); }
  // True when a 100-continue was expected and never answered: the client may not
  // send the body at all, so the connection cannot be reused.
  bool ContinuePending() const { return expect_continue_ && !continue_sent_; }

 private:
  Result<size_t> fail(Error e) {
    failed_ = e;
    return Fail(std::move(e));
  }
  DeadlineStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  bool continue_sent_ = false;
  std::optional<Error> failed_;
};

}  // namespace

bool Server::Impl::serveRequest(Conn& c) {
  DeadlineStream& stream = c.stream;
  RequestParser& parser = *c.parser;
  const int fd = c.fd;
  stream.read_deadline.reset();
  stream.write_deadline.reset();
  if (opts.WriteTimeout.count() > 0) stream.write_deadline = Clock::now() + opts.WriteTimeout;
  const int version = parser.version;
  Request req;
  req.Method = std::move(parser.method);
  req.Target = std::move(parser.target);
  req.Proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.RemoteAddr = c.remote;
  req.Headers = std::move(parser.fields);
  if (version == 11 && !req.Headers.Has("Host")) {
    writeRaw(stream, 400, "missing required Host header");
    return false;
  }
  req.Host = req.Headers.Get("Host");
  if (req.Target == "*") {
    if (req.Method == "OPTIONS") {
      std::string head = fmt::format("HTTP/1.1 200 OK\r\nDate: {}\r\nContent-Length: 0\r\n\r\n", httpDate());
      return stream.WriteAll(head) && parser.is_done();
    }
    writeRaw(stream, 400, "malformed request target");
    return false;
  }
  auto target = ParseTarget(req.Target);
  if (!target) {
    writeRaw(stream, 400, target.error().Message());
    return false;
  }
  req.Path = std::move(target->Path);
  req.RawPath = std::move(target->RawPath);
  req.RawQuery = std::move(target->RawQuery);
  if (!target->Host.empty()) req.Host = target->Host;
  if (parser.chunked()) req.ContentLength = -1;
  else if (auto cl = parser.content_length()) req.ContentLength = static_cast<int64_t>(*cl);
  else req.ContentLength = 0;
  bool keep_alive = version == 11 ? !req.Headers.HasToken("Connection", "close")
                                  : req.Headers.HasToken("Connection", "keep-alive");
  bool expect = version == 11 && base::EqualFoldAscii(req.Headers.Get("Expect"), "100-continue") &&
                !parser.is_done();
  // The body's reads are bounded by the header limit until the whole-request limit
  // (armed below) replaces it.
  if (opts.ReadHeaderTimeout.count() > 0) stream.read_deadline = c.t0 + opts.ReadHeaderTimeout;
  else if (opts.ReadTimeout.count() > 0) stream.read_deadline = c.t0 + opts.ReadTimeout;
  auto body = std::make_shared<ConnBody>(stream, c.buffer, parser, expect);
  req.SetBody(body);
  auto rctx = base::WithCancel(c.ctx.ctx);
  req.SetContext(rctx.ctx);
  // The request's context ends on every way out, a throw's included.
  struct CancelAtEnd {
    base::CancelFunc& cancel;
    ~CancelAtEnd() { cancel(); }
  } cancel_at_end{rctx.cancel};

  ConnWriter w(*this, stream, c.buffer, req, rctx.cancel);
  w.SetFd(fd);
  w.SetKeepAlive10(keep_alive && version == 10);
  if (!keep_alive) w.SetCloseAfter();
  if (opts.ReadTimeout.count() > 0) w.armReadDeadline(c.t0 + opts.ReadTimeout);
  else stream.read_deadline.reset();

  bool handler_failed = false;
  try {
    handler(w, req);
  } catch (...) {
    // A handler must not take the worker thread down with it.
    handler_failed = true;
  }
  if (w.Hijacked()) {
    // The upgraded socket shares this descriptor's connection: end it for both.
    ::shutdown(fd, SHUT_RDWR);
    rctx.cancel();
    return false;
  }
  if (handler_failed) w.Abort(500);
  else w.Finish();
  rctx.cancel();
  if (w.CloseAfter() || body->Failed() || body->ContinuePending()) return false;
  // Whatever body the handler left unread stands between us and the next request.
  if (!body->Done()) {
    char sink[16384];
    size_t drained = 0;
    while (!body->Done()) {
      auto n = body->Read(sink, sizeof sink);
      if (!n.has_value() || (drained += *n) > kMaxDrain) return false;
    }
  }
  return true;
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = options;
}

Server::~Server() {
  Close();
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mu);
    // Serve runs on the owner's thread over impl_: let it leave first.
    s.cv.wait(lock, [&] { return !s.serving; });
  }
  std::list<std::thread> workers;
  {
    std::lock_guard lock(s.pool_mu);
    s.stop_workers = true;
    workers = std::move(s.workers);
  }
  s.pool_cv.notify_all();
  for (auto& t : workers) t.join();
  // Requests no worker took are dropped, then the loops with what they hold.
  for (Conn* c : s.ready) s.removeConn(c);
  s.ready.clear();
  s.loops.clear();
  s.timers.Stop();
}

Status Server::Listen(std::string_view addr) {
  auto fail = [&](const std::string& why) { return Fail(Errorf("listen tcp %s: %s", addr, why)); };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos) return fail("too many colons in address");
  char* end = nullptr;
  unsigned long port_num = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || port_num > 65535) return fail("invalid port " + base::Quote(port));
  std::lock_guard lock(impl_->mu);
  if (impl_->listen_fd >= 0) return fail("already listening");
  try {
    tcp::endpoint ep;
    boost::system::error_code ec;
    if (host.empty()) {
      ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port_num));
    } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
      ep = tcp::endpoint(ip, static_cast<unsigned short>(port_num));
    } else {
      tcp::resolver resolver(*impl_->bind_ioc);
      auto results = resolver.resolve(host, port, ec);
      if (ec || results.empty()) return fail("lookup " + host + ": " + (ec ? ec.message() : "no addresses"));
      ep = results.begin()->endpoint();
    }
    tcp::acceptor acceptor(*impl_->bind_ioc);
    acceptor.open(ep.protocol(), ec);
    if (ec) return fail("socket: " + ec.message());
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (ec) return fail("bind: " + ec.message());
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen: " + ec.message());
    auto local = acceptor.local_endpoint(ec);
    if (ec) return fail(ec.message());
    impl_->addr = local.address().is_v6() ? "[" + local.address().to_string() + "]:" + std::to_string(local.port())
                                          : local.address().to_string() + ":" + std::to_string(local.port());
    int fd = acceptor.release(ec);
    if (ec) return fail(ec.message());
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    impl_->listen_fd = fd;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake_fd < 0) return fail(base::OsErr("eventfd", "", errno).Message());
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->addr;
}

Status Server::Serve() {
  Impl& s = *impl_;
  int lfd, wfd;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping()) return Fail(ErrServerClosed);
    if (s.listen_fd < 0) return Fail(Error("http: Serve called before Listen"));
    if (s.serving) return Fail(Error("http: Serve already running"));
    if (s.loops.empty()) {
      // Two loops read every header a machine of this size can take in, and keep one
      // busy connection from delaying all the others.
      size_t n = std::thread::hardware_concurrency() > 2 ? 2 : 1;
      for (size_t i = 0; i < n; ++i) {
        auto loop = std::make_unique<IoLoop>(s);
        ZAR_CHECK(loop->Start());
        s.loops.push_back(std::move(loop));
      }
    }
    s.serving = true;
    lfd = s.listen_fd;
    wfd = s.wake_fd;
  }
  auto finish = [&](Status st) {
    std::lock_guard lock(s.mu);
    ::close(s.listen_fd);
    s.listen_fd = -1;
    s.serving = false;
    s.cv.notify_all();
    return st;
  };
  int backoff_ms = 5;
  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {wfd, POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (s.stopping()) return finish(Fail(ErrServerClosed));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return finish(Fail(base::OsErr("poll", "", errno)));
    }
    if (!(p[0].revents & POLLIN)) continue;
    // Everything the backlog holds, so that a burst of connections is taken in at once.
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory for now: wait and retry rather than end serving.
          std::this_thread::sleep_for(milliseconds(backoff_ms));
          backoff_ms = std::min(backoff_ms * 2, 1000);
          break;
        }
        return finish(Fail(base::OsErr("accept", "", err)));
      }
      backoff_ms = 5;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (Conn* c = s.addConn(fd, formatAddr(ss))) c->loop->Give(c);
    }
  }
}

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->on_shutdown.push_back(std::move(fn));
}

Status Server::Shutdown(const base::Context& ctx) {
  Impl& s = *impl_;
  std::vector<std::function<void()>> hooks;
  {
    std::unique_lock lock(s.mu);
    if (!s.stopping()) {
      s.shutting_down = true;
      hooks = s.on_shutdown;
    }
    s.wake();
    // Serve closes the listener itself (it may be polling it); without Serve we do.
    if (!s.serving && s.listen_fd >= 0) {
      ::close(s.listen_fd);
      s.listen_fd = -1;
    }
    // The loops close the connections that wait for a request; busy ones finish first.
    for (auto& loop : s.loops) loop->Wake();
  }
  for (auto& fn : hooks) fn();
  bool ended = false;
  base::DoneRegistration reg = ctx.OnDone([&] {
    {
      std::lock_guard guard(s.mu);
      ended = true;
    }
    s.cv.notify_all();
  });
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.conns.empty() && !s.serving) break;
    if (ended) {
      lock.unlock();
      Status st = ctx.Err();
      return st ? Fail(base::ErrDeadlineExceeded) : st;
    }
    s.cv.wait_for(lock, milliseconds(50));
  }
  return {};
}

void Server::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.closed = true;
    s.shutting_down = true;
    s.wake();
    if (!s.serving && s.listen_fd >= 0) {
      ::close(s.listen_fd);
      s.listen_fd = -1;
    }
    for (auto& [id, c] : s.conns) ::shutdown(c->fd, SHUT_RDWR);
    for (auto& loop : s.loops) loop->Wake();
  }
  s.base_ctx.cancel();
  s.cv.notify_all();
}

}  // namespace zar::net
