#include "hub/sign.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <memory>

#include "base/ed25519.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "hub/store.h"
#include "hub/write_lease.h"

namespace zar::hub {

namespace sql = base::sqlite;

namespace {

constexpr std::string_view kProtocol = "zar.multiplayer.hub/v1";
constexpr std::string_view kAuth = "X-Zar-Hub-Auth";
constexpr std::string_view kAudience = "X-Zar-Hub-Audience";
constexpr std::string_view kTimestamp = "X-Zar-Hub-Timestamp";
constexpr std::string_view kNonce = "X-Zar-Hub-Nonce";
constexpr std::string_view kPerson = "X-Zar-Multiplayer-Person";
constexpr std::string_view kDevice = "X-Zar-Multiplayer-Device";
constexpr std::string_view kRoom = "X-Zar-Multiplayer-Room";
constexpr std::string_view kProtocolHeader = "X-Zar-Multiplayer-Protocol";
constexpr std::string_view kPersonSig = "X-Zar-Hub-Person-Signature";
constexpr std::string_view kDeviceSig = "X-Zar-Hub-Device-Signature";
constexpr std::string_view kContentType = "Content-Type";
constexpr std::string_view kContentRange = "Content-Range";

// A signed header repeated could be read one way by the gate and another by a handler.
constexpr std::array<std::string_view, 12> kSingleHeaders = {kAuth,      kAudience,  kTimestamp,   kNonce,
                                                             kPerson,    kDevice,    kRoom,        kProtocolHeader,
                                                             kPersonSig, kDeviceSig, kContentType, kContentRange};

// How far a request's clock may be from the hub's, either way, and so how long its
// nonce must be remembered.
constexpr int64_t kWindowSeconds = 300;
// The largest body a signed request may carry; larger blobs travel in chunks.
constexpr size_t kMaxBody = 16 * 1024 * 1024;
constexpr size_t kMaxField = 8192;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The whole body, reading at most one byte past the limit so an oversized body is
// known without being held.
Result<std::string> readBody(const Request& req) {
  std::string body;
  if (!req.Body) return body;
  constexpr size_t kChunk = 64 * 1024;
  while (body.size() <= kMaxBody) {
    size_t want = std::min(kChunk, kMaxBody + 1 - body.size());
    size_t at = body.size();
    body.resize(at + want);
    size_t n = ZAR_TRY(req.Body(body.data() + at, want));
    body.resize(at + n);
    if (n == 0) break;
  }
  return body;
}

}  // namespace

std::string Request::Target() const {
  std::string target = RawPath.empty() ? std::string("/") : RawPath;
  if (!RawQuery.empty()) target += "?" + RawQuery;
  return target;
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (base::EqualFoldAscii(k, name)) return v;
  }
  return {};
}

size_t Request::HeaderCount(std::string_view name) const {
  return std::count_if(Headers.begin(), Headers.end(),
                       [&](const auto& h) { return base::EqualFoldAscii(h.first, name); });
}

void Request::SetHeader(std::string_view name, std::string_view value) {
  std::erase_if(Headers, [&](const auto& h) { return base::EqualFoldAscii(h.first, name); });
  Headers.emplace_back(std::string(name), std::string(value));
}

Result<std::string> RequestMessage(const Request& req, std::string_view body) {
  const std::string target = req.Target();
  const std::string digest = base::Sha256Hex(body);
  const std::array<std::string_view, 13> fields = {HubAuthScheme,
                                                   req.Header(kAudience),
                                                   req.Method,
                                                   target,
                                                   req.Header(kProtocolHeader),
                                                   req.Header(kPerson),
                                                   req.Header(kDevice),
                                                   req.Header(kRoom),
                                                   req.Header(kTimestamp),
                                                   req.Header(kNonce),
                                                   req.Header(kContentType),
                                                   req.Header(kContentRange),
                                                   digest};
  size_t size = 0;
  for (std::string_view f : fields) {
    // A line break inside a field would let two different requests share one message.
    if (f.size() > kMaxField || f.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return Fail("invalid signed request field");
    }
    size += f.size() + 1;
  }
  std::string msg;
  msg.reserve(size);
  for (std::string_view f : fields) {
    msg += f;
    msg += '\n';
  }
  return msg;
}

