// liveSFTP, the FTP adapter's connection over SFTP (version 3, the one OpenSSH and most
// servers speak), on a channel of a libssh session, and DialSFTP, which opens it. The
// file transfer protocol is spoken here rather than through libssh's own client so that
// uploads keep many write requests in flight (libssh's client waits for each), and so
// that an upload can be renamed over its target atomically.
#include "remotes/sftp/sftp.h"

#include <sys/stat.h>

#include <deque>
#include <map>
#include <set>

#include "base/strings.h"
#include "net/tcpdial.h"
#include "net/url.h"
#include "remotes/sftp/sshlib.h"
#include "remotes/transfer.h"

namespace zar::remotes {

std::function<Status()> testSFTPCloseFault;

namespace {

using Clock = std::chrono::steady_clock;

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

// Packet types, open flags, attribute flags and status codes of SFTP version 3.
enum : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kOpenDir = 11,
  kReadDir = 12,
  kRemove = 13,
  kMkdir = 14,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};
constexpr uint32_t kOpenRead = 0x01, kOpenWrite = 0x02, kOpenCreate = 0x08, kOpenExclusive = 0x20;
constexpr uint32_t kAttrSize = 0x01, kAttrUidGid = 0x02, kAttrPermissions = 0x04, kAttrTimes = 0x08,
                   kAttrExtended = 0x80000000;
constexpr uint32_t kOK = 0, kEOF = 1, kNoSuchFile = 2, kPermissionDenied = 3;

// Bytes per request when the server does not say what it accepts: what every server must.
constexpr uint32_t kDefaultChunk = 32768;
// The largest request sent even to a server that accepts more.
constexpr uint64_t kMaxChunk = uint64_t{1} << 20;
// Bytes kept in flight by a transfer; requests pipelined up to this.
constexpr uint64_t kInFlight = uint64_t{8} << 20;
constexpr size_t kMaxInFlightRequests = 64;
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
// A connection that moves no byte for this long is given up.
constexpr std::chrono::seconds kStall{60};

std::string statusText(uint32_t code) {
  switch (code) {
    case 1: return "end of file";
    case 2: return "no such file";
    case 3: return "permission denied";
    case 4: return "failure";
    case 5: return "bad message";
    case 6: return "no connection";
    case 7: return "connection lost";
    case 8: return "operation unsupported";
  }
  return "status " + std::to_string(code);
}

// A refusal from the server. A missing file or folder reads as the FTP adapter's 550
// refusal, which its listing tells from a folder that cannot be read.
Error refusal(const std::string& what, uint32_t code, const std::string& message) {
  const std::string reply = message.empty() ? statusText(code) : message;
  if (code == kNoSuchFile) return Error::Of(ftpRefusal{.Code = 550, .What = what, .Reply = reply});
  return Error(what + ": " + reply);
}

class writer {
 public:
  writer& u8(uint8_t v) {
    b_ += static_cast<char>(v);
    return *this;
  }
  writer& u32(uint32_t v) {
    for (int i = 3; i >= 0; --i) b_ += static_cast<char>((v >> (8 * i)) & 0xff);
    return *this;
  }
  writer& u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    return u32(static_cast<uint32_t>(v));
  }
  writer& str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    b_.append(s);
    return *this;
  }
  std::string& bytes() { return b_; }

 private:
  std::string b_;
};

