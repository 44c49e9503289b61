#include "hub/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "base/unicode.h"
#include "hub/roompaths.h"
#include "net/router.h"

namespace zar::hub {

namespace {

constexpr std::string_view kStatusPath = "/hub/v1/status";
constexpr std::string_view kCapabilitiesPath = "/hub/v1/capabilities";
constexpr std::string_view kRoomsPrefix = "/hub/v1/rooms/";
constexpr std::string_view kInvitesPrefix = "/hub/v1/invites/";
constexpr std::string_view kBlobsPrefix = "/hub/v1/blobs/";
constexpr std::chrono::milliseconds kPresenceLease{60000};
// The largest range a download may ask for, so one request never holds a worker for a
// whole large blob.
constexpr int64_t kMaxBlobRange = 2 * 1024 * 1024;

// Where the gate leaves the verified request for the route.
inline const base::ContextKey kVerifiedKey{"hub.verified"};

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Go's strconv.ParseInt in base 10: an optional sign, digits only.
std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

hub::Request signedView(net::Request& r) {
  hub::Request req;
  req.Method = r.Method;
  req.RawPath = r.RawPath;
  req.RawQuery = r.RawQuery;
  req.Headers = r.Headers.Fields();
  req.Body = [&r](char* buf, size_t n) { return r.Read(buf, n); };
  return req;
}

bool sameIdentity(const Member& m, const Credentials& who) {
  return m.PersonKey == who.PersonKey && m.DeviceKey == who.DeviceKey;
}

}  // namespace

struct Server::call {
  net::ResponseWriter& w;
  net::Request& r;
  // The request as the gate verified it, with its body in memory; null on the open paths.
  std::shared_ptr<hub::Request> signed_req;

  const base::Context& ctx() const { return r.Context(); }

  // The verified body (at most 16 MiB, checked by the gate).
  std::string body() const {
    std::string out;
    if (!signed_req || !signed_req->Body) return out;
    char buf[64 * 1024];
    for (;;) {
      auto n = signed_req->Body(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }

  // The body as one JSON value into out; a blank body is refused unless allow_empty.
  // False once the 400 is answered.
  template <class T>
  bool decode(T& out, bool allow_empty) {
    const std::string text = body();
    if (text.empty() && allow_empty) return true;
    if (text.empty() || !json::Decode(text, out)) {
      writeError(w, 400, "invalid JSON body");
      return false;
    }
    return true;
  }
};

std::optional<int64_t> leadingInt(std::string_view s) {
  size_t n = 0;
  if (n < s.size() && (s[n] == '+' || s[n] == '-')) ++n;
  size_t digits = n;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == digits) return std::nullopt;
  return parseInt(s.substr(0, n));
}

const std::vector<std::string>& HubFeatures() {
  static const std::vector<std::string> features = {
      "rooms",    "blobs",   "changesets",  "invites", "member-roles", "room-close", "http-polling", "room-events",
      "presence", "livedoc", "maintenance", "audit",   "snapshots",    "gc",         "quota"};
  return features;
}

Server::Server(std::shared_ptr<Store> store)
    : store_(std::move(store)), presence_(NewPresenceRegistry(kPresenceLease)) {}

std::shared_ptr<Server> NewServer(std::shared_ptr<Store> store) { return std::make_shared<Server>(std::move(store)); }

bool checkProtocol(const net::Request& r) {
  const std::string value = r.Headers.Get(ProtocolHeader);
  std::string_view v = base::TrimUnicodeSpace(value);
  return v.empty() || v == HubProtocol;
}

void writeError(net::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, ErrorBody{std::string(message)});
}

void writeAuthOrBadRequest(net::ResponseWriter& w, const Error& err) {
  if (err.Is(ErrRoomClosed)) return writeError(w, 409, ErrRoomClosed.Text());
  if (err.Is(ErrNotMember)) return writeError(w, 403, ErrNotMember.Text());
  if (err.Is(ErrInsufficientRole)) return writeError(w, 403, ErrInsufficientRole.Text());
  if (err.Is(ErrCannotRevokeOwner)) return writeError(w, 400, ErrCannotRevokeOwner.Text());
  writeError(w, 400, err.Message());
}

void writeBlobPutError(net::ResponseWriter& w, const Error& err) {
  if (err.Is(ErrQuotaExceeded)) return writeError(w, 507, err.Message());
  writeError(w, 500, err.Message());
}

namespace {

// The answer of a verified request, held back until its nonce is on the disk: the
// handler runs while the nonce is flushed, and nothing of its answer (nor an upgrade
// of the connection) goes out before. A failed flush answers 401 with its text instead,
// as a nonce that could not be stored always has.
class NonceHeldWriter : public net::ResponseWriter {
 public:
  NonceHeldWriter(net::ResponseWriter& inner, Store::PendingCommit nonce) : inner_(inner), nonce_(std::move(nonce)) {}

