#include "net/client.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/oserror.h"
#include "base/sigpipe.h"
#include "base/strings.h"
#include "net/dial_internal.h"
#include "net/client_conn.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "net/url.h"

namespace zar::net {

namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Go's validOptionalPort: nothing, or ':' followed by digits only.
bool validOptionalPort(std::string_view p) { return p.empty() || (p[0] == ':' && allDigits(p.substr(1))); }

Status parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    if (!validOptionalPort(host.substr(close + 1))) {
      return Fail(Errorf("invalid port %q after host", std::string(host.substr(close + 1))));
    }
    return {};
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) {
    return Fail(Errorf("invalid port %q after host", std::string(host.substr(colon))));
  }
  if (!validEscapes(host)) return Fail("invalid URL escape in host");
  return {};
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    u.HasFragment = true;
    if (!validEscapes(u.Fragment)) return Fail("invalid URL escape in fragment");
    rest = rest.substr(0, hash);
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.Scheme = base::ToLowerAscii(rest.substr(0, i));
      rest = rest.substr(i + 1);
      break;
    }
    if (!isSchemeChar(c, i == 0)) break;  // no scheme: a relative reference
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (!u.Scheme.empty() && !rest.empty() && rest[0] != '/') {
    u.Opaque = std::string(rest);
    return u;
  }
  if (base::HasPrefix(rest, "//") && (!u.Scheme.empty() || !base::HasPrefix(rest, "///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.User = std::string(authority.substr(0, at));
      u.HasUser = true;
      authority = authority.substr(at + 1);
    }
    if (auto st = parseHost(authority); !st) return Fail(st.error());
    u.Host = std::string(authority);
  }
  if (!validEscapes(rest)) return Fail("invalid URL escape in path");
  u.RawPath = std::string(rest);
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || HasUser) {
      out += "//";
      if (HasUser) out += User + "@";
      out += Host;
    }
    if (!RawPath.empty() && RawPath[0] != '/' && !Host.empty()) out += "/";
    out += RawPath;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (HasFragment && !Fragment.empty()) out += "#" + Fragment;
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t from = 0;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    from = close + 1;
  }
  size_t colon = h.find(':', from);
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

namespace {

// The path of ref against base's folder, dot segments removed, with a leading slash.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    full = std::string(base.substr(0, base.rfind('/') + 1)) + std::string(ref);
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";
  std::string out = RemoveDotSegments(full);
  if (out.empty() || out[0] != '/') out.insert(0, "/");
  return out;
}

}  // namespace

URL ResolveReference(const URL& base, const URL& ref) {
  URL out = ref;
  if (ref.Scheme.empty()) out.Scheme = base.Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.HasUser) {
    out.RawPath = resolvePath(ref.RawPath, "");
    return out;
  }
  if (!ref.Opaque.empty()) {
    out.User.clear();
    out.HasUser = false;
    out.Host.clear();
    out.RawPath.clear();
    return out;
  }
  if (ref.RawPath.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    out.RawQuery = base.RawQuery;
    out.ForceQuery = base.ForceQuery;
    if (ref.Fragment.empty()) {
      out.Fragment = base.Fragment;
      out.HasFragment = base.HasFragment;
    }
  }
  out.Host = base.Host;
  out.User = base.User;
  out.HasUser = base.HasUser;
  out.RawPath = resolvePath(base.RawPath, ref.RawPath);
  return out;
}

URL URL::ResolveReference(const URL& ref) const { return net::ResolveReference(*this, ref); }

HostConnLimit::Lease& HostConnLimit::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = std::exchange(o.owner_, nullptr);
    key_ = std::move(o.key_);
  }
  return *this;
}

void HostConnLimit::Lease::Release() {
  if (HostConnLimit* owner = std::exchange(owner_, nullptr)) owner->release(key_);
}

Result<HostConnLimit::Lease> HostConnLimit::Acquire(const base::Context& ctx, const std::string& key,
                                                    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    int& held = held_[key];
    if (held < per_host_) {
      ++held;
      return Lease(this, key);
    }
    // Short slices: the caller's context ending is noticed without a hook of its own.
    if (ctx.Done()) return Fail(ctx.Err().error());
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Fail(internal::ErrFetchTimeout);
    freed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
  }
}

