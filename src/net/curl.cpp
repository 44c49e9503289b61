#include "net/curl.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/dynlib.h"
#include "base/strings.h"
#include "net/client.h"
#include "net/dial_internal.h"
#include "net/dialpolicy.h"

namespace zar::net {

namespace {

// The functions of libcurl this layer calls, from the library opened on first use.
struct curlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) init;
  decltype(&curl_easy_setopt) setopt;
  decltype(&curl_easy_perform) perform;
  decltype(&curl_easy_getinfo) getinfo;
  decltype(&curl_easy_reset) reset;
  decltype(&curl_easy_cleanup) cleanup;
  decltype(&curl_easy_strerror) strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_setopt) multi_setopt;
  decltype(&curl_multi_add_handle) multi_add;
  decltype(&curl_multi_remove_handle) multi_remove;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_fdset) multi_fdset;
  decltype(&curl_multi_timeout) multi_timeout;
  decltype(&curl_multi_wait) multi_wait;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_version_info) version_info;
  // libssl's SSL_CTX_ctrl when libcurl's TLS is OpenSSL and that libssl is the one named
  // at build time, else null (see onSSLContext).
  long (*ssl_ctx_ctrl)(void* ctx, int cmd, long larg, void* parg) = nullptr;
};

Result<curlApi> loadCurl() {
  base::DynLib lib = ZAR_TRY(base::DynLib::Open(ZAR_CURL_SONAME));
  curlApi api;
  ZAR_CHECK(lib.Bind(api.global_init, "curl_global_init"));
  ZAR_CHECK(lib.Bind(api.init, "curl_easy_init"));
  ZAR_CHECK(lib.Bind(api.setopt, "curl_easy_setopt"));
  ZAR_CHECK(lib.Bind(api.perform, "curl_easy_perform"));
  ZAR_CHECK(lib.Bind(api.getinfo, "curl_easy_getinfo"));
  ZAR_CHECK(lib.Bind(api.reset, "curl_easy_reset"));
  ZAR_CHECK(lib.Bind(api.cleanup, "curl_easy_cleanup"));
  ZAR_CHECK(lib.Bind(api.strerror, "curl_easy_strerror"));
  ZAR_CHECK(lib.Bind(api.slist_append, "curl_slist_append"));
  ZAR_CHECK(lib.Bind(api.slist_free_all, "curl_slist_free_all"));
  ZAR_CHECK(lib.Bind(api.multi_init, "curl_multi_init"));
  ZAR_CHECK(lib.Bind(api.multi_setopt, "curl_multi_setopt"));
  ZAR_CHECK(lib.Bind(api.multi_add, "curl_multi_add_handle"));
  ZAR_CHECK(lib.Bind(api.multi_remove, "curl_multi_remove_handle"));
  ZAR_CHECK(lib.Bind(api.multi_perform, "curl_multi_perform"));
  ZAR_CHECK(lib.Bind(api.multi_fdset, "curl_multi_fdset"));
  ZAR_CHECK(lib.Bind(api.multi_timeout, "curl_multi_timeout"));
  ZAR_CHECK(lib.Bind(api.multi_wait, "curl_multi_wait"));
  ZAR_CHECK(lib.Bind(api.multi_info_read, "curl_multi_info_read"));
  ZAR_CHECK(lib.Bind(api.multi_cleanup, "curl_multi_cleanup"));
  ZAR_CHECK(lib.Bind(api.version_info, "curl_version_info"));
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Fail("libcurl: global initialisation failed");
  // Only a libssl libcurl itself mapped, and only when it is libcurl's active TLS: a
  // context of another library must never reach it.
  const curl_version_info_data* v = api.version_info(CURLVERSION_NOW);
  if (v != nullptr && v->ssl_version != nullptr && std::string_view(v->ssl_version).starts_with("OpenSSL/")) {
    if (auto ssl = base::DynLib::OpenLoaded(ZAR_SSL_SONAME); ssl && !ssl->Bind(api.ssl_ctx_ctrl, "SSL_CTX_ctrl")) {
      api.ssl_ctx_ctrl = nullptr;
    }
  }
  return api;
}