class reader {
 public:
  explicit reader(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  uint8_t u8() {
    if (!need(1)) return 0;
    const uint8_t v = static_cast<uint8_t>(b_[0]);
    b_.remove_prefix(1);
    return v;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b_[static_cast<size_t>(i)]);
    b_.remove_prefix(4);
    return v;
  }
  uint64_t u64() {
    const uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  std::string_view str() {
    const uint32_t n = u32();
    if (!need(n)) return {};
    std::string_view s = b_.substr(0, n);
    b_.remove_prefix(n);
    return s;
  }
  bool empty() const { return b_.empty(); }

 private:
  bool need(size_t n) {
    if (ok_ && b_.size() >= n) return true;
    ok_ = false;
    return false;
  }
  std::string_view b_;
  bool ok_ = true;
};

struct fileAttrs {
  bool dir = false;
  int64_t size = 0;
  int64_t mtime = 0;  // Unix seconds; 0 when not given
};

fileAttrs readAttrs(reader& r) {
  fileAttrs a;
  const uint32_t flags = r.u32();
  if (flags & kAttrSize) a.size = static_cast<int64_t>(r.u64());
  if (flags & kAttrUidGid) {
    r.u32();
    r.u32();
  }
  if (flags & kAttrPermissions) a.dir = S_ISDIR(r.u32());
  if (flags & kAttrTimes) {
    r.u32();  // access time
    a.mtime = r.u32();
  }
  if (flags & kAttrExtended) {
    const uint32_t n = r.u32();
    for (uint32_t i = 0; i < n && r.ok(); ++i) {
      r.str();
      r.str();
    }
  }
  return a;
}

struct packet {
  uint8_t type = 0;
  uint32_t id = 0;
  std::string body;  // after the id
};

// One SFTP session on an open channel. Requests carry ids; answers are matched to them.
class sftpChannel {
 public:
  sftpChannel(const sshApi& api, ssh_session session, ssh_channel channel)
      : api_(api), session_(session), channel_(channel) {}
  ~sftpChannel() { closeChannel(); }

  // The version exchange and, where the server offers them, its limits and its rename
  // that replaces the target.
  Status Start(const base::Context& ctx) {
    writer w;
    w.u32(5).u8(kInit).u32(3);
    ZAR_CHECK(sendRaw(w.bytes()));
    packet p = ZAR_TRY(receive(ctx, /*with_id=*/false));
    if (p.type != kVersion) return Fail("sftp: the server did not answer the version exchange");
    reader r(p.body);
    r.u32();  // the version the server speaks; 3 is what this client knows
    std::map<std::string, std::string, std::less<>> ext;
    while (!r.empty() && r.ok()) {
      std::string name(r.str());
      std::string data(r.str());
      if (r.ok()) ext[name] = data;
    }
    posixRename_ = ext.contains("posix-rename@openssh.com");
    if (ext.contains("limits@openssh.com")) {
      writer q;
      q.str("limits@openssh.com");
      auto lim = call(ctx, kExtended, q.bytes());
      if (lim && lim->type == kExtendedReply) {
        reader l(lim->body);
        const uint64_t maxPacket = l.u64(), maxRead = l.u64(), maxWrite = l.u64();
        if (l.ok()) {
          // A write request carries its handle and offset besides the data.
          const uint64_t room = maxPacket > 1024 ? maxPacket - 1024 : 0;
          if (maxRead > 0) readChunk_ = static_cast<uint32_t>(std::min({maxRead, room, kMaxChunk}));
          if (maxWrite > 0) writeChunk_ = static_cast<uint32_t>(std::min({maxWrite, room, kMaxChunk}));
          if (readChunk_ == 0) readChunk_ = kDefaultChunk;
          if (writeChunk_ == 0) writeChunk_ = kDefaultChunk;
        }
      }
    }
    return {};
  }

  // Ends the session; an error when the channel could not be closed cleanly.
  Status Close() {
    if (channel_ == nullptr) return {};
    Status st;
    if (api_.channel_send_eof(channel_) != SSH_OK) st = Fail(sshError("sftp: close"));
    closeChannel();
    return st;
  }

