// liveFTP: the FTP client of the transport over the transfer layer's FTP session, which
// keeps one control connection for every command, listing and transfer of the adapter.
#include <cstdlib>
#include <ctime>

#include "base/strings.h"
#include "net/curl.h"
#include "net/url.h"
#include "remotes/ftp/ftp.h"
#include "remotes/netio.h"
#include "remotes/transfer.h"

namespace zar::remotes {

namespace {

int replyCode(std::string_view line) {
  if (line.size() < 3) return 0;
  for (size_t i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
  }
  return std::atoi(std::string(line.substr(0, 3)).c_str());
}

// The last final reply line (a code followed by a space), or "".
std::string lastReply(const std::vector<std::string>& replies) {
  for (auto it = replies.rbegin(); it != replies.rend(); ++it) {
    if (replyCode(*it) != 0 && (it->size() == 3 || (*it)[3] == ' ')) return *it;
  }
  return {};
}

// Whether a transfer's closing reply (226, or 250 from some servers) is among replies.
bool transferDone(const std::vector<std::string>& replies) {
  for (const std::string& l : replies) {
    const int code = replyCode(l);
    if ((code == 226 || code == 250) && (l.size() == 3 || l[3] == ' ')) return true;
  }
  return false;
}

Status noLineBreak(std::string_view path) {
  if (path.find_first_of("\r\n") != std::string_view::npos) return Fail("ftp: path contains a line break");
  return {};
}

// The transfer layer takes a file's path only inside a URL, and refuses one that holds
// any other control character (a TAB) even escaped: such a name can be neither stored
// nor fetched here.
bool carriable(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Status carriablePath(std::string_view path) {
  ZAR_CHECK(noLineBreak(path));
  if (!carriable(path)) return Fail(Errorf("ftp: %q: the name holds a control character FTP cannot carry", path));
  return {};
}

// The error of a failed request: the server's refusal when it answered one, else the
// transfer layer's error as it is.
Error failure(const Error& err, const std::vector<std::string>& replies, const std::string& what) {
  const std::string line = lastReply(replies);
  const int code = replyCode(line);
  if (code >= 400) return Error::Of(ftpRefusal{.Code = code, .What = what, .Reply = line});
  return err;
}

// The month's number from 1, or 0 for a word that names none.
int monthOf(std::string_view t) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string l = base::ToLowerAscii(t);
  for (int i = 0; i < 12; ++i) {
    if (l == kMonths[i]) return i + 1;
  }
  return 0;
}

bool isMonth(std::string_view t) { return monthOf(t) != 0; }

// Digits as a number; -1 when s is empty or holds anything else.
int digits(std::string_view s) {
  if (s.empty() || s.size() > 4) return -1;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The time of a Unix LIST date ("Jan 1 12:00" for the last half year, "Jan 1 2024"
// otherwise) as Unix seconds read as UTC; 0 when it does not read. Servers give no
// seconds, so two changes of one size within a minute (or, in the year form, a day) read
// alike. A "12:00" form takes the year that puts it no later than a day after now.
int64_t listTime(std::string_view mon, std::string_view day, std::string_view when, int64_t now) {
  const int m = monthOf(mon), d = digits(day);
  if (m == 0 || d < 1 || d > 31) return 0;
  std::tm tm{};
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  if (const size_t colon = when.find(':'); colon != std::string_view::npos) {
    const int h = digits(when.substr(0, colon)), min = digits(when.substr(colon + 1));
    if (h < 0 || h > 23 || min < 0 || min > 59) return 0;
    tm.tm_hour = h;
    tm.tm_min = min;
    const time_t t = static_cast<time_t>(now);
    std::tm today{};
    ::gmtime_r(&t, &today);
    tm.tm_year = today.tm_year;
    const int64_t guess = ::timegm(&tm);
    if (guess <= now + 86400) return guess;
    tm.tm_year = today.tm_year - 1;
    return ::timegm(&tm);
  }
  const int y = digits(when);
  if (y < 1970) return 0;
  tm.tm_year = y - 1900;
  return ::timegm(&tm);
}

// "YYYYMMDDHHMMSS" in UTC, fractions of a second left out; 0 when it does not read.
int64_t mlsdTime(std::string_view s) {
  if (s.size() < 14) return 0;
  int v[6] = {};
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < widths[i]; ++k, ++at) {
      if (s[at] < '0' || s[at] > '9') return 0;
      v[i] = v[i] * 10 + (s[at] - '0');
    }
  }
  std::tm tm{};
  tm.tm_year = v[0] - 1900;
  tm.tm_mon = v[1] - 1;
  tm.tm_mday = v[2];
  tm.tm_hour = v[3];
  tm.tm_min = v[4];
  tm.tm_sec = v[5];
  return static_cast<int64_t>(::timegm(&tm));
}

int64_t toSize(std::string_view s) {
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Splits off whitespace-separated fields; rest is what follows the last one taken.
std::vector<std::string_view> fields(std::string_view line, size_t max, std::string_view& rest) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (out.size() < max) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  if (i < line.size()) ++i;  // the one separator before the rest
  rest = i < line.size() ? line.substr(i) : std::string_view();
  return out;
}

std::vector<std::string_view> lines(std::string_view body) {
  std::vector<std::string_view> out;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view l = body.substr(0, nl);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.empty()) out.push_back(l);
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

// "type=dir;size=0;modify=…; name" lines.
std::vector<ftpListing> parseMLSD(std::string_view body) {
  std::vector<ftpListing> out;
  for (std::string_view l : lines(body)) {
    const size_t sp = l.find(' ');
    if (sp == std::string_view::npos) continue;
    ftpListing e{.Name = std::string(l.substr(sp + 1))};
    std::string type;
    for (const std::string& fact : base::Split(l.substr(0, sp), ";")) {
      const size_t eq = fact.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = base::ToLowerAscii(fact.substr(0, eq));
      if (k == "type") type = base::ToLowerAscii(fact.substr(eq + 1));
      if (k == "size") e.Size = toSize(fact.substr(eq + 1));
      if (k == "modify") e.Modified = mlsdTime(fact.substr(eq + 1));
    }
    if (type == "cdir" || type == "pdir" || e.Name.empty() || e.Name == "." || e.Name == "..") continue;
    e.Dir = type == "dir";
    out.push_back(std::move(e));
  }
  return out;
}

// LIST lines in the Unix form ("drwxr-xr-x 2 u g 4096 Jan 1 12:00 name") or the DOS form
// ("01-16-24  10:22AM  <DIR>  name"); a symbolic link is a file under its own name.
std::vector<ftpListing> parseLIST(std::string_view body, int64_t now) {
  if (now == 0) now = static_cast<int64_t>(::time(nullptr));
  std::vector<ftpListing> out;
  for (std::string_view l : lines(body)) {
    ftpListing e;
    std::string_view rest;
    if (l[0] >= '0' && l[0] <= '9') {
      auto f = fields(l, 3, rest);
      if (f.size() < 3 || rest.empty()) continue;
      e.Dir = base::ToLowerAscii(f[2]) == "<dir>";
      e.Size = e.Dir ? 0 : toSize(f[2]);
      e.Name = std::string(base::TrimSpace(rest));
    } else {
      auto f = fields(l, 9, rest);
      // The date is a month, a day and a time or year; the size comes just before it.
      size_t m = 0;
      for (size_t i = 2; i + 2 < f.size(); ++i) {
        if (isMonth(f[i])) {
          m = i;
          break;
        }
      }
      if (m == 0) continue;
      if (m + 3 < f.size()) {
        // Fewer fields before the date than assumed: the name begins earlier.
        rest = l.substr(f[m + 3].data() - l.data());
      }
      if (rest.empty()) continue;
      e.Dir = f[0].starts_with('d');
      e.Size = toSize(f[m - 1]);
      if (m + 2 < f.size()) e.Modified = listTime(f[m], f[m + 1], f[m + 2], now);
      std::string name(rest);
      if (f[0].starts_with('l')) {
        if (auto arrow = name.find(" -> "); arrow != std::string::npos) name.resize(arrow);
      }
      e.Name = std::move(name);
    }
    if (e.Name.empty() || e.Name == "." || e.Name == "..") continue;
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

class liveFTP final : public ftpClient {
 public:
  liveFTP(std::unique_ptr<net::TransferSession> c, std::string base) : c_(std::move(c)), base_(std::move(base)) {}

  // Signs in and learns what the server offers.
  Status Start(const base::Context& ctx) {
    auto r = c_->Do(ctx, net::TransferRequest{.URL = base_, .Commands = {"*FEAT"}, .CommandsOnly = true});
    if (!r) {
      const std::string line = lastReply(c_->LastReplies());
      const int code = replyCode(line);
      if (code == 530 || code == 430 || code == 332) {
        (void)Quit();
        return Fail("ftp: login: " + line);
      }
      (void)Quit();
      return Fail(r.error());
    }
    for (const std::string& l : r->Replies) {
      const std::string f = base::ToLowerAscii(base::TrimSpace(l));
      if (f.starts_with("mlst")) mlst_ = true;
      if (f == "utf8") utf8_ = true;
    }
    if (utf8_) (void)commands(ctx, {"*OPTS UTF8 ON"}, "ftp: OPTS");
    return {};
  }

  Result<std::vector<ftpListing>> List(const base::Context& ctx, std::string_view path) override {
    ZAR_CHECK(noLineBreak(path));
    const std::string cmd = mlst_ ? "MLSD" : "LIST";
    const std::string what = "ftp: " + cmd + " " + std::string(path);
    const std::string url = path.empty() || path == "." ? base_ : base_ + net::PathEscape(path) + "/";
    net::TransferRequest req{.URL = url, .MaxBody = size_t{1} << 30, .ListCommand = cmd};
    auto r = transfer(ctx, req, nullptr);
    if (!r) return Fail(failure(r.error(), c_->LastReplies(), what));
    // A 4xx to the listing is taken by the transfer layer for an empty folder; it is not.
    const std::string line = lastReply(r->Replies);
    if (replyCode(line) >= 400) return Fail(Error::Of(ftpRefusal{.Code = replyCode(line), .What = what, .Reply = line}));
    std::vector<ftpListing> entries = mlst_ ? parseMLSD(r->Body) : parseLIST(r->Body);
    // An object under a name this transport cannot fetch (put there by another client)
    // is left out, so the rest of the binding still comes.
    std::erase_if(entries, [](const ftpListing& e) { return !carriable(e.Name); });
    return entries;
  }

  Status MakeDir(const base::Context& ctx, std::string_view path) override {
    ZAR_CHECK(noLineBreak(path));
    auto r = commands(ctx, {"MKD " + std::string(path)}, "ftp: MKD " + std::string(path));
    if (!r) return Fail(r.error());
    const std::string line = lastReply(*r);
    if (replyCode(line) != 257) return Fail("ftp: MKD " + std::string(path) + ": " + line);
    return {};
  }

  Status Quit() override {
    c_.reset();  // the session says QUIT as it closes its connection
    return {};
  }

  Status Retr(const base::Context& ctx, std::string_view path, Sink& sink) override {
    ZAR_CHECK(carriablePath(path));
    ZAR_CHECK(open());
    sinkOf s(sink);
    // No SIZE before the RETR: a round trip per file for a number the transfer does not
    // need, since a transfer is whole only when the server's closing reply says so.
    auto r = transfer(ctx, net::TransferRequest{.URL = base_ + net::PathEscape(path), .Sink = &s, .WithoutSize = true},
                      nullptr);
    if (!r) return Fail(failure(r.error(), c_->LastReplies(), "ftp: RETR " + std::string(path)));
    return {};
  }

  Status Stor(const base::Context& ctx, std::string_view path, Reader& reader) override {
    // Refused before it is sent, naming the file: a binding must never hold an object
    // its own pull cannot fetch.
    ZAR_CHECK(carriablePath(path));
    ZAR_CHECK(open());
    // The bytes go to a temporary file beside the target, renamed over it only once the
    // server has confirmed the whole transfer: a cut upload never stands as the file.
    const std::string p(path);
    const size_t slash = p.rfind('/');
    const std::string tmp = (slash == std::string::npos ? "" : p.substr(0, slash + 1)) + ZAR_TRY(syncTempName());
    readerBody body(reader);
    // The rename rides on the transfer's request, sent only after its closing reply.
    auto r = transfer(ctx,
                      net::TransferRequest{.URL = base_ + net::PathEscape(tmp),
                                           .Body = &body,
                                           .BodySize = -1,
                                           .PostCommands = {"RNFR " + tmp, "RNTO " + p}},
                      &reader);
    if (r) return {};
    if (!transferDone(c_->LastReplies())) {
      Error err = failure(r.error(), c_->LastReplies(), "ftp: STOR " + p);
      removeTemp(tmp);
      return Fail(err);
    }
    // Stored whole, but the rename was refused: a server that will not rename over an
    // existing file gets it deleted first.
    (void)commands(ctx, {"DELE " + p}, "ftp: DELE " + p);
    auto moved = commands(ctx, {"RNFR " + tmp, "RNTO " + p}, "ftp: RNTO " + p);
    if (!moved) {
      removeTemp(tmp);
      return Fail(moved.error());
    }
    return {};
  }

 private:
  Status open() const {
    if (!c_) return Fail("ftp: connection closed");
    return {};
  }

  // One request that opens a data connection. A server that requires each data
  // connection to resume the control connection's TLS session refuses it with 522 once
  // the client holds no unused TLS 1.3 ticket (an upload's data connection never reads
  // the tickets it is sent): such a refusal, which comes before any byte moved, gets one
  // more try over a fresh control connection.
  Result<net::TransferResponse> transfer(const base::Context& ctx, net::TransferRequest req, Reader* body) {
    auto r = c_->Do(ctx, req);
    if (r || replyCode(lastReply(c_->LastReplies())) != 522) return r;
    if (body != nullptr && !body->Rewind()) return r;
    req.FreshConnection = true;
    return c_->Do(ctx, req);
  }

  Result<std::vector<std::string>> commands(const base::Context& ctx, std::vector<std::string> cmds,
                                            const std::string& what) {
    ZAR_CHECK(open());
    auto r = c_->Do(ctx, net::TransferRequest{.URL = base_, .Commands = std::move(cmds), .CommandsOnly = true});
    if (!r) return Fail(failure(r.error(), c_->LastReplies(), what));
    return std::move(r->Replies);
  }

  // Its own failure changes nothing: the temporary name is never listed.
  void removeTemp(const std::string& tmp) {
    if (c_) (void)commands(base::Context(), {"DELE " + tmp}, "ftp: DELE " + tmp);
  }

  std::unique_ptr<net::TransferSession> c_;
  std::string base_;  // "ftp://host:port/"
  bool mlst_ = false;
  bool utf8_ = false;
};

}  // namespace

Result<std::unique_ptr<ftpClient>> dialLiveFTP(const FTPEndpoint& endpoint, const std::string& username,
                                               const std::string& password) {
  net::SessionOptions opts;
  opts.Username = username;
  opts.Password = password;
  opts.RequireTLS = endpoint.TLS;
  opts.Limits.Handshake = std::chrono::seconds(30);
  // A transfer of any size takes what it takes; one that stalls ends through the stall
  // limit. The wait for an answer header is an HTTP notion: FTP replies do not count.
  opts.Limits.Headers = std::chrono::milliseconds(0);
  opts.Limits.Stall = std::chrono::seconds(60);
  std::unique_ptr<net::TransferSession> session = ZAR_TRY(net::TransferSession::Open(opts));
  auto c = std::make_unique<liveFTP>(std::move(session), "ftp://" + endpoint.HostPort + "/");
  ZAR_CHECK(c->Start(base::Context()));
  return std::unique_ptr<ftpClient>(std::move(c));
}

}  // namespace zar::remotes