void HostConnLimit::release(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(key);
    if (it != held_.end() && --it->second <= 0) held_.erase(it);
  }
  freed_.notify_all();
}

namespace {

using internal::conn;
using internal::ErrFetchTimeout;
using internal::headerTextSafe;
using internal::isTokenChar;
using internal::reader;
using internal::SteadyClock;
using internal::tlsModule;

std::optional<int64_t> parseDecimal(std::string_view s) {
  s = base::TrimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || s.empty()) return std::nullopt;
  return v;
}

// Where the body of an opened response stands.
struct bodyState {
  bool chunked = false;
  bool trailers = false;  // a kept-alive connection reads the trailer lines too
  bool done = false;
  int64_t left = -1;        // bytes still declared (not chunked); -1: until the stream ends
  uint64_t chunk_left = 0;  // bytes left of the current chunk
};

// Up to n body bytes; 0 at the end of the body.
Result<size_t> readBodyPart(reader& rd, bodyState& b, char* out, size_t n) {
  if (b.done || n == 0) return size_t{0};
  if (b.chunked) {
    if (b.chunk_left == 0) {
      auto size_line = ZAR_TRY(rd.line(4096));
      std::string_view hex = size_line;
      if (size_t semi = hex.find(';'); semi != std::string_view::npos) hex = hex.substr(0, semi);
      hex = base::TrimSpace(hex);
      uint64_t size = 0;
      auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
      if (hex.empty() || ec != std::errc() || p != hex.data() + hex.size()) {
        return Fail("malformed HTTP response: bad chunk size");
      }
      if (size == 0) {  // trailers are read only when the connection goes on
        if (b.trailers) {
          for (;;) {
            auto trailer = ZAR_TRY(rd.line(1 << 16));
            if (trailer.empty()) break;
          }
        }
        b.done = true;
        return size_t{0};
      }
      b.chunk_left = size;
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, b.chunk_left));
    size_t got = ZAR_TRY(rd.read(out, take));
    if (got == 0) return Fail("unexpected EOF");
    b.chunk_left -= got;
    if (b.chunk_left == 0) {
      auto end = ZAR_TRY(rd.line(16));
      if (!end.empty()) return Fail("malformed HTTP response: bad chunk end");
    }
    return got;
  }
  if (b.left >= 0) {
    if (b.left == 0) {
      b.done = true;
      return size_t{0};
    }
    size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), b.left));
    size_t got = ZAR_TRY(rd.read(out, take));
    if (got == 0) return Fail("unexpected EOF");
    b.left -= static_cast<int64_t>(got);
    return got;
  }
  size_t got = ZAR_TRY(rd.read(out, n));
  if (got == 0) b.done = true;
  return got;
}

// A gzip body being decoded: members one after another, as gzip readers take them.
struct gunzip {
  gunzip() { ok = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK; }
  ~gunzip() {
    if (ok) inflateEnd(&z);
  }
  gunzip(const gunzip&) = delete;
  gunzip& operator=(const gunzip&) = delete;

  z_stream z{};
  bool ok = false;
  bool started = false;      // a coded byte has arrived
  bool member_done = false;  // the last member ended; more input starts another
  bool raw_end = false;      // the coded body has ended
  std::array<char, 16384> in{};
};

}  // namespace

namespace internal {

// A connection and its buffered reader, kept together so that a kept-alive connection
// passes whole from one exchange to the next.
struct wire {
  wire(const base::Context& ctx, SteadyClock::time_point deadline) : c(ctx, deadline), rd(c) {}
  conn c;
  reader rd;
};

// The idle connections of one Client, at most `most` per origin (the newest kept).
struct ConnPool {
  explicit ConnPool(ClientOptions o) : most(std::max<size_t>(1, o.IdlePerOrigin)), proxy(o.UseProxy) {}
  const size_t most;
  const bool proxy;
  std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<wire>>> idle;
  std::atomic<int64_t> dials{0};