  Result<std::vector<ftpListing>> List(const base::Context& ctx, const std::string& path) {
    const std::string what = "sftp: list " + path;
    const std::string handle = ZAR_TRY(openHandle(ctx, kOpenDir, writer().str(path).bytes(), what));
    std::vector<ftpListing> out;
    Status st;
    for (;;) {
      auto p = call(ctx, kReadDir, writer().str(handle).bytes());
      if (!p) {
        st = Fail(p.error());
        break;
      }
      if (p->type == kStatus) {
        reader r(p->body);
        const uint32_t code = r.u32();
        if (code != kEOF) st = Fail(refusal(what, code, std::string(r.str())));
        break;
      }
      if (p->type != kName) {
        st = Fail(what + ": unexpected answer");
        break;
      }
      reader r(p->body);
      const uint32_t n = r.u32();
      for (uint32_t i = 0; i < n && r.ok(); ++i) {
        std::string name(r.str());
        r.str();  // the long form, for people
        const fileAttrs a = readAttrs(r);
        if (!r.ok()) break;
        if (name.empty() || name == "." || name == "..") continue;
        out.push_back(ftpListing{.Name = std::move(name), .Dir = a.dir, .Size = a.dir ? 0 : a.size, .Modified = a.mtime});
      }
      if (!r.ok()) {
        st = Fail(what + ": malformed answer");
        break;
      }
    }
    (void)closeHandle(base::Context(), handle, what);
    if (!st) return Fail(st.error());
    return out;
  }

  Status Mkdir(const base::Context& ctx, const std::string& path) {
    writer w;
    w.str(path).u32(0);  // no attributes: the server's default mode
    return expectOK(ctx, kMkdir, w.bytes(), "sftp: mkdir " + path);
  }

  Result<fileAttrs> Stat(const base::Context& ctx, const std::string& path) {
    const std::string what = "sftp: stat " + path;
    packet p = ZAR_TRY(call(ctx, kStat, writer().str(path).bytes()));
    if (p.type == kStatus) return Fail(statusOf(p, what));
    if (p.type != kAttrs) return Fail(what + ": unexpected answer");
    reader r(p.body);
    fileAttrs a = readAttrs(r);
    if (!r.ok()) return Fail(what + ": malformed answer");
    return a;
  }

  Status Remove(const base::Context& ctx, const std::string& path) {
    return expectOK(ctx, kRemove, writer().str(path).bytes(), "sftp: remove " + path);
  }

  // Moves from onto to, replacing what is there: in one step where the server offers it,
  // else by removing the target first.
  Status RenameOver(const base::Context& ctx, const std::string& from, const std::string& to) {
    const std::string what = "sftp: rename " + from + " to " + to;
    if (posixRename_) {
      writer w;
      w.str("posix-rename@openssh.com").str(from).str(to);
      packet p = ZAR_TRY(call(ctx, kExtended, w.bytes()));
      if (p.type != kStatus) return Fail(what + ": unexpected answer");
      if (reader(p.body).u32() == kOK) return {};
      // A server may list the extension and still refuse it by its policy; the plain
      // rename may yet be allowed.
    }
    writer w;
    w.str(from).str(to);
    packet p = ZAR_TRY(call(ctx, kRename, w.bytes()));
    if (p.type != kStatus) return Fail(what + ": unexpected answer");
    const uint32_t code = reader(p.body).u32();
    if (code == kOK) return {};
    // Refused as such, the rename would be refused again: removing the target first
    // could only lose it. Any other failure is the target standing in the way.
    if (code == kPermissionDenied) return Fail(statusOf(p, what));
    (void)Remove(ctx, to);
    return expectOK(ctx, kRename, w.bytes(), what);
  }

  // Writes everything r yields as a new file at path, which must not exist; the file is
  // closed, and its close checked, before this answers.
  Status WriteNew(const base::Context& ctx, const std::string& path, Reader& r) {
    const std::string what = "sftp: write " + path;
    writer open;
    open.str(path).u32(kOpenWrite | kOpenCreate | kOpenExclusive).u32(kAttrPermissions).u32(0644);
    const std::string handle = ZAR_TRY(openHandle(ctx, kOpen, open.bytes(), what));
    Status st = writeAll(ctx, handle, r, what);
    // The handle is closed even for a run that was cancelled.
    Status closed = closeHandle(base::Context(), handle, what);
    if (!st) return st;
    return closed;
  }

