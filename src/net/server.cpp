// HTTP/1.1 serving on workers grouped by epoll set: one set per processor, each with
// its own workers, and every accepted connection given to one set for its life (the
// first set with room for a few more, so that a set's worker finds events ready when
// it comes back rather than sleeping between them). A connection that waits for a request (accepted, idle between keep-alive
// requests, or still sending its header) is armed in its set, one-shot, and costs no
// thread however many are open or however slowly they send. The worker that takes its
// event reads the request and runs the handler itself (synchronous, possibly a long
// stream), over a blocking stream of our own whose reads and writes poll the socket
// against the current deadline; then it arms the connection again and goes back to
// wait. A busy keep-alive connection thus moves between no threads, and since a set
// is waited on by its own few workers only, the kernel's lock of one set is not
// fought over by every worker of the server. A worker waiting alone on its set takes
// several events at once and queues those after its first for the set, where its
// other workers (or itself, when done) take them; having served, it polls its set a
// moment before it sleeps while its events come close together. A sweeper thread ends waits and
// requests past their limits and starts a worker for a set whose workers are all
// held while its events (queued ones included) wait, or whose workers are all nearly always
// serving, up to MaxWorkers; workers end again after a while without work, or when
// they come back to find another of their set waiting while the others would take
// their share, each set keeping one.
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
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <ctime>
#include <limits>
#include <list>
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
// After a refusal or reply sent before the request was read whole, how long the rest of it is
// read and dropped, so that closing does not reset the connection before the client
// has read the reply.
constexpr milliseconds kRefusalLinger{500};
// Workers each epoll set starts with and keeps through quiet spells.
constexpr size_t kWarmWorkersPerSet = 1;
// Connections a set takes before the next set is used.
constexpr size_t kConnsPerSet = 16;
// Events a worker alone in waiting on its set takes at once.
constexpr int kEventBatch = 16;
// How long a worker beyond the warm ones waits for work before it ends.
constexpr milliseconds kWorkerLinger{5000};
// Bytes a worker reads from a connection per readiness while its header is incomplete.
constexpr size_t kLoopRead = 64 * 1024;
// How long events wait untaken, with every worker busy and none coming back to
// wait, before one more worker starts: below the soft bound, and above it.
constexpr milliseconds kStallSoft{1};
constexpr milliseconds kStallAfter{10};
// How long a set's every worker may stay in its handlers, with nothing waiting yet,
// before one more starts for it (below the soft bound): a set held by a stream then
// has a worker ready for its next event, and the sweeper need not keep looking at it.
constexpr milliseconds kSpareAfter{50};
// How often the sweeper looks for such a stall while every worker is busy.
constexpr milliseconds kStallPoll{1};
// Read buffers of waiting connections larger than this are given back.
constexpr size_t kIdleBufferKeep = 4096;
// How long a worker that has just served polls its set for the next event before it
// sleeps, while its last sleep was short. A client sending its next request within
// that time then finds the worker awake: waking a sleeping one costs the sender's
// processor more than the poll costs ours, and on a busy connection that is most of
// what a small answer costs the client.
constexpr std::chrono::microseconds kPollBeforeSleep{20};
// A sleep ended by an event within this counts as short: the set is busy enough for
// the next poll to find one.
constexpr std::chrono::microseconds kShortSleep{200};
// How often a worker weighs how much serving its set's events took, and the share of
// a worker's time each of the set's workers may serve before one more starts for it.
constexpr milliseconds kLoadWindow{10};
constexpr double kOneWorkerLoad = 0.9;
// A worker started for a stall lives at least this long, so that a machine whose
// load keeps stalling sets does not start and end a worker for each stall.
constexpr milliseconds kSpareMinLife{100};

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
  // The write limit not yet armed: it counts from the first byte the response sends,
  // so a handler that works long before it answers (one waiting on a plugin's
  // handler) is not cut before it has written anything. A deadline set directly
  // replaces it.
  std::optional<std::chrono::milliseconds> write_timeout_from_first_byte;

  void SetWriteDeadline(std::optional<Clock::time_point> deadline) {
    write_deadline = deadline;
    write_timeout_from_first_byte.reset();
  }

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

  // Writes the pieces whole, in order, gathered into as few calls as the socket takes;
  // MSG_NOSIGNAL because a peer that went away must give an error, not SIGPIPE.
  template <class... Parts>
  Status WriteAll(const Parts&... parts) {
    static_assert(sizeof...(Parts) <= kMaxParts);
    std::string_view all[] = {std::string_view(parts)...};
    return writeAll(all, sizeof...(Parts), 0);
  }
  // WriteAll for pieces the response goes on after: the socket may hold a last
  // partial segment back until the next write, so that a body and its end travel
  // together instead of as two packets the client reads apart.
  template <class... Parts>
  Status WriteAllBeforeMore(const Parts&... parts) {
    static_assert(sizeof...(Parts) <= kMaxParts);
    std::string_view all[] = {std::string_view(parts)...};
    return writeAll(all, sizeof...(Parts), MSG_MORE);
  }
  // Sends what WriteAllBeforeMore left held; setting TCP_NODELAY again flushes it.
  Status Push() {
    int one = 1;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
      return Fail(base::OsErr("write", "", errno));
    }
    return {};
  }

 private:
  static constexpr size_t kMaxParts = 6;

  Status writeAll(const std::string_view* parts, size_t n, int flags) {
    std::string_view left[kMaxParts];
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!parts[i].empty()) left[count++] = parts[i];
    }
    size_t first = 0;
    if (count > 0 && write_timeout_from_first_byte) {
      write_deadline = Clock::now() + *write_timeout_from_first_byte;
      write_timeout_from_first_byte.reset();
    }
    while (first < count) {
      if (write_deadline && Clock::now() >= *write_deadline) return Fail(ErrTimeout);
      iovec iov[kMaxParts];
      int cnt = 0;
      for (size_t i = first; i < count; ++i) iov[cnt++] = {const_cast<char*>(left[i].data()), left[i].size()};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = cnt;
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | flags);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!waitReady(fd_, POLLOUT, write_deadline)) return Fail(ErrTimeout);
          continue;
        }
        return Fail(base::OsErr("write", "", errno));
      }
      auto k = static_cast<size_t>(n);
      while (first < count && k >= left[first].size()) k -= left[first++].size();
      if (first < count) left[first].remove_prefix(k);
    }
    return {};
  }

  int fd_;
};