Status SignRequest(Request& req, std::string_view body, std::string_view audience, std::string_view person_key,
                   std::string_view device_key) {
  if (person_key.size() != 64 || device_key.size() != 64) return Fail("identity private keys are required");
  std::string nonce = ZAR_TRY(base::RandomBytes(32));
  req.SetHeader(kProtocolHeader, kProtocol);
  req.SetHeader(kAuth, HubAuthScheme);
  req.SetHeader(kAudience, audience);
  req.SetHeader(kTimestamp, std::to_string(unixNow()));
  req.SetHeader(kNonce, base::HexEncode(nonce));
  req.SetHeader(kPerson, base::HexEncode(person_key.substr(32)));
  req.SetHeader(kDevice, base::HexEncode(device_key.substr(32)));
  std::string msg = ZAR_TRY(RequestMessage(req, body));
  std::string person_sig = ZAR_TRY(base::SignEd25519(person_key, msg));
  std::string device_sig = ZAR_TRY(base::SignEd25519(device_key, msg));
  req.SetHeader(kPersonSig, base::HexEncode(person_sig));
  req.SetHeader(kDeviceSig, base::HexEncode(device_sig));
  return {};
}

Result<std::string> authHex(std::string_view text, size_t n) {
  if (text.size() != 2 * n ||
      !std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return Fail("invalid authentication encoding");
  }
  return base::HexDecode(text);
}

Result<Credentials> CredentialsFromRequest(const Request& req) {
  if (!req.verified_) return Fail("verified identity required");
  return *req.verified_;
}

Result<std::string> RoomFromRequest(const Request& req) {
  std::string room(base::TrimUnicodeSpace(req.Header(kRoom)));
  if (room.empty()) return Fail("room header required");
  return room;
}

Credentials credentialsFromChangeset(const Changeset& cs) {
  return {std::string(base::TrimUnicodeSpace(cs.AuthorPerson)), std::string(base::TrimUnicodeSpace(cs.AuthorDevice))};
}

std::string authErrorMessage(const Error& err) {
  for (const Sentinel* s : {&ErrNotMember, &ErrInsufficientRole, &ErrInvitationNotFound, &ErrInvitationExpired,
                            &ErrInvitationRevoked, &ErrCannotRevokeOwner, &ErrRoomClosed}) {
    if (err.Is(*s)) return s->Text();
  }
  return err.Message();
}

Result<std::string> Store::HubAudience() {
  auto conn = ZAR_TRY(db_->Read());
  auto st = ZAR_TRY(conn->Prepare("SELECT value FROM hub_config WHERE key = 'auth_audience'"));
  if (!ZAR_TRY(st.Step())) return Fail(ErrNoRows);
  return st.Text(0);
}

Result<Request> Store::VerifyRequest(Request req) {
  PendingCommit nonce;
  auto verified = ZAR_TRY(VerifyRequest(std::move(req), nonce));
  ZAR_CHECK(nonce.Wait());
  return verified;
}