  // Streams the file at path into sink.
  Status ReadInto(const base::Context& ctx, const std::string& path, Sink& sink) {
    const std::string what = "sftp: read " + path;
    writer open;
    open.str(path).u32(kOpenRead).u32(0);
    const std::string handle = ZAR_TRY(openHandle(ctx, kOpen, open.bytes(), what));
    Status st = readAll(ctx, handle, sink, what);
    closeUnawaited(handle);
    return st;
  }

 private:
  Error sshError(std::string_view what) const {
    return Error(std::string(what) + ": ssh: " + std::string(api_.get_error(session_)));
  }

  void closeChannel() {
    if (channel_ == nullptr) return;
    api_.channel_close(channel_);
    api_.channel_free(channel_);
    channel_ = nullptr;
  }

  Status sendRaw(std::string_view bytes) {
    if (channel_ == nullptr) return Fail("sftp: connection closed");
    while (!bytes.empty()) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(bytes.size(), uint32_t{1} << 30));
      const int w = api_.channel_write(channel_, bytes.data(), n);
      if (w < 0) return Fail(sshError("sftp: send"));
      bytes.remove_prefix(static_cast<size_t>(w));
    }
    return {};
  }

  Result<uint32_t> send(uint8_t type, std::string_view payload) {
    const uint32_t id = nextID_++;
    writer w;
    w.u32(static_cast<uint32_t>(payload.size() + 5)).u8(type).u32(id);
    w.bytes().append(payload);
    ZAR_CHECK(sendRaw(w.bytes()));
    return id;
  }

  // Reads until in_ holds at least n unread bytes.
  Status fill(const base::Context& ctx, size_t n) {
    Clock::time_point last = Clock::now();
    while (in_.size() - pos_ < n) {
      if (channel_ == nullptr) return Fail("sftp: connection closed");
      ZAR_CHECK(ctx.Err());
      if (pos_ > 0 && pos_ >= in_.size() / 2) {
        in_.erase(0, pos_);
        pos_ = 0;
      }
      char buf[65536];
      const int got = api_.channel_read_timeout(channel_, buf, sizeof buf, 0, 250);
      if (got > 0) {
        in_.append(buf, static_cast<size_t>(got));
        last = Clock::now();
        continue;
      }
      if (got < 0) return Fail(sshError("sftp: receive"));
      if (api_.channel_is_eof(channel_)) return Fail("sftp: the server closed the connection");
      if (Clock::now() - last > kStall) return Fail("sftp: the server sent nothing for 60 seconds");
    }
    return {};
  }

  Result<packet> receive(const base::Context& ctx, bool with_id = true) {
    ZAR_CHECK(fill(ctx, 4));
    reader head(std::string_view(in_).substr(pos_, 4));
    const uint32_t len = head.u32();
    if (len < (with_id ? 5u : 1u) || len > maxPacket()) {
      // Nothing after it can be framed again.
      closeChannel();
      return Fail("sftp: malformed packet from the server");
    }
    ZAR_CHECK(fill(ctx, 4 + size_t{len}));
    packet p;
    std::string_view body = std::string_view(in_).substr(pos_ + 4, len);
    pos_ += 4 + size_t{len};
    p.type = static_cast<uint8_t>(body[0]);
    body.remove_prefix(1);
    if (with_id) {
      reader r(body);
      p.id = r.u32();
      body.remove_prefix(4);
    }
    p.body.assign(body);
    return p;
  }

  size_t maxPacket() const { return size_t{std::max(readChunk_, writeChunk_)} + (size_t{256} << 10); }

  // The next answer that someone still waits for: those to the requests a failed
  // transfer left in flight are read and dropped, so the session stays in step.
  Result<packet> nextAnswer(const base::Context& ctx) {
    for (;;) {
      packet p = ZAR_TRY(receive(ctx));
      if (abandoned_.erase(p.id) == 0) return p;
    }
  }
  template <class Ids>
  void abandon(const Ids& ids) {
    for (const auto& id : ids) abandoned_.insert(idOf(id));
  }
  static uint32_t idOf(uint32_t id) { return id; }
  template <class V>
  static uint32_t idOf(const std::pair<const uint32_t, V>& entry) {
    return entry.first;
  }

  // One request and its answer, with nothing else in flight.
  Result<packet> call(const base::Context& ctx, uint8_t type, std::string_view payload) {
    const uint32_t id = ZAR_TRY(send(type, payload));
    auto p = nextAnswer(ctx);
    if (!p) {
      // Given up on (the caller's context ended, say): its answer is still to come.
      abandoned_.insert(id);
      return Fail(p.error());
    }
    if (p->id != id) return Fail("sftp: answer to another request");
    return p;
  }

  Error statusOf(const packet& p, const std::string& what) {
    reader r(p.body);
    const uint32_t code = r.u32();
    return refusal(what, code, std::string(r.str()));
  }

  Status expectOK(const base::Context& ctx, uint8_t type, std::string_view payload, const std::string& what) {
    packet p = ZAR_TRY(call(ctx, type, payload));
    if (p.type != kStatus) return Fail(what + ": unexpected answer");
    reader r(p.body);
    const uint32_t code = r.u32();
    if (code == kOK) return {};
    return Fail(refusal(what, code, std::string(r.str())));
  }

  Result<std::string> openHandle(const base::Context& ctx, uint8_t type, std::string_view payload,
                                 const std::string& what) {
    packet p = ZAR_TRY(call(ctx, type, payload));
    if (p.type == kStatus) return Fail(statusOf(p, what));
    reader r(p.body);
    std::string handle(r.str());
    if (p.type != kHandle || !r.ok()) return Fail(what + ": unexpected answer");
    return handle;
  }

  Status closeHandle(const base::Context& ctx, const std::string& handle, const std::string& what) {
    return expectOK(ctx, kClose, writer().str(handle).bytes(), what + ": close");
  }

  // Closes a handle whose close has nothing to report (a read's): its answer is dropped
  // whenever it comes, so the next request does not wait a round trip for it.
  void closeUnawaited(const std::string& handle) {
    if (auto id = send(kClose, writer().str(handle).bytes())) abandoned_.insert(*id);
  }

  size_t depth(uint32_t chunk) const {
    return std::clamp<size_t>(static_cast<size_t>(kInFlight / chunk), 4, kMaxInFlightRequests);
  }

  Status writeAll(const base::Context& ctx, const std::string& handle, Reader& r, const std::string& what) {
    std::set<uint32_t> pending;
    Status st = writePipelined(ctx, handle, r, what, pending);
    abandon(pending);
    return st;
  }

  Status writePipelined(const base::Context& ctx, const std::string& handle, Reader& r, const std::string& what,
                        std::set<uint32_t>& pending) {
    const uint32_t chunk = writeChunk_;
    uint64_t offset = 0;
    bool done = false;
    std::string data(chunk, '\0');
    while (!done || !pending.empty()) {
      while (!done && pending.size() < depth(chunk)) {
        size_t have = 0;
        while (have < chunk) {
          const size_t got = ZAR_TRY(r.Read(data.data() + have, chunk - have));
          if (got == 0) break;
          have += got;
        }
        if (have == 0) {
          done = true;
          break;
        }
        writer w;
        w.str(handle).u64(offset).str(std::string_view(data.data(), have));
        pending.insert(ZAR_TRY(send(kWrite, w.bytes())));
        offset += have;
        if (have < chunk) done = true;
      }
      if (pending.empty()) break;
      packet p = ZAR_TRY(nextAnswer(ctx));
      if (pending.erase(p.id) == 0) return Fail(what + ": answer to another request");
      if (p.type != kStatus) return Fail(what + ": unexpected answer");
      reader s(p.body);
      const uint32_t code = s.u32();
      if (code != kOK) return Fail(refusal(what, code, std::string(s.str())));
    }
    return {};
  }

  // Reads ahead in requests kept in flight and hands the bytes to sink in file order. A
  // short answer before the end gets the rest asked for again.
  struct span {
    uint64_t offset;
    uint32_t length;
  };

  Status readAll(const base::Context& ctx, const std::string& handle, Sink& sink, const std::string& what) {
    std::map<uint32_t, span> pending;
    Status st = readPipelined(ctx, handle, sink, what, pending);
    abandon(pending);
    return st;
  }

  Status readPipelined(const base::Context& ctx, const std::string& handle, Sink& sink, const std::string& what,
                       std::map<uint32_t, span>& pending) {
    const uint32_t chunk = readChunk_;
    std::map<uint64_t, std::string> ready;
    uint64_t next = 0, written = 0;
    bool eof = false;
    // One request at first, doubled with each full answer: a small file costs no
    // requests past its end, a large one soon has the whole window in flight.
    size_t window = 1;
    auto ask = [&](uint64_t offset, uint32_t length) -> Status {
      writer w;
      w.str(handle).u64(offset).u32(length);
      const uint32_t id = ZAR_TRY(send(kRead, w.bytes()));
      pending[id] = span{offset, length};
      return {};
    };
    for (;;) {
      while (!eof && pending.size() < window) {
        ZAR_CHECK(ask(next, chunk));
        next += chunk;
      }
      if (pending.empty()) break;
      packet p = ZAR_TRY(nextAnswer(ctx));
      auto it = pending.find(p.id);
      if (it == pending.end()) return Fail(what + ": answer to another request");
      const span asked = it->second;
      pending.erase(it);
      if (p.type == kStatus) {
        reader s(p.body);
        const uint32_t code = s.u32();
        if (code != kEOF) return Fail(refusal(what, code, std::string(s.str())));
        eof = true;
        continue;
      }
      if (p.type != kData) return Fail(what + ": unexpected answer");
      reader d(p.body);
      std::string_view bytes = d.str();
      if (!d.ok() || bytes.size() > asked.length) return Fail(what + ": malformed answer");
      if (bytes.empty()) {
        eof = true;
        continue;
      }
      if (bytes.size() < asked.length && !eof) {
        ZAR_CHECK(ask(asked.offset + bytes.size(), static_cast<uint32_t>(asked.length - bytes.size())));
      } else if (bytes.size() == asked.length) {
        window = std::min(window * 2, depth(chunk));
      }
      ready.emplace(asked.offset, std::string(bytes));
      while (!ready.empty() && ready.begin()->first == written) {
        ZAR_CHECK(sink.Write(ready.begin()->second));
        written += ready.begin()->second.size();
        ready.erase(ready.begin());
      }
    }
    // What came after a hole (a file that shrank while it was read) is not the file's.
    return {};
  }

  const sshApi& api_;
  ssh_session session_;
  ssh_channel channel_;
  std::string in_;
  size_t pos_ = 0;  // where the unread part of in_ starts
  uint32_t nextID_ = 1;
  uint32_t readChunk_ = kDefaultChunk;
  uint32_t writeChunk_ = kDefaultChunk;
  bool posixRename_ = false;
  std::set<uint32_t> abandoned_;  // requests whose answers nobody waits for any more
};