  std::unique_ptr<wire> take(const std::string& key) {
    for (;;) {
      std::unique_ptr<wire> w;
      {
        std::lock_guard lock(mu);
        auto it = idle.find(key);
        if (it == idle.end()) return nullptr;
        w = std::move(it->second.back());
        it->second.pop_back();
        if (it->second.empty()) idle.erase(it);
      }
      if (w->c.idleQuiet()) return w;  // else closed by the peer meanwhile: the next one
    }
  }
  void put(const std::string& key, std::unique_ptr<wire> w) {
    std::unique_ptr<wire> older;  // closed outside the lock
    std::lock_guard lock(mu);
    std::vector<std::unique_ptr<wire>>& kept = idle[key];
    if (kept.size() >= most) {
      older = std::move(kept.front());
      kept.erase(kept.begin());
    }
    kept.push_back(std::move(w));
  }
};

}  // namespace internal

struct OpenedResponse::state {
  state(const base::Context& ctx, SteadyClock::time_point deadline, bool is_tls)
      : w(std::make_unique<internal::wire>(ctx, deadline)), tls(is_tls) {}
  // Declared before the connection, so its slot comes free only once the socket is closed.
  std::shared_ptr<HostConnLimit> limit;
  HostConnLimit::Lease lease;
  std::unique_ptr<internal::wire> w;
  bool tls;
  bodyState body;
  std::unique_ptr<gunzip> gz;  // set when the client asked for gzip and got it
  bool ended = false;          // the body was read to its end and the connection closed
  bool closed = false;         // closed by the caller
  // Set for a Client's exchange whose answer leaves the connection fit for another.
  std::shared_ptr<internal::ConnPool> pool;
  std::string pool_key;
  bool keep_alive = false;

  conn& c() { return w->c; }
  reader& rd() { return w->rd; }

  // The answer is done: the connection goes back to its client when the whole answer
  // was read and the peer keeps it open, else it closes; its slot comes free.
  void finish() {
    if (w) {
      if (pool && keep_alive && ended && w->rd.drained()) {
        pool->put(pool_key, std::move(w));
      } else {
        w->c.closeNow();
      }
    }
    lease.Release();
    gz.reset();
  }
};