Result<Request> Store::VerifyRequest(Request req, PendingCommit& nonce) {
  if (req.Header(kAuth) != HubAuthScheme) {
    return Fail("signed requests are required; upgrade ZAR and the Hub together");
  }
  for (std::string_view name : kSingleHeaders) {
    if (req.HeaderCount(name) > 1) return Fail("duplicate authentication header");
  }
  const std::string audience = ZAR_TRY(HubAudience());
  if (req.Header(kAudience) != audience) return Fail("Hub identity changed; reconnect to the selected Hub");

  const int64_t now = now_();
  const auto ts = base::ParseInt64(req.Header(kTimestamp));
  if (!ts || *ts < now - kWindowSeconds || *ts > now + kWindowSeconds) {
    return Fail("request expired; check the client and Hub clocks");
  }

  (void)ZAR_TRY(authHex(req.Header(kNonce), 32));
  const std::string person = ZAR_TRY(authHex(req.Header(kPerson), 32));
  const std::string device = ZAR_TRY(authHex(req.Header(kDevice), 32));
  const std::string person_sig = ZAR_TRY(authHex(req.Header(kPersonSig), 64));
  const std::string device_sig = ZAR_TRY(authHex(req.Header(kDeviceSig), 64));

  auto body = std::make_shared<const std::string>(ZAR_TRY(readBody(req)));
  req.Body = nullptr;
  if (body->size() > kMaxBody) return Fail("request body exceeds 16 MiB");

  const std::string msg = ZAR_TRY(RequestMessage(req, *body));
  if (!ZAR_TRY(base::VerifyEd25519(person, msg, person_sig)) ||
      !ZAR_TRY(base::VerifyEd25519(device, msg, device_sig))) {
    return Fail("invalid request signature");
  }

  // Only a request both keys signed reaches the table, so unsigned noise cannot fill it;
  // the primary key makes the insert the one place a replay is decided.
  // The clean-up and the insert share one transaction, and so do the nonces of requests
  // signed at the same time.
  bool fresh = false;
  ZAR_CHECK(writeGroupedUnflushed([&](sql::Conn& conn) -> Status {
    ZAR_CHECK(conn.Run("DELETE FROM auth_nonces WHERE expires < ?", now));
    ZAR_CHECK(conn.Run("INSERT OR IGNORE INTO auth_nonces(person, device, nonce, expires) VALUES(?, ?, ?, ?)",
                       req.Header(kPerson), req.Header(kDevice), req.Header(kNonce), *ts + kWindowSeconds));
    fresh = conn.Changes() == 1;
    return {};
  }, nonce));
  if (!fresh) return Fail("request replay rejected");

  if (!body->empty()) {
    req.Body = [body, at = size_t{0}](char* buf, size_t n) mutable -> Result<size_t> {
      size_t k = std::min(n, body->size() - at);
      std::copy_n(body->data() + at, k, buf);
      at += k;
      return k;
    };
  }
  req.verified_ = Credentials{std::string(req.Header(kPerson)), std::string(req.Header(kDevice))};
  return req;
}

Result<Role> Store::memberRole(const base::Context& ctx, std::string_view room_id, std::string_view person_key,
                               std::string_view device_key) {
  // A database failure must not read as some role, so every failure is no membership.
  auto role = [&]() -> Result<Role> {
    ZAR_CHECK(ctx.Err());
    auto conn = ZAR_TRY(db_->Read());
    auto st =
        ZAR_TRY(conn->Prepare("SELECT role FROM members WHERE room_id = ? AND person_key = ? AND device_key = ?"));
    ZAR_CHECK(st.BindAll(room_id, person_key, device_key));
    if (!ZAR_TRY(st.Step())) return Fail(ErrNotMember);
    return Role{st.Text(0)};
  }();
  if (!role) return Fail(ErrNotMember);
  return role;
}

Status Store::AuthorizeRead(const base::Context& ctx, std::string_view room_id, std::string_view person_key,
                            std::string_view device_key) {
  Role role = ZAR_TRY(memberRole(ctx, room_id, person_key, device_key));
  if (!role.valid()) return Fail(ErrNotMember);
  return {};
}

Status Store::AuthorizeWrite(const base::Context& ctx, std::string_view room_id, std::string_view person_key,
                             std::string_view device_key) {
  Role role = ZAR_TRY(memberRole(ctx, room_id, person_key, device_key));
  if (!role.allowsWrite()) return Fail(ErrInsufficientRole);
  return requireRoomOpen(ctx, room_id);
}

Status Store::AuthorizeOwner(const base::Context& ctx, std::string_view room_id, std::string_view person_key,
                             std::string_view device_key) {
  Role role = ZAR_TRY(memberRole(ctx, room_id, person_key, device_key));
  if (role != RoleOwner) return Fail(ErrInsufficientRole);
  return {};
}

}  // namespace zar::hub