// An SSH session and the socket it runs on (libssh leaves a socket it was handed open),
// both closed when their owner goes away.
class sessionHold {
 public:
  sessionHold(const sshApi& api, ssh_session s) : api_(api), s_(s) {}
  ~sessionHold() { Close(); }
  ssh_session Get() const { return s_; }
  void Own(base::Fd fd) { fd_ = std::move(fd); }
  void Close() {
    if (s_ != nullptr) {
      api_.disconnect(s_);
      api_.free_session(s_);
      s_ = nullptr;
    }
    fd_.Reset();
  }

 private:
  const sshApi& api_;
  ssh_session s_;
  base::Fd fd_;
};

std::string parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

class liveSFTP final : public ftpClient {
 public:
  // Every path is read below root, the endpoint's own path ("" for the login folder).
  liveSFTP(std::unique_ptr<sftpChannel> sftp, std::unique_ptr<sessionHold> ssh, std::unique_ptr<sshAgentConn> agent,
           std::string root)
      : sftp_(std::move(sftp)), ssh_(std::move(ssh)), agent_(std::move(agent)), root_(std::move(root)) {}
  ~liveSFTP() override { (void)Quit(); }

  Result<std::vector<ftpListing>> List(const base::Context& ctx, std::string_view path) override {
    ZAR_CHECK(open());
    const std::string p = at(path == "." ? std::string_view() : path);
    return sftp_->List(ctx, p.empty() ? "." : p);
  }