// Loaded once, thread-safely, on the first session.
const Result<curlApi>& curlLib() {
  static const Result<curlApi> loaded = loadCurl();
  return loaded;
}

using Clock = std::chrono::steady_clock;

// A list of strings handed to libcurl, freed with the request.
class slist {
 public:
  explicit slist(const curlApi& api) : api_(api) {}
  ~slist() {
    if (head_) api_.slist_free_all(head_);
  }
  slist(const slist&) = delete;
  slist& operator=(const slist&) = delete;
  void Append(const std::string& s) { head_ = api_.slist_append(head_, s.c_str()); }
  curl_slist* Get() const { return head_; }

 private:
  const curlApi& api_;
  curl_slist* head_ = nullptr;
};

bool isIPLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "ftp") return "21";
  return "80";
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The URL without its query and user information, for error texts.
std::string safeURL(const URL& u) { return u.Scheme + "://" + u.Host + u.RawPath; }

}  // namespace

// What one request shares with libcurl's callbacks.
struct exchange {
  const base::Context* ctx = nullptr;
  const TransferRequest* req = nullptr;
  const TransferLimits* limits = nullptr;
  std::shared_ptr<const TestDialSeam> seam;
  TransferResponse resp;
  std::optional<Error> failure;  // why a callback stopped the transfer
  bool ftp = false;
  std::string port;             // the port of the request's URL: FTP's control connection
  int* controlFd = nullptr;     // FTP: where the session keeps its control socket
  bool dataConnection = false;  // FTP: the socket opened last is a data connection's
  bool bodyDone = false;        // the last request byte has been handed over
  bool headerSeen = false;      // the final answer's header has begun
  int64_t received = 0;         // body bytes received so far
  Clock::time_point sentAt;     // when the request was through
  char errbuf[CURL_ERROR_SIZE] = {0};

  void fail(Error e) {
    if (!failure) failure = std::move(e);
  }
};

struct TransferSession::impl {
  const curlApi* api = nullptr;
  CURL* h = nullptr;
  // FTP requests run through a multi handle of their own, made on the first one, which
  // keeps the control connection between them (see performFTP).
  CURLM* m = nullptr;
  SessionOptions opts;
  std::vector<std::string> lastReplies;
  // How long the FTP peer typically takes to answer (see performFTP).
  Clock::duration replyWait{0};
  // The FTP control connection's socket, -1 while there is none (see performFTP).
  int controlFd = -1;

  ~impl() {
    // The multi handle holds the cached control connection and says QUIT as it closes it.
    if (m) api->multi_cleanup(m);
    if (h) api->cleanup(h);
  }
};

namespace {

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (x->ftp) {
    x->resp.Replies.emplace_back(line);
    return size * n;
  }
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer (100 Continue) came before this one.
    x->resp.Headers = Header();
    x->resp.StatusText.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) x->resp.StatusText = std::string(base::TrimSpace(rest.substr(sp2 + 1)));
      x->resp.Status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
      x->headerSeen = !rest.starts_with("1");
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    x->resp.Headers.Add(base::TrimSpace(line.substr(0, colon)), base::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<exchange*>(user);
  const std::string_view bytes(data, size * n);
  x->received += static_cast<int64_t>(bytes.size());
  // The status line came first: only a success's body goes to the sink.
  const int status = x->resp.Status;
  if (x->req->Sink != nullptr && (x->ftp || (status >= 200 && status < 300))) {
    if (auto st = x->req->Sink->Write(bytes); !st) {
      x->fail(st.error());
      return 0;
    }
    return bytes.size();
  }
  const size_t room = x->req->MaxBody > x->resp.Body.size() ? x->req->MaxBody - x->resp.Body.size() : 0;
  if (bytes.size() > room) x->resp.BodyExceeded = true;
  x->resp.Body.append(bytes.substr(0, std::min(room, bytes.size())));
  return bytes.size();
}