// The current second's Date text, made once a second per thread; the view holds until
// this thread's next call.
std::string_view httpDate() {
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

// Appends "HTTP/1.1 <status> <text>\r\n" without formatting.
void appendStatusLine(std::string& out, int status) {
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
  out.append("HTTP/1.1 ").append(digits, end).append(" ").append(StatusText(status)).append("\r\n");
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

// One epoll set and the workers that wait on it. Its counters are touched by its own
// workers on every event, so each set keeps them on a cache line of its own.
struct Conn;

struct alignas(64) EventSet {
  int epfd = -1;
  // Wakes one waiting worker of the set to take what the queue holds; edge-triggered
  // in the set and never read, as every write makes an event of its own.
  int kickfd = -1;
  std::atomic<size_t> idle_workers{0};
  // Connections whose events a worker took with its own and has not served yet:
  // the set's other workers, and one started when all are held, take them first.
  std::mutex queue_mu;
  std::deque<Conn*> queue;      // under queue_mu
  std::atomic<size_t> queued{0};  // its length, read without the lock
  // When a worker of this set last came back to wait (steady clock, ns): while workers
  // keep coming back, a queue of events is a burst the running ones will take, not a
  // stall.
  std::atomic<int64_t> last_wait{0};
  // Nanoseconds its workers have spent serving events, all told, and when a worker
  // last started for the set's load (steady clock, ns).
  std::atomic<int64_t> serving_ns{0};
  std::atomic<int64_t> last_grown{0};
  size_t live_workers = 0;  // under the server's pool_mu
  size_t conns = 0;         // under the server's mu
};

// One connection. At any time it is either armed in its epoll set with no
// thread holding it (waiting for a request, or lingering after a refusal) or held by
// the one worker that took its readiness event; only the holder touches its plain
// fields. Those under guard are also read by the sweeper, which ends waits and
// requests that ran out of time. The server's map owns it.
struct Conn {
  Conn(int fd_in, size_t buffer_max) : fd(fd_in), stream(fd_in), buffer(buffer_max) {}

  uint64_t id = 0;
  int fd;
  std::string remote;
  DeadlineStream stream;
  beast::flat_buffer buffer;
  // The request being read; parsed and ended by the worker that serves it.
  std::optional<RequestParser> parser;
  // The response's header and its buffered body, kept between requests so that a
  // small answer allocates nothing.
  std::string head;
  std::string pending;
  bool started = false;    // a byte of the next request has arrived
  Clock::time_point t0;    // when it arrived
  size_t scanned = 0;      // buffered bytes already searched for the header's end
  // Its requests' context (a child of the server's): one request after another takes
  // it over while none kept hold of it, and a new one is made after one did.
  base::CancelableContext ctx;
  bool ctx_spent = false;  // ended with its last request: the next needs a new one
  bool first = true;       // no request has been served yet
  // The epoll set it belongs to for its life, and whether it is in it yet (armed or not).
  EventSet* set = nullptr;
  bool registered = false;
  bool lingering = false;  // refused: the rest of what it sends is dropped
  Clock::time_point deadline = Clock::time_point::max();  // of the wait it is armed for

  std::mutex guard;
  bool armed = false;    // waiting in the epoll set; no worker holds it
  bool expired = false;  // its wait was ended: the next event closes it
  Clock::time_point wait_until = Clock::time_point::max();     // while armed
  Clock::time_point request_until = Clock::time_point::max();  // while a handler runs
  const base::CancelFunc* request_cancel = nullptr;            // ends that request's context
  // Ends the context of the request a handler runs once the peer has closed the
  // connection, so a client that gives up cancels the work it asked for.
  const base::CancelFunc* peer_cancel = nullptr;
};

// What feeding a connection's buffered bytes to its request parser gave.
constexpr int kHeaderRead = 0;
constexpr int kHeaderPartial = -1;

// Parses what the connection holds of its next request: kHeaderRead, kHeaderPartial,
// or the status of the refusal due (400, or 431 past the header limit).
int feedHeader(Conn& c, const ServerOptions& o) {
  if (!c.parser) {
    c.parser.emplace();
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

// Appends what the socket has (at most what the buffer still takes, and kLoopRead at
// a time) to the connection's buffer: the bytes read, 0 at the end of the stream, -1
// with errno. Reads go straight into the buffer, first into the room it already has
// (kIdleBufferKeep at least), so that a small request neither grows it nor is copied;
// a read that fills that room reads on.
ssize_t recvInto(Conn& c) {
  size_t room = std::min(c.buffer.max_size() - c.buffer.size(), kLoopRead);
  size_t want = std::min(room, std::max(c.buffer.capacity() - c.buffer.size(), kIdleBufferKeep));
  size_t got = 0;
  for (;;) {
    auto mb = c.buffer.prepare(want);
    ssize_t n = ::recv(c.fd, mb.data(), mb.size(), 0);
    if (n <= 0) return got > 0 ? static_cast<ssize_t>(got) : n;
    c.buffer.commit(static_cast<size_t>(n));
    got += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want || got >= room) return static_cast<ssize_t>(got);
    want = room - got;
  }
}

int64_t steadyNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

struct Server::Impl {
  Handler handler;
  ServerOptions opts;

  std::unique_ptr<asio::io_context> bind_ioc = std::make_unique<asio::io_context>();
  int listen_fd = -1;
  int wake_fd = -1;
  std::string addr;
  base::CancelableContext base_ctx = base::WithCancel(base::Context::Background());

  mutable std::mutex mu;
  std::condition_variable cv;  // conns changed, serving ended
  // Guarded by mu. Every fd in conns is open: a connection leaves the map before it
  // closes its socket, so Shutdown, Close and the sweeper never touch a reused
  // descriptor.
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  uint64_t next_conn = 1;
  // Written under mu; read without it on every response.
  std::atomic<bool> shutting_down{false};
  bool closed = false;
  bool serving = false;
  std::vector<std::function<void()>> on_shutdown;
  std::shared_ptr<internal::IoRuntime> runtime;

  // Every waiting connection is armed (one-shot) in its set, and the idle workers of
  // that set wait on it: the worker that takes a connection's event reads its
  // request and runs the handler itself, so a busy keep-alive connection costs no
  // hand-over between threads. Made by the first Serve and fixed from then on.
  std::vector<std::unique_ptr<EventSet>> sets;
  // Level-triggered, in every set, and never read once written: every worker
  // waiting on any set sees it in turn and ends.
  int stopfd = -1;

  // The worker pool, under pool_mu.
  std::mutex pool_mu;
  size_t live_workers = 0;  // of every set
  // Started as soon as events wait with every worker busy and none came back for a
  // moment; beyond it one more only after a longer stall (every worker held by a
  // long stream or a slow client).
  size_t soft_workers = 8 * std::max<size_t>(2, std::thread::hardware_concurrency());
  std::list<std::thread> workers;
  std::vector<std::list<std::thread>::iterator> exited;  // ended, not yet joined
  bool stop_workers = false;

  // The sweeper: one thread that ends waits and requests past their deadlines and
  // adds workers when every one is held.
  std::mutex sweep_mu;
  std::condition_variable sweep_cv;
  bool sweep_stop = false;             // under sweep_mu
  std::atomic<bool> stall_watch{false};  // every worker is busy: look often
  std::thread sweeper;
  milliseconds tick{100};

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    for (auto& [id, c] : conns) ::close(c->fd);
    for (auto& set : sets) {
      if (set->epfd >= 0) ::close(set->epfd);
      if (set->kickfd >= 0) ::close(set->kickfd);
    }
    if (stopfd >= 0) ::close(stopfd);
  }

  void wake() {
    uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }

  bool stopping() const { return shutting_down.load(std::memory_order_acquire); }

  size_t maxWorkers() const { return std::max<size_t>(1, opts.MaxWorkers); }

  // The epoll sets, their first workers and the sweeper; once. One set per processor
  // (as many as the workers allowed, at most), so that each processor's worker
  // waits on a set no other processor's worker takes events from.
  Status startPool() {
    stopfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopfd < 0) return Fail(base::OsErr("eventfd", "", errno));
    const size_t n_sets = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), maxWorkers());
    for (size_t i = 0; i < n_sets; ++i) {
      auto set = std::make_unique<EventSet>();
      set->epfd = ::epoll_create1(EPOLL_CLOEXEC);
      if (set->epfd < 0) return Fail(base::OsErr("epoll_create1", "", errno));
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;
      if (::epoll_ctl(set->epfd, EPOLL_CTL_ADD, stopfd, &ev) != 0) {
        ::close(set->epfd);
        return Fail(base::OsErr("epoll_ctl", "", errno));
      }
      set->kickfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      epoll_event kick{};
      kick.events = EPOLLIN | EPOLLET;
      kick.data.ptr = &set->kickfd;
      if (set->kickfd < 0 || ::epoll_ctl(set->epfd, EPOLL_CTL_ADD, set->kickfd, &kick) != 0) {
        const int err = errno;
        if (set->kickfd >= 0) ::close(set->kickfd);
        ::close(set->epfd);
        return Fail(base::OsErr("eventfd", "", err));
      }
      set->last_wait.store(steadyNanos(Clock::now()), std::memory_order_relaxed);
      sets.push_back(std::move(set));
    }
    // The sweep runs several times within the shortest limit, so that a limit is
    // kept to within a fraction of itself.
    milliseconds shortest = milliseconds::max();
    for (milliseconds t : {opts.ReadHeaderTimeout, opts.ReadTimeout, opts.IdleTimeout}) {
      if (t.count() > 0) shortest = std::min(shortest, t);
    }
    tick = std::clamp(shortest / 8, milliseconds(5), milliseconds(100));
    {
      std::lock_guard lock(pool_mu);
      for (auto& set : sets) {
        for (size_t i = 0; i < kWarmWorkersPerSet && live_workers < maxWorkers(); ++i) startWorker(*set);
      }
    }
    sweeper = std::thread([this] { sweepLoop(); });
    return {};
  }

  // What a startPool that failed before starting any thread made.
  void dropPool() {
    for (auto& set : sets) {
      if (set->epfd >= 0) ::close(set->epfd);
      if (set->kickfd >= 0) ::close(set->kickfd);
    }
    sets.clear();
    if (stopfd >= 0) ::close(stopfd);
    stopfd = -1;
  }

  // The set a new connection joins: the first that holds fewer than kConnsPerSet,
  // else the one with the fewest. A set with several busy connections has events
  // ready whenever its worker comes back, so it serves them without going to sleep
  // and being woken for each; spread one or two to a set, every request costs its
  // worker a wake-up.
  EventSet* placeConn() {
    EventSet* fewest = sets.front().get();
    for (auto& set : sets) {
      if (set->conns < kConnsPerSet) return set.get();
      if (set->conns < fewest->conns) fewest = set.get();
    }
    return fewest;
  }

  // Registers a new connection; null (the socket closed) when the server is stopping.
  Conn* addConn(int fd, std::string remote) {
    bool was_empty;
    Conn* raw;
    {
      std::lock_guard lock(mu);
      if (stopping()) {
        ::close(fd);
        return nullptr;
      }
      auto c = std::make_unique<Conn>(fd, opts.MaxHeaderBytes > SIZE_MAX - kReadSlack
                                              ? SIZE_MAX
                                              : opts.MaxHeaderBytes + kReadSlack);
      c->id = next_conn++;
      c->remote = std::move(remote);
      c->ctx = base::WithCancel(base_ctx.ctx);
      c->set = placeConn();
      ++c->set->conns;
      raw = c.get();
      was_empty = conns.empty();
      conns.emplace(raw->id, std::move(c));
    }
    // The sweeper sleeps while there is nothing to time.
    if (was_empty) {
      std::lock_guard lock(sweep_mu);
      sweep_cv.notify_one();
    }
    return raw;
  }

  // Forgets the connection and closes its socket; c is gone afterwards.
  void removeConn(Conn* c) {
    c->ctx.cancel();
    if (c->registered) ::epoll_ctl(c->set->epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    {
      std::lock_guard lock(mu);
      int fd = c->fd;
      --c->set->conns;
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

  // Under pool_mu.
  void startWorker(EventSet& set) {
    for (auto it : exited) {
      it->join();
      workers.erase(it);
    }
    exited.clear();
    ++live_workers;
    ++set.live_workers;
    workers.emplace_back();
    auto self = std::prev(workers.end());
    *self = std::thread([this, self, &set] { workerLoop(self, set); });
  }

  void workerLoop(std::list<std::thread>::iterator self, EventSet& set) {
    epoll_event evs[kEventBatch];
    bool served = false;  // an event since this worker last waited
    bool busy = false;    // its last sleep was short
    int64_t serving_from = 0;  // when the event it serves was taken
    // The set's serving over this worker's last window: whether one worker takes it.
    const int64_t born = steadyNanos(Clock::now());
    int64_t window_from = born;
    int64_t window_served = set.serving_ns.load(std::memory_order_relaxed);
    bool one_is_enough = false;
    for (;;) {
      const int64_t now_ns = steadyNanos(Clock::now());
      set.last_wait.store(now_ns, std::memory_order_relaxed);
      if (serving_from != 0) {
        set.serving_ns.fetch_add(now_ns - serving_from, std::memory_order_relaxed);
        serving_from = 0;
      }
      if (now_ns - window_from >= std::chrono::nanoseconds(kLoadWindow).count()) {
        const int64_t all = set.serving_ns.load(std::memory_order_relaxed);
        // In workers' time: how many workers serving the set's events took.
        const double load = static_cast<double>(all - window_served) / static_cast<double>(now_ns - window_from);
        window_from = now_ns;
        window_served = all;
        std::lock_guard lock(pool_mu);
        const auto n = static_cast<double>(set.live_workers);
        // A worker may go when the others would take its share, and one more starts
        // when all of them are nearly always serving; between the two the count stays.
        one_is_enough = load < kOneWorkerLoad * (n - 1);
        if (load >= kOneWorkerLoad * n && !stop_workers && live_workers < soft_workers &&
            live_workers < maxWorkers() &&
            now_ns - set.last_grown.load(std::memory_order_relaxed) >= std::chrono::nanoseconds(kLoadWindow).count()) {
          set.last_grown.store(now_ns, std::memory_order_relaxed);
          startWorker(set);
        }
      }
      // Counted as waiting before the queue is looked at: a worker that queues events
      // and then finds no one waiting leaves them to a worker that will look.
      set.idle_workers.fetch_add(1);
      if (Conn* c = takeQueued(set)) {
        if (set.idle_workers.fetch_sub(1) == 1) watchStall();
        serving_from = steadyNanos(Clock::now());
        onEvent(c);
        served = true;
        continue;
      }
      // Several events at once only while no other worker of the set waits, as one
      // that does would have taken them itself.
      const int room = set.idle_workers.load() == 1 ? kEventBatch : 1;
      // A worker that comes back to find another of its set waiting is one too many
      // while the set's other workers would serve its events: two waiting
      // on one set are each woken for an event, where one alone takes them together
      // or finds them while it polls. The stall watch starts one again when every
      // worker is held while events wait.
      if (room == 1 && served && one_is_enough &&
          now_ns - born >= std::chrono::nanoseconds(kSpareMinLife).count()) {
        std::lock_guard lock(pool_mu);
        if (set.live_workers > kWarmWorkersPerSet && set.idle_workers.load() > 1 && set.queued.load() == 0) {
          set.idle_workers.fetch_sub(1);
          break;
        }
      }
      int n = 0;
      // Only a worker alone in waiting polls: another one sleeping would be woken for
      // the event all the same.
      if (std::exchange(served, false) && busy && room == kEventBatch) {
        const auto until = Clock::now() + kPollBeforeSleep;
        do {
          n = ::epoll_wait(set.epfd, evs, room, 0);
        } while (n == 0 && Clock::now() < until);
        if (n < 0) n = 0;  // the wait below reports it again
      }
      if (n == 0) {
        const auto slept = Clock::now();
        n = ::epoll_wait(set.epfd, evs, room, static_cast<int>(kWorkerLinger.count()));
        busy = n > 0 && Clock::now() - slept < kShortSleep;
      }
      size_t still_idle = set.idle_workers.fetch_sub(1) - 1;
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        // A quiet spell: workers beyond the warm ones end, so the thread count falls
        // back after a burst of slow requests or long streams; never the last one of
        // the set still waiting while the others are held (by streams), which the
        // set's next request would otherwise wait for a new worker to take.
        std::lock_guard lock(pool_mu);
        if (stop_workers) break;
        if (set.live_workers > kWarmWorkersPerSet && set.idle_workers.load() > 0) break;
        continue;
      }
      if (n < 0) break;  // the set is gone
      Conn* first = nullptr;
      bool stop = false;
      size_t extra = 0;
      for (int i = 0; i < n; ++i) {
        void* p = evs[i].data.ptr;
        if (!p) stop = true;  // the server stops
        else if (p == &set.kickfd) continue;
        else if (!first) first = static_cast<Conn*>(p);
        else evs[extra++].data.ptr = p;
      }
      if (stop) break;
      if (extra > 0) queueTaken(set, evs, extra);
      if (!first) continue;
      if (still_idle == 0) watchStall();
      serving_from = steadyNanos(Clock::now());
      onEvent(first);
      served = true;
    }
    std::lock_guard lock(pool_mu);
    --live_workers;
    --set.live_workers;
    exited.push_back(self);
  }

  // The next connection another worker of the set took and left, if any.
  static Conn* takeQueued(EventSet& set) {
    if (set.queued.load() == 0) return nullptr;
    std::lock_guard lock(set.queue_mu);
    if (set.queue.empty()) return nullptr;
    Conn* c = set.queue.front();
    set.queue.pop_front();
    set.queued.store(set.queue.size());
    return c;
  }

  // Leaves the connections of evs[0..n) for the set's workers, this one included once
  // it is done with its own; a worker of the set that waits now is woken to take them.
  static void queueTaken(EventSet& set, const epoll_event* evs, size_t n) {
    {
      std::lock_guard lock(set.queue_mu);
      for (size_t i = 0; i < n; ++i) set.queue.push_back(static_cast<Conn*>(evs[i].data.ptr));
      set.queued.store(set.queue.size());
    }
    if (set.idle_workers.load() > 0) {
      uint64_t one = 1;
      (void)!::write(set.kickfd, &one, sizeof one);
    }
  }

  // Every worker of a set is busy now: the sweeper looks often until each set has one
  // free again. Sequentially consistent with the idle counts, so that the sweeper's
  // end of the watch and a worker taking a set's last idle turn cannot both miss the
  // other.
  void watchStall() {
    if (stall_watch.load() || stall_watch.exchange(true)) return;
    { std::lock_guard lock(sweep_mu); }  // the sweeper is either before its check or waiting
    sweep_cv.notify_one();
  }

  void sweepLoop() {
    auto next_sweep = Clock::now();
    std::unique_lock lock(sweep_mu);
    while (!sweep_stop) {
      bool watching = stall_watch.load();
      bool empty;
      {
        std::lock_guard guard(mu);
        empty = conns.empty();
      }
      if (watching) sweep_cv.wait_for(lock, kStallPoll);
      else if (empty) sweep_cv.wait(lock);
      else sweep_cv.wait_until(lock, next_sweep);
      if (sweep_stop) break;
      lock.unlock();
      auto now = Clock::now();
      if (now >= next_sweep) {
        sweep(now);
        next_sweep = now + tick;
      }
      if (stall_watch.load()) checkStall(now);
      lock.lock();
    }
  }

  // Ends the waits and the requests whose time is up. A wait is ended by shutting
  // its socket down: the event that follows reaches a worker, which sees it expired
  // and closes it, so only the holder ever frees a connection.
  void sweep(Clock::time_point now) {
    std::vector<base::CancelFunc> cancels;
    {
      std::lock_guard lock(mu);
      for (auto& [id, c] : conns) {
        std::lock_guard guard(c->guard);
        if (c->armed) {
          if (!c->expired && c->wait_until <= now) expire(*c);
        } else if (c->request_cancel && c->request_until <= now) {
          cancels.push_back(*c->request_cancel);
          c->request_until = Clock::time_point::max();
        } else if (c->peer_cancel && peerClosed(c->fd)) {
          cancels.push_back(*c->peer_cancel);
          c->peer_cancel = nullptr;
        }
      }
    }
    for (auto& cancel : cancels) cancel();
  }

  // True when the peer has closed its end: an orderly end of stream with nothing left
  // unread, or a reset. Bytes still to read (a body, a pipelined request) say no.
  static bool peerClosed(int fd) {
    char b;
    const ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN);
  }

  // Under mu and c.guard, c armed.
  static void expire(Conn& c) {
    c.expired = true;
    ::shutdown(c.fd, SHUT_RDWR);
  }

  // A shutdown closes the connections that wait for a request; those in the middle
  // of one finish it (or run out of time). Under mu.
  void expireIdle() {
    for (auto& [id, c] : conns) {
      std::lock_guard guard(c->guard);
      if (c->armed && !c->expired && !c->started) expire(*c);
    }
  }

  // Events wait in a set whose workers are all busy: one more worker starts for it
  // when none came back for a moment (sooner below the soft bound), up to MaxWorkers.
  // Below the soft bound a set whose workers stay held for long gets one before any
  // event waits.
  void checkStall(Clock::time_point now) {
    bool busy = false;
    for (auto& set : sets) {
      if (set->idle_workers.load() > 0) continue;
      busy = true;
      auto quiet = std::chrono::nanoseconds(steadyNanos(now) - set->last_wait.load(std::memory_order_relaxed));
      if (quiet < kStallSoft) continue;
      // A readable epoll set has events no worker took; polling it takes none.
      pollfd p{set->epfd, POLLIN, 0};
      const bool waiting = set->queued.load() > 0 || ::poll(&p, 1, 0) > 0;
      if (!waiting && quiet < kSpareAfter) continue;
      std::lock_guard lock(pool_mu);
      if (stop_workers || live_workers >= maxWorkers()) return;
      const bool soft = live_workers < soft_workers;
      if (waiting ? quiet < (soft ? kStallSoft : kStallAfter) : !soft) continue;
      startWorker(*set);
      // The new worker's turn before the next one starts.
      set->last_wait.store(steadyNanos(now), std::memory_order_relaxed);
      // One worker a look, as when every worker shared one set: on a starved machine
      // every set's worker looks held at once, and a worker for each would only add
      // threads to the processors' queue.
      return;
    }
    if (busy) return;
    stall_watch.store(false);
    // A worker that took its set's last idle turn just now saw the watch still on.
    for (auto& set : sets) {
      if (set->idle_workers.load() == 0) {
        stall_watch.store(true);
        return;
      }
    }
  }

  // Arms a connection to wait, until deadline, for its next bytes. Another worker may
  // take it (and even free it) as soon as it is armed.
  void arm(Conn& c, Clock::time_point deadline) {
    c.deadline = deadline;
    bool add = !c.registered;
    c.registered = true;
    {
      std::lock_guard guard(c.guard);
      c.armed = true;
      c.wait_until = deadline;
      // A shutdown that began since this connection's last request may have swept
      // the idle connections already.
      if (!c.started && stopping()) expire(c);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &c;
    if (::epoll_ctl(c.set->epfd, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &ev) != 0) {
      // Not armed after all, so still ours.
      {
        std::lock_guard guard(c.guard);
        c.armed = false;
      }
      if (add) c.registered = false;
      removeConn(&c);
    }
  }

  // The context for the connection's next request.
  const base::CancelableContext& requestContext(Conn& c) {
    if (std::exchange(c.ctx_spent, false)) c.ctx = base::WithCancel(base_ctx.ctx);
    return c.ctx;
  }
  // The request is over: its context ends, unless nothing kept hold of it, which
  // leaves it as good as new for the next request.
  void endRequestContext(Conn& c) {
    if (c.ctx_spent || base::AsGoodAsNew(c.ctx)) return;
    c.ctx.cancel();
    c.ctx_spent = true;
  }

  // A worker took the connection's event.
  void onEvent(Conn* c);
  // Reads what arrived and serves every request that is whole.
  void readReady(Conn& c);
  // Answers a request the parser refused, then closes or lingers.
  void refuse(Conn& c, int status, Clock::time_point now);
  // Ends our side, then drops what the client still sends for a short while: closing
  // with unread bytes would reset the connection and could take the reply with it.
  void linger(Conn& c, Clock::time_point now);
  // Arms an idle connection for its next request.
  void armIdle(Conn& c, Clock::time_point now);

  // What serving one request leaves the connection to: the next request, closing, or
  // a linger first, when the reply went out with part of the request unread (closing
  // over unread bytes resets the connection and can take the reply with it).
  enum class afterRequest { next, close, linger };
  // One request.
  afterRequest serveRequest(Conn& c);
};

void Server::Impl::onEvent(Conn* c) {
  bool expired;
  {
    std::lock_guard guard(c->guard);
    c->armed = false;
    expired = c->expired;
  }
  if (expired) return removeConn(c);
  try {
    readReady(*c);
  } catch (...) {
    // Whatever a library throws while reading or writing this connection (memory it
    // cannot get for what a client sent, a size it cannot hold) ends this connection
    // only; the server goes on serving the others.
    removeConn(c);
  }
}

void Server::Impl::readReady(Conn& c) {
  auto now = Clock::now();
  if (c.buffer.size() == c.buffer.max_size()) return refuse(c, 431, now);
  ssize_t n = recvInto(c);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return arm(c, c.deadline);
  if (n <= 0) {
    // The peer ended (or broke) the connection. Half a request is answered, as the
    // peer may still read.
    if (n == 0 && c.started && !c.lingering) sendRawNow(c.fd, 400, "");
    return removeConn(&c);
  }
  if (c.lingering) {
    c.buffer.consume(c.buffer.size());
    return arm(c, c.deadline);
  }
  if (!c.started) {  // from the first byte of a request its header limit counts
    c.started = true;
    c.t0 = now;
  }
  for (;;) {
    // The parser runs once the header has ended: a header sent a byte at a time is
    // searched once, not parsed again from its start for every byte.
    std::string_view data(static_cast<const char*>(c.buffer.data().data()), c.buffer.size());
    size_t from = c.scanned > 3 ? c.scanned - 3 : 0;
    int st = kHeaderPartial;
    if (data.find("\r\n\r\n", from) != std::string_view::npos) st = feedHeader(c, opts);
    if (st == kHeaderPartial) {
      c.scanned = c.buffer.size();
      if (c.buffer.size() > opts.MaxHeaderBytes || c.buffer.size() == c.buffer.max_size()) {
        return refuse(c, 431, now);
      }
      milliseconds limit = opts.ReadHeaderTimeout.count() > 0 ? opts.ReadHeaderTimeout : opts.ReadTimeout;
      return arm(c, limit.count() > 0 ? c.t0 + limit : Clock::time_point::max());
    }
    if (st != kHeaderRead) return refuse(c, st, now);
    const afterRequest after = serveRequest(c);
    if (after == afterRequest::linger && !stopping()) return linger(c, Clock::now());
    if (after != afterRequest::next || stopping()) return removeConn(&c);
    c.parser.reset();
    c.scanned = 0;
    c.first = false;
    c.started = false;
    now = Clock::now();
    // A pipelined request may be buffered already; otherwise the wait for the next.
    if (c.buffer.size() == 0) return armIdle(c, now);
    c.started = true;
    c.t0 = now;
  }
}

void Server::Impl::armIdle(Conn& c, Clock::time_point now) {
  // Ten thousand idle connections must not each keep the buffers of their last bodies.
  if (c.buffer.capacity() > kIdleBufferKeep) c.buffer.shrink_to_fit();
  if (c.pending.capacity() > kIdleBufferKeep) std::string().swap(c.pending);
  if (c.head.capacity() > kIdleBufferKeep) std::string().swap(c.head);
  // The wait for a request: the header limit for the first, the idle limit after.
  milliseconds limit = c.first ? opts.ReadHeaderTimeout : opts.IdleTimeout;
  if (limit.count() <= 0) limit = opts.ReadTimeout;
  arm(c, limit.count() > 0 ? now + limit : Clock::time_point::max());
}

// A header past its limit is the one refusal after which more of the request may still come.
void Server::Impl::refuse(Conn& c, int status, Clock::time_point now) {
  sendRawNow(c.fd, status, "");
  if (status != 431) return removeConn(&c);
  linger(c, now);
}

void Server::Impl::linger(Conn& c, Clock::time_point now) {
  ::shutdown(c.fd, SHUT_WR);
  c.lingering = true;
  c.started = false;
  c.parser.reset();
  c.buffer.consume(c.buffer.size());
  c.buffer.shrink_to_fit();
  arm(c, now + kRefusalLinger);
}

namespace {

class ConnBody;

// The writer of one response on a connection.
class ConnWriter : public ResponseWriter, public internal::Upgradable {
 public:
  ConnWriter(Server::Impl& srv, Conn& conn, const Request& req, const base::CancelFunc& cancel)
      : srv_(srv), conn_(conn), stream_(conn.stream), buffer_in_(conn.buffer), cancel_(cancel), pending_(conn.pending) {
    pending_.clear();
    http11_ = req.Proto == "HTTP/1.1";
    head_ = req.Method == "HEAD";
  }
  ~ConnWriter() override {
    Detach();
    stream_.read_deadline.reset();
  }

  Header& Headers() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ || hijacked_) return;
    // Interim responses are not forwarded: only the final status counts here.
    if (status >= 100 && status < 200 && status != 101) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    adoptDeclaredLength();
  }

  Status Write(std::string_view data) override {
    if (hijacked_) return Fail(ErrHijacked);
    if (failed_) return Fail(*failed_);
    if (!status_) WriteHeader(200);
    if (!headers_sent_ && declared_ < 0) adoptDeclaredLength();
    if (!bodyAllowed(status_)) return Fail(ErrBodyNotAllowed);
    if (declared_ >= 0 && written_ + static_cast<int64_t>(pending_.size() + data.size()) > declared_) {
      return Fail(ErrContentLength);
    }
    if (head_) {
      written_ += static_cast<int64_t>(data.size());
      return {};
    }
    if (pending_.size() + data.size() < kWriteBuffer) {
      pending_.append(data);
      return {};
    }
    // A large piece goes to the socket from the caller's memory, behind what is pending.
    return send(false, data, true);
  }

  Status Flush() override {
    if (hijacked_) return Fail(ErrHijacked);
    if (failed_) return Fail(*failed_);
    if (!status_) WriteHeader(200);
    return send(false);
  }

  Status SetWriteDeadline(std::optional<Clock::time_point> deadline) override {
    if (hijacked_) return Fail(ErrHijacked);
    stream_.SetWriteDeadline(deadline);
    return {};
  }

  Status SetReadDeadline(std::optional<Clock::time_point> deadline) override {
    if (hijacked_) return Fail(ErrHijacked);
    armReadDeadline(deadline);
    return {};
  }

  // While on, the sweeper ends the request's context when the peer closes.
  void watchPeer(bool on) {
    std::lock_guard guard(conn_.guard);
    conn_.peer_cancel = on ? &cancel_ : nullptr;
  }

  // The request's start, under one lock: the peer watched (when the body is whole
  // already) and the read deadline armed, as watchPeer and armReadDeadline do.
  void Begin(bool watch_peer, std::optional<Clock::time_point> deadline) {
    stream_.read_deadline = deadline;
    std::lock_guard guard(conn_.guard);
    if (watch_peer) conn_.peer_cancel = &cancel_;
    conn_.request_until = deadline.value_or(Clock::time_point::max());
    conn_.request_cancel = deadline ? &cancel_ : nullptr;
  }

  // Reads past the deadline fail; the sweeper ends the request's context when it
  // passes, so a handler that is not reading learns of it too.
  void armReadDeadline(std::optional<Clock::time_point> deadline) {
    stream_.read_deadline = deadline;
    std::lock_guard guard(conn_.guard);
    conn_.request_until = deadline.value_or(Clock::time_point::max());
    conn_.request_cancel = deadline ? &cancel_ : nullptr;
  }

  Result<internal::Takeover> TakeOver() override {
    if (hijacked_) return Fail(ErrHijacked);
    if (headers_sent_) return Fail(Error("http: response already started"));
    hijacked_ = true;
    Detach();
    stream_.read_deadline.reset();
    stream_.SetWriteDeadline(std::nullopt);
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

  // Neither the peer nor a read deadline ends the request's context any more: from
  // here on the sweeper holds no way to it. The stream's own read deadline stays for
  // what is left of the body.
  void Detach() {
    if (std::exchange(detached_, true)) return;
    std::lock_guard guard(conn_.guard);
    conn_.peer_cancel = nullptr;
    conn_.request_until = Clock::time_point::max();
    conn_.request_cancel = nullptr;
  }

 private:
  // Sends the header when it is still due, what is pending and then more, which is not
  // copied. Written, not flushed: a chunked body's end always follows, so the last
  // partial segment may wait for it.
  Status send(bool final, std::string_view more = {}, bool written = false) {
    std::string_view head;
    if (!headers_sent_) {
      head = headerBlock(final);
      headers_sent_ = true;
    }
    const size_t body = pending_.size() + more.size();
    std::string frame, tail;
    if (chunked_) {
      if (body > 0) {
        frame = fmt::format("{:x}\r\n", body);
        tail = "\r\n";
      }
      if (final) tail += "0\r\n\r\n";
    }
    written_ += static_cast<int64_t>(body);
    Status st;
    if (!head.empty() || body > 0 || !tail.empty()) {
      const bool hold = written && chunked_;
      st = hold ? stream_.WriteAllBeforeMore(head, frame, pending_, more, tail)
                : stream_.WriteAll(head, frame, pending_, more, tail);
      held_ = hold && st;
    } else if (held_ && !written) {
      // A flush with nothing new to send: what the last write held goes now.
      st = stream_.Push();
      held_ = false;
    }
    pending_.clear();
    if (!st) {
      failed_ = st.error();
      close_after_ = true;
    }
    return st;
  }

  // The Content-Length the handler set, taken as the body's declared length; an
  // unreadable one is dropped.
  void adoptDeclaredLength() {
    if (std::string cl = headers_.Get("Content-Length"); !cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0) declared_ = v;
      else headers_.Del("Content-Length");
    }
  }

  // Made in the connection's own buffer; the view holds until the next response.
  std::string_view headerBlock(bool final) {
    // A length set after WriteHeader still declares the body: the reply must not go
    // out chunked with a Content-Length beside it.
    if (declared_ < 0) adoptDeclaredLength();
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
    std::string& out = conn_.head;
    out.clear();
    appendStatusLine(out, status_);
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
  Conn& conn_;
  DeadlineStream& stream_;
  beast::flat_buffer& buffer_in_;
  const base::CancelFunc& cancel_;
  std::string& pending_;  // the connection's, emptied for each response
  Header headers_;
  int status_ = 0;
  int64_t declared_ = -1;  // Content-Length set by the handler
  int64_t written_ = 0;    // body bytes sent (or, for HEAD, counted)
  bool headers_sent_ = false;
  bool chunked_ = false;
  bool http11_ = true;
  bool head_ = false;
  bool keep_alive10_ = false;
  bool close_after_ = false;
  bool hijacked_ = false;
  bool held_ = false;  // the socket may hold the end of the last write for the next
  bool detached_ = false;
  int fd_ = -1;
  std::optional<Error> failed_;
};

// The request body, read through the parser as the handler asks for it.
class ConnBody : public BodyReader {
 public:
  using Parser = RequestParser;
  ConnBody(DeadlineStream& stream, beast::flat_buffer& buffer, Parser& parser, bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}

  // Runs once, on the reading thread, when the last byte of the body has been read.
  void OnWhole(std::function<void()> fn) { on_whole_ = std::move(fn); }

  Result<size_t> Read(char* buf, size_t n) override {
    auto got = read(buf, n);
    if (got && parser_.is_done() && on_whole_) std::exchange(on_whole_, nullptr)();
    return got;
  }

  bool Done() const { return parser_.is_done(); }
  bool Failed() const { return failed_.has_value(); }
  // True when a 100-continue was expected and never answered: the client may not
  // send the body at all, so the connection cannot be reused.
  bool ContinuePending() const { return expect_continue_ && !continue_sent_; }

 private:
  Result<size_t> read(char* buf, size_t n) {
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
        return fail(Errorf("%w: %s", ErrBodyInvalid, std::string_view(e.what())));
      }
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = n - parser_.body_room;
      parser_.body_data = nullptr;
      parser_.body_room = 0;
      if (ec) {
        if (ec == beast::error::timeout) return fail(ErrTimeout);
        if (ec == asio::error::eof || ec == bhttp::error::partial_message) return fail(ErrBodyIncomplete);
        return fail(Errorf("%w: %s", ErrBodyInvalid, ec.message()));
      }
      if (got > 0 || parser_.is_done()) return got;
    }
  }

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
  std::function<void()> on_whole_;
};

}  // namespace