  Status MakeDir(const base::Context& ctx, std::string_view raw) override {
    ZAR_CHECK(open());
    return makeDir(ctx, at(raw), 0);
  }

  Status Quit() override {
    if (!sftp_ && !ssh_ && !agent_) return {};
    Status st;
    if (testSFTPCloseFault) st = testSFTPCloseFault();
    if (sftp_) {
      Status closed = sftp_->Close();
      if (st && !closed) st = closed;
      sftp_.reset();
    }
    if (ssh_) ssh_.reset();
    if (agent_) {
      agent_->Close();
      agent_.reset();
    }
    return st;
  }

  Status Retr(const base::Context& ctx, std::string_view path, Sink& sink) override {
    ZAR_CHECK(open());
    return sftp_->ReadInto(ctx, at(path), sink);
  }

  // The bytes go to a temporary file beside the target, renamed over it once the server
  // has acknowledged every write and the close: a cut upload never stands as the file.
  Status Stor(const base::Context& ctx, std::string_view raw, Reader& reader) override {
    ZAR_CHECK(open());
    const std::string path = at(raw);
    const std::string dir = parent(path);
    const std::string tmp = (dir.empty() ? "" : dir + "/") + ZAR_TRY(syncTempName());
    if (Status st = sftp_->WriteNew(ctx, tmp, reader); !st) {
      (void)sftp_->Remove(base::Context(), tmp);
      return st;
    }
    if (Status st = sftp_->RenameOver(ctx, tmp, path); !st) {
      (void)sftp_->Remove(base::Context(), tmp);
      return st;
    }
    return {};
  }