size_t onRead(char* out, size_t size, size_t n, void* user) {
  auto* x = static_cast<exchange*>(user);
  auto got = x->req->Body->Read(out, size * n);
  if (!got) {
    x->fail(got.error());
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 && !x->bodyDone) {
    x->bodyDone = true;
    x->sentAt = Clock::now();
  }
  return *got;
}

int onSeek(void* user, curl_off_t offset, int origin) {
  auto* x = static_cast<exchange*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (auto st = x->req->Body->Rewind(); !st) {
    x->fail(st.error());
    return CURL_SEEKFUNC_FAIL;
  }
  x->bodyDone = false;
  return CURL_SEEKFUNC_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<exchange*>(user);
  if (x->ctx->Done()) {
    x->fail(x->ctx->Err().error());
    return 1;
  }
  if (x->bodyDone && !x->headerSeen && x->limits->Headers.count() > 0 &&
      Clock::now() - x->sentAt > x->limits->Headers) {
    x->fail(Error("timeout awaiting response headers"));
    return 1;
  }
  return 0;
}

// The address of a socket libcurl is about to open, as text and port.
bool addressOf(const curl_sockaddr* a, std::string& ip, std::string& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a->family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&a->addr);
    inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
    port = std::to_string(ntohs(s->sin_port));
  } else if (a->family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
    port = std::to_string(ntohs(s->sin6_port));
  } else {
    return false;
  }
  ip = buf;
  return true;
}