Server::Impl::afterRequest Server::Impl::serveRequest(Conn& c) {
  DeadlineStream& stream = c.stream;
  RequestParser& parser = *c.parser;
  const int fd = c.fd;
  stream.read_deadline.reset();
  stream.SetWriteDeadline(std::nullopt);
  if (opts.WriteTimeout.count() > 0) stream.write_timeout_from_first_byte = opts.WriteTimeout;
  const int version = parser.version;
  // The request's context ends on every way out, a throw's included; declared before
  // the request, so that the request's own handle is gone when it is looked at.
  struct EndContext {
    Server::Impl& srv;
    Conn& c;
    bool ended = false;
    void operator()() {
      if (std::exchange(ended, true)) return;
      srv.endRequestContext(c);
    }
    ~EndContext() { (*this)(); }
  } end_context{*this, c};
  Request req;
  req.Method = std::move(parser.method);
  req.Target = std::move(parser.target);
  req.Proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.RemoteAddr = c.remote;
  req.Headers = std::move(parser.fields);
  if (version == 11 && !req.Headers.Has("Host")) {
    writeRaw(stream, 400, "missing required Host header");
    return afterRequest::close;
  }
  size_t hosts = 0;
  for (const auto& [k, v] : req.Headers.Fields()) hosts += base::EqualFoldAscii(k, "Host") ? 1 : 0;
  if (hosts > 1) {
    writeRaw(stream, 400, "too many Host headers");
    return afterRequest::close;
  }
  req.Host = req.Headers.Get("Host");
  if (req.Target == "*") {
    if (req.Method == "OPTIONS") {
      std::string head = fmt::format("HTTP/1.1 200 OK\r\nDate: {}\r\nContent-Length: 0\r\n\r\n", httpDate());
      return stream.WriteAll(head) && parser.is_done() ? afterRequest::next : afterRequest::close;
    }
    writeRaw(stream, 400, "malformed request target");
    return afterRequest::close;
  }
  auto target = ParseTarget(req.Target);
  if (!target) {
    writeRaw(stream, 400, target.error().Message());
    return afterRequest::close;
  }
  // Every name below ends at a NUL once it reaches the system, so the file served
  // would not be the one the route checked.
  if (target->Path.find('\0') != std::string::npos) {
    writeRaw(stream, 400, "invalid NUL in request path");
    return afterRequest::close;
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
  const base::CancelableContext& rctx = requestContext(c);
  req.SetContext(rctx.ctx);

  ConnWriter w(*this, c, req, rctx.cancel);
  // While the body is still arriving, a peer that closes shows as the end of the body,
  // which its reader reports as an incomplete body; cancelling the request then would
  // answer "interrupted" to a client still waiting to hear what was wrong.
  if (!body->Done()) body->OnWhole([&w] { w.watchPeer(true); });
  w.SetFd(fd);
  w.SetKeepAlive10(keep_alive && version == 10);
  if (!keep_alive) w.SetCloseAfter();
  w.Begin(body->Done(), opts.ReadTimeout.count() > 0 ? std::optional(c.t0 + opts.ReadTimeout) : std::nullopt);

  bool handler_failed = false;
  try {
    handler(w, req);
  } catch (...) {
    // A handler must not take the worker thread down with it.
    handler_failed = true;
  }
  body->OnWhole(nullptr);
  if (w.Hijacked()) {
    // The upgraded socket shares this descriptor's connection: end it for both.
    ::shutdown(fd, SHUT_RDWR);
    rctx.cancel();
    return afterRequest::close;
  }
  if (handler_failed) w.Abort(500);
  else w.Finish();
  // Ended now, before any body left unread is drained: neither the sweeper nor the
  // request may hold it when it is looked at.
  w.Detach();
  req.SetContext(base::Context());
  end_context();
  if (body->Failed()) return afterRequest::close;
  const afterRequest ending = body->Done() ? afterRequest::close : afterRequest::linger;
  if (w.CloseAfter() || body->ContinuePending()) return ending;
  // Whatever body the handler left unread stands between us and the next request.
  if (!body->Done()) {
    char sink[16384];
    size_t drained = 0;
    while (!body->Done()) {
      auto n = body->Read(sink, sizeof sink);
      if (!n.has_value()) return afterRequest::close;
      if ((drained += *n) > kMaxDrain) return afterRequest::linger;
    }
  }
  return afterRequest::next;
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
  uint64_t one = 1;
  if (s.stopfd >= 0) (void)!::write(s.stopfd, &one, sizeof one);
  for (auto& t : workers) t.join();
  {
    std::lock_guard lock(s.sweep_mu);
    s.sweep_stop = true;
  }
  s.sweep_cv.notify_all();
  if (s.sweeper.joinable()) s.sweeper.join();
  // What the connections still hold is closed with the server's state.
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
    if (s.sets.empty()) {
      if (Status st = s.startPool(); !st) {
        s.dropPool();
        return st;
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
      if (Conn* c = s.addConn(fd, formatAddr(ss))) s.armIdle(*c, Clock::now());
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
    // The connections that wait for a request close; busy ones finish first.
    s.expireIdle();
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
  }
  s.base_ctx.cancel();
  s.cv.notify_all();
}

}  // namespace zar::net