namespace {

// Up to n decoded bytes of a gzip body; 0 at its end.
Result<size_t> readGunzip(reader& rd, bodyState& b, gunzip& g, char* out, size_t n) {
  if (!g.ok) return Fail("gzip: cannot start decoding");
  for (;;) {
    if (g.z.avail_in == 0 && !g.raw_end) {
      size_t got = ZAR_TRY(readBodyPart(rd, b, g.in.data(), g.in.size()));
      if (got == 0) {
        g.raw_end = true;
      } else {
        g.z.next_in = reinterpret_cast<Bytef*>(g.in.data());
        g.z.avail_in = static_cast<uInt>(got);
      }
    }
    if (g.z.avail_in == 0 && g.raw_end) {
      // An empty body is an empty body; one cut inside a member is not.
      if (!g.started || g.member_done) return size_t{0};
      return Fail("gzip: unexpected EOF");
    }
    if (g.member_done) {
      inflateReset(&g.z);
      g.member_done = false;
    }
    g.started = true;
    g.z.next_out = reinterpret_cast<Bytef*>(out);
    g.z.avail_out = static_cast<uInt>(std::min<size_t>(n, 1 << 30));
    const uInt room = g.z.avail_out;
    int rc = inflate(&g.z, Z_NO_FLUSH);
    size_t produced = room - g.z.avail_out;
    if (rc == Z_STREAM_END) {
      g.member_done = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Fail(rc == Z_DATA_ERROR && g.z.msg ? Sprintf("gzip: %s", g.z.msg) : std::string("gzip: invalid data"));
    }
    if (produced > 0) return produced;
  }
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::string envValue(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// Where a redirect from url to location leads, the Location's fragment kept.
Result<URL> redirectTarget(const URL& from, const std::string& location) {
  auto loc = ZAR_TRY(ParseURL(location));
  return ResolveReference(from, loc);
}

// The answer of one request function, following redirects when asked; each hop is made
// with the options its redirect check left for it.
template <typename DoFn>
Result<std::unique_ptr<OpenedResponse>> following(std::string_view raw_url, const FetchOptions& opts, DoFn&& doOne) {
  std::string url(raw_url);
  FetchOptions hop = opts;
  for (int followed = 0;; ++followed) {
    auto r = doOne(url, hop);
    if (!opts.FollowRedirects || !r) return r;
    const OpenedResponse& a = **r;
    if (!isRedirect(a.Status) || a.Headers.Get("Location").empty()) return r;
    const int limit = std::max(1, opts.MaxRedirects);
    if (followed == limit) return Fail(Sprintf("stopped after %d redirects", limit));
    URL from = ZAR_TRY(ParseURL(url));
    URL next = ZAR_TRY(redirectTarget(from, a.Headers.Get("Location")));
    URL sent = next;
    sent.Fragment.clear();
    sent.HasFragment = false;
    std::string next_text = sent.String();
    if (opts.KeepHTTPS && base::HasPrefix(base::ToLowerAscii(url), "https:") &&
        !base::HasPrefix(base::ToLowerAscii(next_text), "https:")) {
      return Fail(Errorf("refused redirect from %s to %s: not https", url, next_text));
    }
    if (opts.OnRedirect) ZAR_CHECK(opts.OnRedirect(from, next, followed, hop));
    url = std::move(next_text);
  }
}

// The status line and header fields of one answer, interim answers skipped.
Status readHead(reader& rd, OpenedResponse& resp, bool& http11) {
  for (;;) {
    auto status_line = ZAR_TRY(rd.line(8192));
    // "HTTP/1.1 200 OK"
    if (!base::HasPrefix(status_line, "HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
      return Fail("malformed HTTP response");
    }
    http11 = status_line[7] != '0';
    auto code = parseDecimal(std::string_view(status_line).substr(9, 3));
    if (!code || *code < 100 || *code > 999) return Fail("malformed HTTP status code");
    resp.Status = static_cast<int>(*code);
    resp.Headers = Header();
    size_t header_bytes = 0;
    for (;;) {
      auto l = ZAR_TRY(rd.line(1 << 16));
      if (l.empty()) break;
      header_bytes += l.size();
      if (header_bytes > (1 << 20)) return Fail("malformed HTTP response: header too large");
      size_t colon = l.find(':');
      if (colon == std::string::npos || colon == 0) return Fail("malformed MIME header line");
      resp.Headers.Add(l.substr(0, colon), base::TrimSpace(std::string_view(l).substr(colon + 1)));
    }
    if (resp.Status >= 200 || resp.Status == 101) return {};  // interim answers are skipped
  }
}

// A tunnel to host:port through the proxy the connection reaches (CONNECT).
Status connectTunnel(conn& c, reader& rd, const std::string& authority, const std::string& proxy_auth) {
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + proxy_auth + "\r\n";
  ZAR_CHECK(c.writeAll(req));
  auto line = ZAR_TRY(rd.line(8192));
  if (!base::HasPrefix(line, "HTTP/1.") || line.size() < 12 || line.substr(9, 3) != "200") {
    return Fail(Errorf("proxyconnect tcp: %s", line));
  }
  for (;;) {
    auto l = ZAR_TRY(rd.line(1 << 16));
    if (l.empty()) break;
  }
  if (!rd.drained()) return Fail("proxyconnect tcp: the proxy sent bytes before the tunnel opened");
  return {};
}

}  // namespace

Result<FetchResponse> Get(const base::Context& ctx, std::string_view raw_url, const FetchOptions& opts) {
  return Do(ctx, "GET", raw_url, {}, opts);
}

Result<std::unique_ptr<OpenedResponse>> OpenedResponse::open(const base::Context& ctx, std::string_view method,
                                                             std::string_view raw_url, std::string_view body,
                                                             const FetchOptions& opts,
                                                             const std::shared_ptr<internal::ConnPool>& pool) {
  if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) {
    return Fail(Errorf("net/http: invalid method %q", std::string(method)));
  }
  auto u = ZAR_TRY(ParseURL(raw_url));
  if (u.Scheme != "http" && u.Scheme != "https") {
    return Fail(Errorf("unsupported protocol scheme %q", u.Scheme));
  }
  if (u.Host.empty()) return Fail("http: no Host in request URL");
  const bool tls = u.Scheme == "https";
  std::string host = u.Hostname();
  std::string port = u.Port();
  if (port.empty()) port = tls ? "443" : "80";

  // Only a Client goes through the proxy the environment names; where one is named the
  // connection is to the proxy, and an https target is reached through a tunnel.
  std::optional<URL> proxy;
  if (pool && pool->proxy) {
    std::string p = ZAR_TRY(ProxyFor(raw_url, envValue));
    if (!p.empty()) proxy = ZAR_TRY(ParseURL(p));
  }
  if (proxy && proxy->Scheme != "http") return Fail(Errorf("proxy: unsupported scheme %q", proxy->Scheme));
  std::string dial_host = proxy ? proxy->Hostname() : host;
  std::string dial_port = proxy ? proxy->Port() : port;
  if (proxy && dial_port.empty()) dial_port = "80";
  std::string proxy_auth;
  if (proxy && proxy->HasUser) {
    auto user = PathUnescape(proxy->User);
    proxy_auth = "Proxy-Authorization: Basic " + base::Base64Encode(user ? *user : proxy->User) + "\r\n";
  }

  const zar_net_tls* tls_api = nullptr;
  if (tls) tls_api = ZAR_TRY(tlsModule());
  // The TLS library writes to the socket with write(2): a peer that went away must not
  // end the program.
  std::optional<base::SigpipeBlock> no_sigpipe;
  if (tls) no_sigpipe.emplace();
  // Written as the URL has it: a signed request covers its target byte for byte.
  std::string target = u.RawPath.empty() ? "/" : u.RawPath;
  if (u.ForceQuery || !u.RawQuery.empty()) target += "?" + u.RawQuery;
  if (proxy && !tls) target = u.Scheme + "://" + u.Host + target;
  std::string req = std::string(method) + " " + target + " HTTP/1.1\r\nHost: " + u.Host + "\r\n";
  if (!opts.Headers.Has("User-Agent")) req += "User-Agent: zar\r\n";
  if (!opts.Headers.Has("Accept")) req += "Accept: */*\r\n";
  // As Go's transport: only a coding it asked for itself is decoded for the caller.
  const bool ask_gzip =
      opts.DecodeGzip && method != "HEAD" && !opts.Headers.Has("Accept-Encoding") && !opts.Headers.Has("Range");
  if (ask_gzip) req += "Accept-Encoding: gzip\r\n";
  for (const auto& [name, value] : opts.Headers.Fields()) {
    if (base::EqualFoldAscii(name, "Host") || base::EqualFoldAscii(name, "Connection") ||
        base::EqualFoldAscii(name, "Content-Length") || base::EqualFoldAscii(name, "Transfer-Encoding")) {
      continue;
    }
    if (name.empty() || !headerTextSafe(name) || !headerTextSafe(value) || name.find(':') != std::string::npos) {
      return Fail(Errorf("net/http: invalid header field %q", name));
    }
    req += name + ": " + value + "\r\n";
  }
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (proxy && !tls) req += proxy_auth;
  // A Client's connection stays open for its next request (HTTP/1.1's default).
  if (!pool) req += "Connection: close\r\n";
  req += "\r\n";

  std::shared_ptr<const TestDialSeam> seam = std::atomic_load(&internal::testDialSeamSlot());
  const SteadyClock::time_point deadline = SteadyClock::now() + opts.Timeout;
  auto st = std::make_unique<OpenedResponse::state>(ctx, deadline, tls);
  if (opts.HostLimit) {
    st->limit = opts.HostLimit;
    st->lease = ZAR_TRY(st->limit->Acquire(ctx, u.Scheme + "://" + base::ToLowerAscii(host) + ":" + port, deadline));
  }
  std::string key;
  if (pool) {
    key = u.Scheme + "://" + base::ToLowerAscii(host) + ":" + port;
    if (proxy) key += " via " + proxy->String();
  }
  std::unique_ptr<OpenedResponse> resp(new OpenedResponse(std::move(st)));
  state& s = *resp->s_;
  auto fresh = [&]() -> ::zar::Status {
    s.w = std::make_unique<internal::wire>(ctx, deadline);
    conn& c = s.c();
    if (opts.ConnectTimeout.count() > 0) {
      c.setDeadline(std::min(deadline, SteadyClock::now() + opts.ConnectTimeout), internal::ErrConnectTimeout);
    }
    ZAR_CHECK(c.dial(dial_host, dial_port, opts.Check, seam.get(), proxy ? std::string() : opts.ConnectAddress));
    if (pool) pool->dials.fetch_add(1);
    c.setDeadline(deadline);
    if (proxy && tls) ZAR_CHECK(connectTunnel(c, s.rd(), host + ":" + port, proxy_auth));
    if (tls) {
      const char* extra_pem = seam && !seam->TrustedPEM.empty() ? seam->TrustedPEM.c_str() : nullptr;
      ZAR_CHECK(c.startTLS(tls_api, host, extra_pem));
    }
    return {};
  };
  bool http11 = false;
  // A kept-alive connection the peer closed just before this request is given up and
  // the request sent once more over a new one; a request with a body is sent only once.
  std::unique_ptr<internal::wire> idle = pool && opts.ConnectAddress.empty() ? pool->take(key) : nullptr;
  for (bool reused = idle != nullptr;; reused = false) {
    if (reused) {
      s.w = std::move(idle);
      s.c().reuse(ctx, deadline);
    } else {
      ZAR_CHECK(fresh());
    }
    ::zar::Status sent = s.c().writeAll(req);
    if (sent) sent = s.c().writeAll(body);
    if (sent) {
      if (opts.HeaderTimeout.count() > 0) {
        s.c().setDeadline(std::min(deadline, SteadyClock::now() + opts.HeaderTimeout), internal::ErrHeaderTimeout);
      }
      sent = readHead(s.rd(), *resp, http11);
    }
    if (sent) break;
    if (!reused || !body.empty() || ctx.Done() || SteadyClock::now() >= deadline) return Fail(sent.error());
  }
  s.c().setDeadline(deadline);

  bodyState& b = s.body;
  b.chunked = base::EqualFoldAscii(base::TrimSpace(resp->Headers.Get("Transfer-Encoding")), "chunked");
  if (!b.chunked && resp->Headers.Has("Content-Length")) {
    auto n = parseDecimal(resp->Headers.Get("Content-Length"));
    if (!n) return Fail("malformed HTTP response: bad Content-Length");
    resp->ContentLength = *n;
    b.left = *n;
  }
  b.done = method == "HEAD" || resp->Status == 204 || resp->Status == 304 ||
           (resp->Status >= 100 && resp->Status < 200) || b.left == 0;
  if (pool) {
    std::string connection = base::ToLowerAscii(resp->Headers.Get("Connection"));
    s.keep_alive = http11 && resp->Status != 101 && connection.find("close") == std::string::npos &&
                   (b.done || b.chunked || b.left >= 0);
    b.trailers = s.keep_alive;
    s.pool = pool;
    s.pool_key = key;
  }
  if (b.done) {
    s.ended = true;
    s.finish();
    return resp;
  }
  if (ask_gzip && base::EqualFoldAscii(base::TrimSpace(resp->Headers.Get("Content-Encoding")), "gzip")) {
    s.gz = std::make_unique<gunzip>();
    resp->Headers.Del("Content-Encoding");
    resp->Headers.Del("Content-Length");
    resp->ContentLength = -1;
  }
  return resp;
}

Result<std::unique_ptr<OpenedResponse>> Open(const base::Context& ctx, std::string_view method,
                                             std::string_view raw_url, std::string_view body,
                                             const FetchOptions& opts) {
  if (method != "GET") return OpenedResponse::open(ctx, method, raw_url, body, opts, nullptr);
  return following(raw_url, opts, [&](const std::string& u, const FetchOptions& hop) {
    return OpenedResponse::open(ctx, method, u, body, hop, nullptr);
  });
}

OpenedResponse::OpenedResponse(std::unique_ptr<state> s) : s_(std::move(s)) {}
OpenedResponse::~OpenedResponse() = default;

Result<size_t> OpenedResponse::Read(char* buf, size_t n) {
  if (s_->closed) return Fail("http: read on closed response body");
  if (s_->ended || n == 0) return size_t{0};
  std::optional<base::SigpipeBlock> no_sigpipe;
  if (s_->tls) no_sigpipe.emplace();
  size_t got = ZAR_TRY(s_->gz ? readGunzip(s_->rd(), s_->body, *s_->gz, buf, n) : readBodyPart(s_->rd(), s_->body, buf, n));
  if (got == 0) {
    s_->ended = true;
    s_->finish();
  }
  return got;
}

void OpenedResponse::Close() {
  s_->closed = true;
  s_->finish();
}

Result<std::vector<std::string>> LookupHost(std::string_view host) {
  std::shared_ptr<const TestDialSeam> seam = std::atomic_load(&internal::testDialSeamSlot());
  if (seam && seam->Resolve) return seam->Resolve(host);
  return internal::lookup(std::string(host), "443");
}

namespace {

// The answer of an opened exchange with its body read up to opts.MaxBody.
Result<FetchResponse> readWhole(std::unique_ptr<OpenedResponse> opened, bool body_done, const FetchOptions& opts) {
  FetchResponse resp;
  resp.Status = opened->Status;
  resp.Headers = opened->Headers;
  resp.ContentLength = opened->ContentLength;
  if (opts.WantBody && !body_done && !opts.WantBody(resp.Status, resp.ContentLength)) return resp;
  // One byte more than the cap tells a body over it.
  const size_t cap = opts.MaxBody + 1;
  // A redirect that is being followed reports nothing: its body is not the download.
  const bool report = opts.Progress && !(opts.FollowRedirects && isRedirect(resp.Status) &&
                                         !resp.Headers.Get("Location").empty());
  if (resp.ContentLength > 0) resp.Body.reserve(std::min(cap, size_t(resp.ContentLength)));
  char tmp[16384];
  while (resp.Body.size() < cap) {
    size_t got = ZAR_TRY(opened->Read(tmp, std::min(sizeof tmp, cap - resp.Body.size())));
    if (got == 0) break;
    resp.Body.append(tmp, got);
    if (report) opts.Progress(int64_t(std::min(resp.Body.size(), opts.MaxBody)), resp.ContentLength);
  }
  if (resp.Body.size() > opts.MaxBody) {
    resp.Body.resize(opts.MaxBody);
    resp.BodyExceeded = true;
  }
  return resp;
}

}  // namespace

Result<FetchResponse> Do(const base::Context& ctx, std::string_view method, std::string_view raw_url,
                         std::string_view body, const FetchOptions& opts) {
  std::unique_ptr<OpenedResponse> opened = ZAR_TRY(Open(ctx, method, raw_url, body, opts));
  bool done = opened->s_->body.done;
  return readWhole(std::move(opened), done, opts);
}

Client::Client() : Client(ClientOptions{}) {}
Client::Client(ClientOptions opts) : pool_(std::make_shared<internal::ConnPool>(opts)) {}
Client::~Client() = default;

Result<std::unique_ptr<OpenedResponse>> Client::Open(const base::Context& ctx, std::string_view method,
                                                     std::string_view url, std::string_view body,
                                                     const FetchOptions& opts) {
  if (method != "GET") return OpenedResponse::open(ctx, method, url, body, opts, pool_);
  return following(url, opts, [&](const std::string& u, const FetchOptions& hop) {
    return OpenedResponse::open(ctx, method, u, body, hop, pool_);
  });
}

Result<FetchResponse> Client::Do(const base::Context& ctx, std::string_view method, std::string_view url,
                                 std::string_view body, const FetchOptions& opts) {
  std::unique_ptr<OpenedResponse> opened = ZAR_TRY(Open(ctx, method, url, body, opts));
  bool done = opened->s_->body.done;
  return readWhole(std::move(opened), done, opts);
}

Result<FetchResponse> Client::Get(const base::Context& ctx, std::string_view url, const FetchOptions& opts) {
  return Do(ctx, "GET", url, {}, opts);
}

int64_t Client::Dials() const { return pool_->dials.load(); }

}  // namespace zar::net