// The most bytes of an upload an HTTP connection holds that are not yet sent.
constexpr int kUnsentBytes = 64 << 10;

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* a) {
  auto* x = static_cast<exchange*>(user);
  std::string ip, port;
  if (!addressOf(a, ip, port)) {
    x->fail(Errorf("%w: address family %d is not allowed", ErrInvalidEndpoint, a->family));
    return CURL_SOCKET_BAD;
  }
  if (auto st = CheckDialAddress(ip); !st) {
    x->fail(st.error());
    return CURL_SOCKET_BAD;
  }
  if (x->seam && x->seam->Dial) {
    // The seam's dial stands a test server in for the address. libcurl cannot take
    // that connected socket over (its "already connected" answer is lost in this
    // release), so it connects again to where the seam's socket leads.
    auto fd = x->seam->Dial(ip, port);
    if (!fd) {
      x->fail(fd.error());
      return CURL_SOCKET_BAD;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int got = ::getpeername(*fd, reinterpret_cast<sockaddr*>(&peer), &len);
    ::close(*fd);
    if (got != 0 || (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)) {
      x->fail(Error("test dial seam: the dialled socket has no internet peer"));
      return CURL_SOCKET_BAD;
    }
    // The address libcurl passes is the start of its own address storage, which has
    // room for any socket address.
    std::memcpy(&a->addr, &peer, len);
    a->addrlen = len;
    a->family = peer.ss_family;
  }
  const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (x->ftp) {
    // Passive data connections go to another port than the control connection.
    x->dataConnection = port != x->port;
    if (!x->dataConnection) *x->controlFd = fd;
  }
  if (!x->ftp) {
    // An upload queues little beyond what the peer's window lets out: the rest waits in
    // the body until there is room and is then sent by this thread. Queued in the socket
    // it would be sent by the peer's acknowledgements as they arrive, and for a server on
    // this machine that is the server's own time. A failure leaves the system's default.
    const int lowat = kUnsentBytes;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  }
  return fd;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  int* control = static_cast<int*>(user);
  if (*control == fd) *control = -1;
  return ::close(fd);
}

// SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF), which is a macro of libssl's
// headers over SSL_CTX_ctrl; the numbers are libssl's stable interface.
constexpr int kSSLCtrlSetSessCacheMode = 44;
constexpr long kSSLSessCacheOff = 0;

// An FTP server that requires each data connection to resume the control connection's
// TLS session (vsftpd does) needs the same session offered every time. With its client
// cache on, which libcurl turns on to learn of new sessions, OpenSSL marks a TLS 1.3
// session spent once one connection has resumed it, so the second data connection
// offered none and was refused with 522, and the server ended the control connection;
// and libcurl kept the tickets a data connection is sent in place of the control
// connection's, but an upload seldom reads them before it closes. So a data
// connection's context keeps no cache: it resumes the control connection's session and
// leaves it as it was.
CURLcode onSSLContext(CURL*, void* ctx, void* user) {
  const auto* x = static_cast<const exchange*>(user);
  const Result<curlApi>& api = curlLib();
  if (x->dataConnection && api && api->ssl_ctx_ctrl != nullptr) {
    api->ssl_ctx_ctrl(ctx, kSSLCtrlSetSessCacheMode, kSSLSessCacheOff, nullptr);
  }
  return CURLE_OK;
}

// The addresses the host of u may be dialled at, each checked, as a libcurl resolve
// entry ("host:port:a,b"); "" for an address literal, which the socket check sees.
Result<std::string> pinnedResolve(const URL& u, const std::string& port) {
  const std::string host = u.Hostname();
  if (host.empty()) return Fail(Errorf("%w: no host", ErrInvalidEndpoint));
  if (isIPLiteral(host)) {
    ZAR_CHECK(CheckDialAddress(host));
    return std::string();
  }
  std::vector<std::string> ips = ZAR_TRY(LookupHost(host));
  if (ips.empty()) return Fail(Errorf("dial tcp: lookup %s: no such host", host));
  std::string entry = host + ":" + port + ":";
  for (size_t i = 0; i < ips.size(); ++i) {
    ZAR_CHECK(CheckDialAddress(ips[i]));
    if (i > 0) entry += ",";
    entry += ips[i].find(':') != std::string::npos ? "[" + ips[i] + "]" : ips[i];
  }
  return entry;
}

long millis(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

// The longest an FTP download's thread keeps polling for its peer before it sleeps, and
// the bytes received up to which it does so.
constexpr auto kSpinLimit = std::chrono::microseconds(1000);
constexpr int64_t kSpinBytes = 64 << 10;

// One FTP request, driven through the multi interface in place of curl_easy_perform.
// Between the passive-mode reply and the opening of the data connection this libcurl
// release can be left with no socket to wait on, and its easy loop then sleeps its full
// second before it goes on: a second per transfer. Here a wait with nothing to wait on
// lasts a millisecond.
// A small download costs a few replies, each a wait of a tenth of a millisecond for a
// peer nearby; a thread that sleeps through it can take longer than that to be woken,
// far longer while the pull's flushes are under way. So while a download into a sink has
// received few bytes and the peer's replies (typical, kept by the session) take less
// than the limit, the thread polls for up to that limit before it sleeps, and yields
// between polls to whatever else waits for its processor (the peer may be on this
// machine); a slow peer is slept for at once, and a bulk transfer sleeps as before.
// While nothing can be read or written, idle (the request's sink) is given the time,
// one piece of its work at a time.
// Over TLS, libcurl starts the handshake of a passive data connection as soon as it is
// open, and until that is done it waits on that socket alone, even with a command (a
// TYPE) sent on the control connection. A server that answers on the data connection
// only once the transfer's command has come (vsftpd does) sends nothing there, and the
// reply libcurl needs before it sends that command lies unread until its next timer,
// 200 ms on: a fifth of a second for each transfer after a change of type. So the
// control socket is waited on too whenever libcurl leaves it out; once a reply there has
// woken the loop and libcurl left it unread, it is not waited on again in the request,
// since it would wake the loop at once every time.
CURLcode performFTP(const curlApi& api, CURLM* m, CURL* h, const exchange& x, Clock::duration& typical) {
  TransferSink* idle = x.req->Sink;
  if (api.multi_add(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  bool watchControl = true, controlWoke = false;
  for (;;) {
    int running = 0;
    if (api.multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      rc = CURLE_RECV_ERROR;
      while (CURLMsg* msg = api.multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
      }
      break;
    }
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    int maxfd = -1;
    api.multi_fdset(m, &r, &w, &e, &maxfd);
    const int control = *x.controlFd;
    const bool watched = control >= 0 && control <= maxfd && (FD_ISSET(control, &r) || FD_ISSET(control, &w));
    if (controlWoke && !watched) {
      pollfd p{.fd = control, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 0) > 0) watchControl = false;
    }
    controlWoke = false;
    curl_waitfd extra{.fd = control, .events = CURL_WAIT_POLLIN, .revents = 0};
    const unsigned extras = watchControl && control >= 0 && maxfd >= 0 && !watched ? 1 : 0;
    long timeout = -1;
    api.multi_timeout(m, &timeout);
    int wait = timeout < 0 || timeout > 1000 ? 1000 : static_cast<int>(timeout);
    if (maxfd < 0) wait = std::min(wait, 1);
    // The waits for the replies of a small download are what typical follows, and are
    // polled for while it is short.
    const bool reply = idle != nullptr && maxfd >= 0 && x.received < kSpinBytes;
    const auto start = Clock::now();
    const auto until =
        reply && typical <= kSpinLimit ? start + std::min<Clock::duration>(kSpinLimit, std::chrono::milliseconds(wait))
                                       : start;
    int ready = 0;
    if (idle != nullptr && timeout != 0) {
      bool worked = false;
      for (;;) {
        api.multi_wait(m, &extra, extras, 0, &ready);
        if (ready > 0) break;
        if (idle->Idle()) {
          worked = true;
          break;
        }
        if (Clock::now() >= until) break;
        ::sched_yield();
      }
      if (worked) continue;
    }
    if (ready == 0) api.multi_wait(m, &extra, extras, wait, &ready);
    if (extras > 0 && (extra.revents & CURL_WAIT_POLLIN) != 0) controlWoke = true;
    if (ready > 0 && reply) typical += (Clock::now() - start - typical) / 8;
  }
  api.multi_remove(m, h);
  return rc;
}

}  // namespace

TransferSession::TransferSession(std::unique_ptr<impl> p) : p_(std::move(p)) {}
TransferSession::~TransferSession() = default;

const std::vector<std::string>& TransferSession::LastReplies() const { return p_->lastReplies; }

Result<std::unique_ptr<TransferSession>> TransferSession::Open(SessionOptions opts) {
  const Result<curlApi>& lib = curlLib();
  if (!lib) return Fail(lib.error());
  auto p = std::make_unique<impl>();
  p->api = &*lib;
  p->opts = std::move(opts);
  p->h = p->api->init();
  if (p->h == nullptr) return Fail("libcurl: cannot create a handle");
  return std::unique_ptr<TransferSession>(new TransferSession(std::move(p)));
}

Result<TransferResponse> TransferSession::Do(const base::Context& ctx, const TransferRequest& req) {
  const curlApi& api = *p_->api;
  CURL* h = p_->h;
  p_->lastReplies.clear();
  ZAR_CHECK(ctx.Err());

  const URL u = ZAR_TRY(ParseURL(req.URL));
  if (u.Scheme != "http" && u.Scheme != "https" && u.Scheme != "ftp") {
    return Fail(Errorf("%w: unsupported scheme %q", ErrInvalidEndpoint, u.Scheme));
  }
  const std::string port = u.Port().empty() ? defaultPort(u.Scheme) : u.Port();
  const std::string resolve = ZAR_TRY(pinnedResolve(u, port));

  exchange x;
  x.ctx = &ctx;
  x.req = &req;
  x.limits = &p_->opts.Limits;
  x.seam = std::atomic_load(&internal::testDialSeamSlot());
  x.ftp = u.Scheme == "ftp";
  x.port = port;
  x.controlFd = &p_->controlFd;
  x.sentAt = Clock::now();
  x.bodyDone = req.Body == nullptr;

  api.reset(h);
  auto set = [&](CURLoption o, auto v) { api.setopt(h, o, v); };
  set(CURLOPT_URL, req.URL.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https,ftp");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROXY, "");  // never a proxy from the environment: it would bypass the checks
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  set(CURLOPT_ERRORBUFFER, x.errbuf);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_blob ca{};
  if (x.seam && !x.seam->TrustedPEM.empty()) {
    ca.data = const_cast<char*>(x.seam->TrustedPEM.data());
    ca.len = x.seam->TrustedPEM.size();
    ca.flags = CURL_BLOB_NOCOPY;
    set(CURLOPT_CAINFO_BLOB, &ca);
  }
  slist resolves(api);
  if (!resolve.empty()) {
    resolves.Append(resolve);
    set(CURLOPT_RESOLVE, resolves.Get());
  }
  set(CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, &x);
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, &x);
  set(CURLOPT_WRITEFUNCTION, &onWrite);
  set(CURLOPT_WRITEDATA, &x);
  // Large pieces each way: a big object then costs fewer calls into the sink and source.
  set(CURLOPT_BUFFERSIZE, 512L * 1024);
  set(CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(CURLOPT_XFERINFODATA, &x);

  const TransferLimits& lim = p_->opts.Limits;
  std::chrono::milliseconds total = lim.Total;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now());
    if (left.count() <= 0) return Fail(base::ErrDeadlineExceeded);
    if (total.count() == 0 || left < total) total = left;
  }
  if (total.count() > 0) set(CURLOPT_TIMEOUT_MS, millis(total));
  if (lim.Handshake.count() > 0) set(CURLOPT_CONNECTTIMEOUT_MS, millis(lim.Handshake));
  if (lim.Stall.count() > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, std::max(1L, millis(lim.Stall) / 1000));
  }

  if (req.Body != nullptr) {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.BodySize));
    set(CURLOPT_READFUNCTION, &onRead);
    set(CURLOPT_READDATA, &x);
    set(CURLOPT_SEEKFUNCTION, &onSeek);
    set(CURLOPT_SEEKDATA, &x);
  }

  slist headers(api);
  slist commands(api);
  slist postCommands(api);
  if (x.ftp) {
    set(CURLOPT_FTP_SKIP_PASV_IP, 1L);  // the data connection goes to the control connection's host
    set(CURLOPT_FTP_USE_EPSV, 1L);
    // Never a CWD: every path, of a URL or a command, is read from the login folder,
    // whatever folder the session's previous request was in.
    set(CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    // The session's name cache gets an entry for every passive port it connects to, and
    // every lookup walks all the entries of the last minute: thousands over a large
    // tree, none used twice. So none is kept; the pinned control address (given through
    // CURLOPT_RESOLVE) never expires and stays.
    set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    set(CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
    set(CURLOPT_CLOSESOCKETDATA, &p_->controlFd);
    if (ca.data == nullptr) {
      // Every data connection is a TLS connection of its own, and libcurl builds each
      // one's certificate store afresh, reading and parsing the whole system bundle (tens
      // of milliseconds of processor time), unless the store comes from that bundle
      // alone: then it is built once and kept with the session. The system's hashed
      // certificate folder is made from the same certificates as its bundle, so the
      // folder is left out whenever the bundle is there.
      char* bundle = nullptr;
      if (api.getinfo(h, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr && ::access(bundle, R_OK) == 0) {
        set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
      }
    }
    if (!p_->opts.Username.empty()) set(CURLOPT_USERNAME, p_->opts.Username.c_str());
    if (!p_->opts.Password.empty()) set(CURLOPT_PASSWORD, p_->opts.Password.c_str());
    if (p_->opts.RequireTLS) {
      set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
      set(CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
      if (api.ssl_ctx_ctrl != nullptr) {
        set(CURLOPT_SSL_CTX_FUNCTION, &onSSLContext);
        set(CURLOPT_SSL_CTX_DATA, &x);
      }
    }
    for (const std::string& c : req.Commands) {
      if (c.find_first_of("\r\n") != std::string::npos) return Fail("ftp: command contains a line break");
      commands.Append(c);
    }
    if (commands.Get() != nullptr) set(CURLOPT_QUOTE, commands.Get());
    for (const std::string& c : req.PostCommands) {
      if (c.find_first_of("\r\n") != std::string::npos) return Fail("ftp: command contains a line break");
      postCommands.Append(c);
    }
    if (postCommands.Get() != nullptr) set(CURLOPT_POSTQUOTE, postCommands.Get());
    // One control connection per session: a fresh one replaces the one kept before.
    set(CURLOPT_MAXCONNECTS, 1L);
    if (req.FreshConnection) set(CURLOPT_FRESH_CONNECT, 1L);
    if (req.WithoutSize) set(CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    if (req.CommandsOnly) set(CURLOPT_NOBODY, 1L);
    if (!req.ListCommand.empty()) set(CURLOPT_CUSTOMREQUEST, req.ListCommand.c_str());
  } else {
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    const std::string method = upper(req.Method);
    if (method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (req.Body == nullptr && (method == "POST" || method == "PUT" || method == "PATCH")) {
      // A declared empty body, as these methods are expected to carry one.
      set(CURLOPT_UPLOAD, 1L);
      set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
    }
    if (method != "GET" && method != "HEAD" && method != "PUT") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    for (const auto& [name, value] : req.Headers.Fields()) {
      if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
        return Fail(Errorf("invalid header field %q", name));
      }
      headers.Append(name + ": " + value);
    }
    // A header named with no value is one libcurl leaves out.
    if (req.WithoutExpect) headers.Append("Expect:");
    if (headers.Get() != nullptr) set(CURLOPT_HTTPHEADER, headers.Get());
  }

  CURLcode rc;
  if (x.ftp) {
    if (p_->m == nullptr) {
      p_->m = api.multi_init();
      if (p_->m == nullptr) return Fail("libcurl: cannot create a multi handle");
      api.multi_setopt(p_->m, CURLMOPT_MAXCONNECTS, 1L);
    }
    rc = performFTP(api, p_->m, h, x, p_->replyWait);
  } else {
    rc = api.perform(h);
  }
  long code = 0;
  api.getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  x.resp.Status = static_cast<int>(code);
  p_->lastReplies = x.resp.Replies;
  if (rc == CURLE_OK) return std::move(x.resp);

  const std::string what = x.ftp ? "ftp " + safeURL(u) : upper(req.Method) + " " + safeURL(u);
  if (x.failure) {
    // An error of ours (a refused address, the context, a body or sink) is returned as
    // it is, so callers can tell it; the others name the request.
    if (x.failure->Is(ErrInvalidEndpoint) || x.failure->Is(base::ErrCanceled) ||
        x.failure->Is(base::ErrDeadlineExceeded)) {
      return Fail(*x.failure);
    }
    return Fail(Wrap(*x.failure, what));
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Done()) return Fail(ctx.Err().error());
  std::string detail = x.errbuf[0] != 0 ? std::string(x.errbuf) : std::string(api.strerror(rc));
  if (x.ftp && !x.resp.Replies.empty() && (rc == CURLE_QUOTE_ERROR || rc == CURLE_LOGIN_DENIED ||
                                           rc == CURLE_UPLOAD_FAILED || rc == CURLE_REMOTE_FILE_NOT_FOUND ||
                                           rc == CURLE_REMOTE_ACCESS_DENIED)) {
    detail = x.resp.Replies.back();
  }
  return Fail(Errorf("%s: %s", what, detail));
}

}  // namespace zar::net