 private:
  Status open() const {
    if (!sftp_) return Fail("sftp: connection closed");
    return {};
  }

  std::string at(std::string_view path) const {
    if (root_.empty()) return std::string(path);
    if (path.empty()) return root_;
    return root_ == "/" ? "/" + std::string(path) : root_ + "/" + std::string(path);
  }

  // Creates path and every missing folder above it; an existing folder is no error.
  Status makeDir(const base::Context& ctx, const std::string& path, int depth) {
    Status made = sftp_->Mkdir(ctx, path);
    if (made) return {};
    auto there = sftp_->Stat(ctx, path);
    if (there) {
      if (there->dir) return {};
      return made;
    }
    const std::string up = parent(path);
    if (up.empty() || depth > 256 || !there.error().As<ftpRefusal>()) return made;
    ZAR_CHECK(makeDir(ctx, up, depth + 1));
    return sftp_->Mkdir(ctx, path);
  }

  std::unique_ptr<sftpChannel> sftp_;
  std::unique_ptr<sessionHold> ssh_;
  std::unique_ptr<sshAgentConn> agent_;
  const std::string root_;
};

struct sftpAddress {
  std::string host;  // without brackets
  std::string port;
};

sftpAddress splitAddress(const std::string& address) {
  const size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, address.substr(colon + 1)};
}

}  // namespace

Result<std::string> ParseSFTPEndpoint(std::string_view endpoint) {
  std::string text(base::TrimSpace(endpoint));
  if (text.empty()) return Fail(ErrInvalidEndpoint);
  if (startsWithFold(text, "sftp://")) {
    text = "sftp://" + text.substr(7);
  } else if (startsWithFold(text, "ftp://") || startsWithFold(text, "ftps://")) {
    return Fail(ErrInvalidEndpoint);
  } else {
    text = "sftp://" + text;
  }
  return endpointHostPort(text, "22");
}