  net::Header& Headers() override { return inner_.Headers(); }
  void WriteHeader(int status) override {
    if (stored()) inner_.WriteHeader(status);
  }
  Status Write(std::string_view data) override {
    if (!stored()) return Fail(*failed_);
    return inner_.Write(data);
  }
  Status Flush() override {
    if (!stored()) return Fail(*failed_);
    return inner_.Flush();
  }
  bool CanFlush() const override { return inner_.CanFlush(); }
  Status SetWriteDeadline(std::optional<net::Clock::time_point> deadline) override {
    return inner_.SetWriteDeadline(deadline);
  }
  Status SetReadDeadline(std::optional<net::Clock::time_point> deadline) override {
    return inner_.SetReadDeadline(deadline);
  }
  net::ResponseWriter* Unwrap() override { return stored() ? &inner_ : nullptr; }

  // For a handler that wrote nothing: the empty answer waits as well.
  void Finish() { (void)stored(); }

 private:
  bool stored() {
    if (!waited_) {
      waited_ = true;
      if (auto st = nonce_.Wait(); !st) {
        failed_ = st.error();
        writeError(inner_, 401, failed_->Message());
      }
    }
    return !failed_;
  }

  net::ResponseWriter& inner_;
  Store::PendingCommit nonce_;
  bool waited_ = false;
  std::optional<Error> failed_;
};

}  // namespace

net::Handler Server::Handler() {
  auto mux = std::make_shared<net::Mux>();
  auto route = [this](void (Server::*fn)(call&)) {
    return [this, fn](net::ResponseWriter& w, net::Request& r) {
      const auto* verified = r.Context().Value<std::shared_ptr<hub::Request>>(kVerifiedKey);
      call c{w, r, verified ? *verified : nullptr};
      (this->*fn)(c);
    };
  };
  // The patterns are fixed and distinct: registration cannot fail.
  (void)mux->Handle(kStatusPath, route(&Server::handleStatus));
  (void)mux->Handle(kCapabilitiesPath, route(&Server::handleCapabilities));
  (void)mux->Handle("/hub/v1/rooms", route(&Server::handleRooms));
  (void)mux->Handle(kRoomsPrefix, route(&Server::handleRoomSub));
  (void)mux->Handle(kInvitesPrefix, route(&Server::handleInvites));
  (void)mux->Handle(kBlobsPrefix, route(&Server::handleBlobs));

  // Held by the handler when the server is shared (NewServer); a server made otherwise
  // must outlive its handler.
  return [keep = weak_from_this().lock(), this, mux](net::ResponseWriter& w, net::Request& r) {
    w.Headers().Set("Cache-Control", "no-store");
    if (!checkProtocol(r)) {
      return writeError(w, 400,
                        "unsupported protocol version: set X-Zar-Multiplayer-Protocol to zar.multiplayer.hub/v1");
    }
    if (r.Path != kStatusPath && r.Path != kCapabilitiesPath) {
      Store::PendingCommit nonce;
      auto verified = store_->VerifyRequest(signedView(r), nonce);
      if (!verified) return writeError(w, 401, verified.error().Message());
      auto held = std::make_shared<hub::Request>(std::move(*verified));
      r.SetContext(base::WithValue(r.Context(), kVerifiedKey, std::move(held)));
      NonceHeldWriter answer(w, std::move(nonce));
      mux->ServeHTTP(answer, r);
      answer.Finish();
      return;
    }
    mux->ServeHTTP(w, r);
  };
}

bool Server::requireIdentity(call& c, Credentials& out) {
  auto who = c.signed_req ? CredentialsFromRequest(*c.signed_req) : Result<Credentials>(Fail("no identity"));
  if (!who) {
    writeError(c.w, 403, ErrNotMember.Text());
    return false;
  }
  out = std::move(*who);
  return true;
}

bool Server::requireRoomRead(call& c, const std::string& room, Credentials& who) {
  if (!requireIdentity(c, who)) return false;
  if (auto st = store_->AuthorizeRead(c.ctx(), room, who.PersonKey, who.DeviceKey); !st) {
    writeAuthOrBadRequest(c.w, st.error());
    return false;
  }
  return true;
}

bool Server::requireBlobRead(call& c, std::string& room, Credentials& who) {
  auto r = c.signed_req ? RoomFromRequest(*c.signed_req) : Result<std::string>(Fail("room header required"));
  if (!r) {
    writeError(c.w, 400, r.error().Message());
    return false;
  }
  room = std::move(*r);
  return requireRoomRead(c, room, who);
}

bool Server::requireBlobWrite(call& c, std::string& room, Credentials& who) {
  auto r = c.signed_req ? RoomFromRequest(*c.signed_req) : Result<std::string>(Fail("room header required"));
  if (!r) {
    writeError(c.w, 400, r.error().Message());
    return false;
  }
  room = std::move(*r);
  if (!requireIdentity(c, who)) return false;
  if (auto st = store_->AuthorizeWrite(c.ctx(), room, who.PersonKey, who.DeviceKey); !st) {
    writeAuthOrBadRequest(c.w, st.error());
    return false;
  }
  return true;
}

void Server::handleStatus(call& c) {
  if (c.r.Method != "GET") return writeError(c.w, 405, "GET required");
  HubStatus st;
  st.State = "running";
  st.Protocol = std::string(HubProtocol);
  auto rooms = store_->RoomCount(c.ctx());
  if (!rooms) return writeError(c.w, 500, rooms.error().Message());
  auto bytes = store_->BlobBytesOnDisk();
  if (!bytes) return writeError(c.w, 500, bytes.error().Message());
  st.RoomCount = *rooms;
  st.BlobBytes = *bytes;
  writeJSON(c.w, 200, st);
}

void Server::handleCapabilities(call& c) {
  if (c.r.Method != "GET") return writeError(c.w, 405, "GET required");
  auto audience = store_->HubAudience();
  if (!audience) return writeError(c.w, 500, "cannot read Hub identity");
  writeJSON(c.w, 200, Capabilities{std::string(HubAuthScheme), *audience, std::string(HubProtocol), HubFeatures()});
}

bool Server::mayCreateRoom(call& c, std::string_view person) {
  auto creators = store_->RoomCreators();
  if (!creators) {
    writeError(c.w, 500, creators.error().Message());
    return false;
  }
  if (creators->empty() || std::find(creators->begin(), creators->end(), person) != creators->end()) return true;
  writeError(c.w, 403, "room creation is limited to keys listed by the Hub operator");
  return false;
}

void Server::handleRooms(call& c) {
  if (c.r.Method != "POST") return writeError(c.w, 405, "POST required");
  Credentials who;
  if (!requireIdentity(c, who)) return;
  if (!mayCreateRoom(c, who.PersonKey)) return;
  CreateRoomRequest req;
  if (!c.decode(req, true)) return;
  auto room = store_->CreateRoom(c.ctx(), req.Name, {Member{who.PersonKey, who.DeviceKey}});
  if (!room) return writeError(c.w, 500, room.error().Message());
  writeJSON(c.w, 201, CreateRoomResponse{*room});
}

void Server::handleRoomSub(call& c) {
  const auto parts = base::Split(trimSlashes(std::string_view(c.r.Path).substr(kRoomsPrefix.size())), "/");
  const std::string& room = parts[0];
  if (room.empty()) return writeError(c.w, 404, "room not found");
  const std::string& m = c.r.Method;
  Credentials who;
  if (parts.size() == 1) {
    if (m != "GET") return writeError(c.w, 404, "not found");
    if (!requireRoomRead(c, room, who)) return;
    auto info = store_->GetRoom(c.ctx(), room);
    if (!info) return writeError(c.w, 404, info.error().Message());
    return writeJSON(c.w, 200, *info);
  }
  if (parts.size() != 2) return writeError(c.w, 404, "not found");
  const std::string& sub = parts[1];
  if (sub == "join" && m == "POST") return handleJoin(c, room);
  if (sub == "changesets" && m == "POST") return handleChangeset(c, room);
  if (sub == "members") return handleMembers(c, room);
  if (sub == "invites") return handleInvitesOfRoom(c, room);
  if (sub == "revisions" && m == "GET") return handleRevisions(c, room);
  if (sub == "manifest" && m == "GET") {
    if (!requireRoomRead(c, room, who)) return;
    auto manifest = store_->GetManifest(c.ctx(), room);
    if (!manifest) return writeError(c.w, 404, manifest.error().Message());
    return writeJSON(c.w, 200, *manifest);
  }
  if (sub == "close" && m == "POST") {
    if (!requireRoomRead(c, room, who)) return;
    if (auto st = store_->CloseRoom(c.ctx(), room, who.PersonKey, who.DeviceKey); !st) {
      return writeAuthOrBadRequest(c.w, st.error());
    }
    c.w.WriteHeader(204);
    return;
  }
  if ((sub == "events" || sub == "presence") && m == "GET") {
    if (!requireRoomRead(c, room, who)) return;
    auto info = store_->GetRoom(c.ctx(), room);
    if (!info) return writeError(c.w, 404, info.error().Message());
    if (sub == "events") return handleRoomEvents(c, room);
    return writeJSON(c.w, 200, ListPresenceResponse{presence_->Snapshot(room)});
  }
  writeError(c.w, 404, "not found");
}

void Server::handleRoomEvents(call& c, const std::string& room) {
  Credentials who;
  if (!requireIdentity(c, who)) return;
  runRoomEvents(c.w, c.r, room, who);
}

void Server::handleJoin(call& c, const std::string& room) {
  JoinRoomRequest req;
  if (!c.decode(req, false)) return;
  Credentials who;
  if (!requireIdentity(c, who)) return;
  if (!sameIdentity(req.Member, who)) return writeError(c.w, 403, "member does not match signed identity");
  if (auto st = store_->JoinVerified(c.ctx(), room, who.PersonKey, who.DeviceKey); !st) {
    return writeAuthOrBadRequest(c.w, st.error());
  }
  c.w.WriteHeader(204);
}

void Server::handleChangeset(call& c, const std::string& room) {
  Changeset cs;
  if (!c.decode(cs, false)) return;
  Credentials who;
  if (!requireIdentity(c, who)) return;
  if (cs.AuthorPerson != who.PersonKey || cs.AuthorDevice != who.DeviceKey) {
    return writeError(c.w, 403, "author does not match signed identity");
  }
  if (auto st = store_->AuthorizeWrite(c.ctx(), room, who.PersonKey, who.DeviceKey); !st) {
    return writeAuthOrBadRequest(c.w, st.error());
  }
  // Every member would refuse to apply such a path: refused here, before a revision
  // number is taken, so no room ever holds it.
  if (auto st = ValidateChangesetPaths(cs.Operations); !st) return writeError(c.w, 400, st.error().Message());
  if (auto st = store_->CheckRoomReferences(c.ctx(), room, cs.Operations); !st) {
    return writeError(c.w, 403, st.error().Message());
  }
  cs.RoomID = room;
  auto res = store_->SubmitChangeset(c.ctx(), cs);
  if (!res) return writeAuthOrBadRequest(c.w, res.error());
  // Announced only once the store holds the revision, so a device told of it can read it.
  notify_.Publish(room, res->Revision);
  writeJSON(c.w, 201, *res);
}

void Server::handleMembers(call& c, const std::string& room) {
  const std::string& m = c.r.Method;
  if (m != "GET" && m != "PUT" && m != "DELETE") return writeError(c.w, 405, "GET, PUT, or DELETE required");
  Credentials who;
  if (!requireRoomRead(c, room, who)) return;
  if (m == "GET") {
    auto members = store_->ListMembers(c.ctx(), room);
    if (!members) return writeError(c.w, 404, members.error().Message());
    return writeJSON(c.w, 200, ListMembersResponse{std::move(*members)});
  }
  Status st;
  if (m == "PUT") {
    SetMemberRoleRequest req;
    if (!c.decode(req, false)) return;
    st = store_->SetMemberRole(c.ctx(), room, who.PersonKey, who.DeviceKey, req.PersonKey, req.Role.Value);
  } else {
    RevokeMemberRequest req;
    if (!c.decode(req, false)) return;
    st = store_->RevokeMember(c.ctx(), room, who.PersonKey, who.DeviceKey, req.PersonKey, req.DeviceKey);
  }
  if (!st) return writeAuthOrBadRequest(c.w, st.error());
  c.w.WriteHeader(204);
}

void Server::handleInvitesOfRoom(call& c, const std::string& room) {
  const std::string& m = c.r.Method;
  if (m != "GET" && m != "POST") return writeError(c.w, 405, "GET or POST required");
  Credentials who;
  if (!requireRoomRead(c, room, who)) return;
  if (m == "GET") {
    auto invites = store_->ListInvites(c.ctx(), room, who.PersonKey, who.DeviceKey);
    if (!invites) return writeAuthOrBadRequest(c.w, invites.error());
    return writeJSON(c.w, 200, ListInvitesResponse{std::move(*invites)});
  }
  CreateInviteRequest req;
  if (!c.decode(req, true)) return;
  auto invite = store_->CreateInvite(c.ctx(), room, who.PersonKey, who.DeviceKey, req.Role.Value, req.TTLSeconds);
  if (!invite) return writeAuthOrBadRequest(c.w, invite.error());
  writeJSON(c.w, 201, CreateInviteResponse{std::move(*invite)});
}

void Server::handleRevisions(call& c, const std::string& room) {
  Credentials who;
  if (!requireRoomRead(c, room, who)) return;
  int64_t after = 0;
  const std::string raw = c.r.Query().Get("after");
  std::string_view text = base::TrimUnicodeSpace(raw);
  if (!text.empty()) {
    auto n = leadingInt(text);
    if (!n) return writeError(c.w, 400, "invalid after revision");
    after = *n;
  }
  auto revisions = store_->ListRevisions(c.ctx(), room, after);
  if (!revisions) return writeError(c.w, 500, revisions.error().Message());
  writeJSON(c.w, 200, ListRevisionsResponse{std::move(*revisions)});
}

void Server::handleInvites(call& c) {
  const auto parts = base::Split(trimSlashes(std::string_view(c.r.Path).substr(kInvitesPrefix.size())), "/");
  const std::string& token = parts[0];
  if (token.empty()) return writeError(c.w, 404, "not found");
  if (parts.size() == 1 && c.r.Method == "DELETE") return handleRevokeInvite(c, token);
  if (parts.size() == 2 && parts[1] == "accept" && c.r.Method == "POST") return handleAcceptInvite(c, token);
  writeError(c.w, 404, "not found");
}

void Server::handleRevokeInvite(call& c, const std::string& token) {
  Credentials who;
  if (!requireIdentity(c, who)) return;
  auto st = store_->RevokeInvite(c.ctx(), token, who.PersonKey, who.DeviceKey);
  if (!st) {
    const Error& err = st.error();
    if (err.Is(ErrInvitationNotFound)) return writeError(c.w, 400, ErrInvitationNotFound.Text());
    if (err.Is(ErrNotMember) || err.Is(ErrInsufficientRole)) return writeAuthOrBadRequest(c.w, err);
    return writeError(c.w, 400, err.Message());
  }
  c.w.WriteHeader(204);
}

void Server::handleAcceptInvite(call& c, const std::string& token) {
  AcceptInviteRequest req;
  if (!c.decode(req, false)) return;
  Credentials who;
  if (!requireIdentity(c, who)) return;
  if (!sameIdentity(req.Member, who)) return writeError(c.w, 403, "member does not match signed identity");
  auto accepted = store_->AcceptInvite(c.ctx(), token, who.PersonKey, who.DeviceKey);
  if (!accepted) {
    const Error& err = accepted.error();
    for (const Sentinel* s : {&ErrInvitationNotFound, &ErrInvitationExpired, &ErrInvitationRevoked}) {
      if (err.Is(*s)) return writeError(c.w, 400, s->Text());
    }
    return writeError(c.w, 400, err.Message());
  }
  writeJSON(c.w, 200, AcceptInviteResponse{accepted->Room, accepted->Role});
}

void Server::handleBlobs(call& c) {
  const auto parts = base::Split(std::string_view(c.r.Path).substr(kBlobsPrefix.size()), "/");
  auto hash = validBlobHash(parts[0]);
  if (!hash) return writeError(c.w, 400, hash.error().Message());
  std::string room;
  Credentials who;
  if (!requireBlobRead(c, room, who)) return;
  const std::string& m = c.r.Method;
  if (parts.size() == 2 && parts[1] == "status" && m == "GET") {
    auto status = store_->RoomBlobStatus(c.ctx(), room, *hash);
    if (!status) return writeError(c.w, 400, status.error().Message());
    return writeJSON(c.w, 200, *status);
  }
  if (parts.size() != 1) return writeError(c.w, 404, "not found");
  if (m == "GET" || m == "HEAD") return handleBlobGet(c, room, *hash);
  if (m != "PUT") return writeError(c.w, 405, "GET, HEAD, or PUT required");
  if (!requireBlobWrite(c, room, who)) return;
  BodyReader body = c.signed_req->Body;
  if (!body) body = [](char*, size_t) -> Result<size_t> { return size_t{0}; };
  if (auto st = store_->PutRoomBlob(c.ctx(), room, *hash, body, c.r.Headers.Get("Content-Range")); !st) {
    return writeBlobPutError(c.w, st.error());
  }
  c.w.WriteHeader(204);
}

void Server::handleBlobGet(call& c, const std::string& room, const std::string& hash) {
  if (!store_->HasRoomBlob(c.ctx(), room, hash)) return writeError(c.w, 404, "blob not found");
  const std::string path = store_->blobPath(hash);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return writeError(c.w, 404, "blob not found");
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } hold{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return writeError(c.w, 500, "cannot read blob");
  const int64_t size = info.st_size;

  const net::QueryValues& q = c.r.Query();
  int64_t offset = 0;
  int64_t n = size;
  int status = 200;
  if (q.Has("offset") || q.Has("length")) {
    const auto offsets = q.GetAll("offset");
    const auto lengths = q.GetAll("length");
    std::optional<int64_t> off, len;
    if (offsets.size() == 1 && lengths.size() == 1) {
      off = parseInt(offsets[0]);
      len = parseInt(lengths[0]);
    }
    if (!off || !len || *off < 0 || *len < 1 || *len > kMaxBlobRange) {
      return writeError(c.w, 400, "invalid blob range");
    }
    if (*off >= size && !(*off == 0 && size == 0)) return writeError(c.w, 416, "blob range exceeds file size");
    offset = *off;
    n = std::min(*len, size - offset);
    if (size > 0) {
      status = 206;
      c.w.Headers().Set("Content-Range", Sprintf("bytes %d-%d/%d", offset, offset + n - 1, size));
    }
  }
  if (::lseek(fd, offset, SEEK_SET) < 0) return writeError(c.w, 500, "cannot seek blob");
  c.w.Headers().Set("Content-Type", "application/octet-stream");
  c.w.Headers().Set("Cache-Control", "no-store");
  c.w.Headers().Set("Content-Length", std::to_string(n));
  c.w.WriteHeader(status);
  if (c.r.Method == "HEAD") return;
  char buf[64 * 1024];
  while (n > 0) {
    ssize_t got = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(n, sizeof buf)));
    if (got < 0 && errno == EINTR) continue;
    // A short file now cuts the answer below its declared length; the client sees it.
    if (got <= 0) return;
    if (!c.w.Write(std::string_view(buf, static_cast<size_t>(got)))) return;
    n -= got;
  }
}

}  // namespace zar::hub