Result<std::string> SFTPEndpointPath(std::string_view endpoint) {
  std::string text(base::TrimSpace(endpoint));
  if (!startsWithFold(text, "sftp://")) return std::string();
  text = text.substr(7);
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return std::string();
  std::string path = text.substr(slash);
  if (path.find_first_of("?#") != std::string::npos) path = path.substr(0, path.find_first_of("?#"));
  path = net::PathUnescape(path).value_or(path);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return std::string();
  if (path.find('\0') != std::string::npos) return Fail(ErrInvalidEndpoint);
  return path;
}

Result<std::string> CanonicalSFTPEndpoint(std::string_view endpoint) {
  const std::string address = ZAR_TRY(ParseSFTPEndpoint(endpoint));
  const std::string path = ZAR_TRY(SFTPEndpointPath(endpoint));
  return "sftp://" + address + net::PathEscape(path);
}

Result<std::shared_ptr<SFTP>> DialSFTP(const Remote& remote, const config::SyncCredential& credential) {
  if (base::TrimSpace(credential.Username).empty()) return Fail(ErrCredentialsMissing);
  const std::string address = ZAR_TRY(ParseSFTPEndpoint(remote.Endpoint));
  SSHAuth auth = ZAR_TRY(SSHAuthMethods(credential));
  const sshHostKeys hosts = ZAR_TRY(sshKnownHosts());
  const sshApi& api = *ZAR_TRY(sshFunctions());
  const sftpAddress at = splitAddress(address);

  auto ssh = std::make_unique<sessionHold>(api, api.new_session());
  ssh_session s = ssh->Get();
  if (s == nullptr) return Fail("ssh: cannot create a session");
  const long timeout = 30;
  const int no = 0;
  const unsigned port = static_cast<unsigned>(std::stoul(at.port));
  if (api.options_set(s, SSH_OPTIONS_HOST, at.host.c_str()) != SSH_OK ||
      api.options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      api.options_set(s, SSH_OPTIONS_USER, credential.Username.c_str()) != SSH_OK ||
      api.options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
      // The user's ssh configuration is not this program's: nothing in it applies.
      api.options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      // AES-GCM first: processors with AES instructions move several times the bytes of
      // ChaCha20 per core, which bounds a large transfer. The rest are libssh's defaults.
      api.options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers) != SSH_OK ||
      api.options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers) != SSH_OK) {
    return Fail(Sprintf("ssh: %s", std::string(api.get_error(s))));
  }
  ZAR_CHECK(hosts.Configure(s));
  base::Fd fd = ZAR_TRY(net::DialTCP(base::Context(), at.host, at.port, std::chrono::seconds(timeout)));
  int raw = fd.Get();
  ssh->Own(std::move(fd));
  if (api.options_set(s, SSH_OPTIONS_FD, &raw) != SSH_OK) return Fail(Sprintf("ssh: %s", std::string(api.get_error(s))));
  if (api.connect(s) != SSH_OK) return Fail(Sprintf("ssh: %s", std::string(api.get_error(s))));
  ZAR_CHECK(hosts.Verify(s, address));
  ZAR_CHECK(signIn(s, credential.Username, auth.methods));

  ssh_channel ch = api.channel_new(s);
  if (ch == nullptr) return Fail(Sprintf("sftp: %s", std::string(api.get_error(s))));
  auto sftp = std::make_unique<sftpChannel>(api, s, ch);
  if (api.channel_open_session(ch) != SSH_OK || api.channel_request_subsystem(ch, "sftp") != SSH_OK) {
    return Fail(Sprintf("sftp: %s", std::string(api.get_error(s))));
  }
  ZAR_CHECK(sftp->Start(base::Context()));
  auto live = std::make_unique<liveSFTP>(std::move(sftp), std::move(ssh), std::move(auth.agent),
                                         ZAR_TRY(SFTPEndpointPath(remote.Endpoint)));
  return std::make_shared<SFTP>(std::make_shared<FTP>(std::move(live), slashTrim(remote.Bucket)));
}

}  // namespace zar::remotes
