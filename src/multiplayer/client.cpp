#include "multiplayer/client.h"

#include <arpa/inet.h>

#include <string>
#include <utility>

#include "base/strings.h"
#include "base/unicode.h"
#include "net/url.h"

namespace zar::multiplayer {
namespace {

const char* const kRedirectRefused = "multiplayer: Hub redirects are not allowed; use the final HTTPS address";

std::string roomPath(std::string_view room_id, std::string_view rest = {}) {
  return "/hub/v1/rooms/" + net::PathSegmentEscape(room_id) + std::string(rest);
}

bool isRedirect(int status, const net::Header& headers) {
  const bool redirecting = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirecting && !headers.Get("Location").empty();
}

bool isIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

template <class T>
Status decodeAnswer(const hubAnswer& a, T& out) {
  return json::Decode(a.body, out);
}

template <class T>
Result<std::string> encodeBody(const T& body) {
  return json::Encode(body);
}

// One signed exchange; a failure to have it is the hub being unreachable.
Result<hubAnswer> exchange(const base::Context& ctx, const Client& c, hubRequest& r) {
  auto answer = c.doRequest(ctx, r);
  if (!answer) return Fail(Errorf("multiplayer: hub unreachable at %s: %w", c.BaseURL, answer.error()));
  return answer;
}

// The shape every read operation shares: one request, the unreachable wrapper around
// a failed exchange, the expected status decoded, any other a hub error.
template <class T>
Result<T> readJSON(const base::Context& ctx, const Client& c, std::string_view room_id, const std::string& path) {
  hubRequest r = ZAR_TRY(c.newRequest("GET", path, room_id));
  auto answer = ZAR_TRY(exchange(ctx, c, r));
  if (answer.status != 200) return Fail(readHubError(answer.status, answer.body));
  T out{};
  ZAR_CHECK(decodeAnswer(answer, out));
  return out;
}

}  // namespace

std::string withoutHashPrefix(std::string_view hash) {
  if (hash.starts_with("sha256:")) hash.remove_prefix(7);
  return std::string(hash);
}

Client NewClient(std::string_view hub_url) {
  Client c;
  std::string base = trimmedText(hub_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  c.BaseURL = std::move(base);
  return c;
}

Client Client::ForRoom(std::string_view room_id, std::shared_ptr<const Identity> identity) const {
  Client copy = *this;
  copy.RoomID = trimmedText(room_id);
  if (identity) {
    copy.PersonKey = identity->PersonPublic;
    copy.DeviceKey = identity->DevicePublic;
    copy.identity_ = std::move(identity);
  }
  return copy;
}

Client Client::KeepingConnections() const {
  Client copy = *this;
  // Never through a proxy: the hub is reached directly, kept connections or not.
  copy.kept_ = std::make_shared<net::Client>(net::ClientOptions{.IdlePerOrigin = kHubConnectionsKept, .UseProxy = false});
  return copy;
}

Status secureHubURL(std::string_view url) {
  auto u = net::ParseURL(url);
  if (!u || u->Host.empty() || u->HasUser || !u->RawQuery.empty() || u->ForceQuery || u->HasFragment) {
    return Fail("multiplayer: invalid Hub URL");
  }
  if (u->Scheme == "https") return {};
  // A host name could be answered by anyone on the network; only a loopback address
  // keeps plain HTTP on this machine.
  const std::string host = u->Hostname();
  if (u->Scheme == "http" && isIP(host) && net::IsLoopbackIP(host)) return {};
  return Fail("multiplayer: use HTTPS for the Hub; HTTP is allowed only on a loopback IP address");
}

Error readHubError(int status, std::string_view body) {
  std::string message;
  if (auto v = json::Parse(body); v && v->IsObject()) {
    if (const json::Value* e = v->Get("error"); e && e->IsString()) message = trimmedText(e->AsString());
  }
  Error text = message.empty() ? Errorf("multiplayer: hub returned HTTP %d", status)
               : message.find("unsupported protocol") != std::string::npos
                   ? Errorf("multiplayer: hub rejected protocol version: %s; client uses %s", message, kHubProtocol)
                   : Errorf("multiplayer: hub error: %s", message);
  return Error::Of(hubRefusal{.Status = status, .Text = text.Message()});
}

void Client::applyAuth(hub::Request& req, std::string_view room_id) const {
  req.SetHeader(hub::ProtocolHeader, kHubProtocol);
  if (!PersonKey.empty() && !DeviceKey.empty()) {
    req.SetHeader("X-Zar-Multiplayer-Person", PersonKey);
    req.SetHeader("X-Zar-Multiplayer-Device", DeviceKey);
  }
  std::string room = trimmedText(room_id);
  if (room.empty()) room = RoomID;
  if (!room.empty()) req.SetHeader("X-Zar-Multiplayer-Room", room);
}

Result<hubRequest> Client::newRequest(std::string_view method, std::string_view path, std::string_view room_id) const {
  hubRequest r;
  r.url = BaseURL + std::string(path);
  auto u = net::ParseURL(r.url);
  if (!u) return Fail(u.error());
  r.req.Method = std::string(method);
  r.req.RawPath = u->RawPath;
  r.req.RawQuery = u->RawQuery;
  applyAuth(r.req, room_id);
  return r;
}

net::FetchOptions Client::fetchOptions(const hub::Request& req) const {
  net::FetchOptions opts;
  opts.Timeout = timeout_;
  opts.MaxBody = kMaxHubAnswer;
  for (const auto& [name, value] : req.Headers) opts.Headers.Add(name, value);
  return opts;
}

Result<hub::Capabilities> Client::GetCapabilities(const base::Context& ctx) const {
  ZAR_CHECK(secureHubURL(BaseURL));
  hubRequest r = ZAR_TRY(newRequest("GET", "/hub/v1/capabilities", {}));
  auto res = ZAR_TRY(kept_ ? kept_->Do(ctx, "GET", r.url, {}, fetchOptions(r.req))
                           : net::Do(ctx, "GET", r.url, {}, fetchOptions(r.req)));
  if (isRedirect(res.Status, res.Headers)) return Fail(kRedirectRefused);
  if (res.Status != 200) return Fail(readHubError(res.Status, res.Body));
  if (res.BodyExceeded) return Fail("multiplayer: hub answer exceeds 64 MiB");
  hub::Capabilities caps;
  ZAR_CHECK(json::Decode(res.Body, caps));
  if (caps.Protocol != kHubProtocol) return Fail(Errorf("multiplayer: unsupported Hub protocol %q", caps.Protocol));
  return caps;
}

Status Client::sign(const base::Context& ctx, hubRequest& r) const {
  ZAR_CHECK(secureHubURL(BaseURL));
  if (!identity_) return Fail("multiplayer: load an identity before connecting to the Hub");
  std::string audience;
  {
    // The first requests of a family wait here while one fetches the audience.
    std::lock_guard lock(auth_->mu);
    if (auth_->audience.empty()) {
      auto caps = ZAR_TRY(GetCapabilities(ctx));
      if (caps.Authentication != hub::HubAuthScheme || caps.Audience.empty()) {
        return Fail("multiplayer: upgrade the Hub to support signed requests");
      }
      auth_->audience = caps.Audience;
    }
    audience = auth_->audience;
  }
  const bool has_body = r.hasBody && !r.body.empty();
  if (has_body && r.body.size() > kMaxSignedBody) return Fail("multiplayer: request body exceeds 16 MiB");
  return hub::SignRequest(r.req, has_body ? std::string_view(r.body) : std::string_view(), audience,
                          identity_->personSeed, identity_->deviceSeed);
}

Result<hubAnswer> Client::doRequest(const base::Context& ctx, hubRequest& r) const {
  ZAR_CHECK(sign(ctx, r));
  auto res = ZAR_TRY(kept_ ? kept_->Do(ctx, r.req.Method, r.url, r.body, fetchOptions(r.req))
                           : net::Do(ctx, r.req.Method, r.url, r.body, fetchOptions(r.req)));
  if (isRedirect(res.Status, res.Headers)) return Fail(kRedirectRefused);
  if (res.BodyExceeded) return Fail("multiplayer: hub answer exceeds 64 MiB");
  return hubAnswer{res.Status, std::move(res.Headers), std::move(res.Body)};
}

Result<std::unique_ptr<net::OpenedResponse>> Client::openRequest(const base::Context& ctx, hubRequest& r) const {
  ZAR_CHECK(sign(ctx, r));
  auto res = ZAR_TRY(kept_ ? kept_->Open(ctx, r.req.Method, r.url, r.body, fetchOptions(r.req))
                           : net::Open(ctx, r.req.Method, r.url, r.body, fetchOptions(r.req)));
  if (isRedirect(res->Status, res->Headers)) return Fail(kRedirectRefused);
  return res;
}

Result<hubAnswer> Client::sendJSONText(const base::Context& ctx, std::string_view method, std::string_view room_id,
                                       std::string_view path, const std::optional<std::string>& body) const {
  hubRequest r = ZAR_TRY(newRequest(method, path, room_id));
  if (body) {
    r.body = *body;
    r.hasBody = true;
  }
  r.req.SetHeader("Content-Type", "application/json");
  auto answer = ZAR_TRY(exchange(ctx, *this, r));
  if (answer.status < 200 || answer.status > 299) return Fail(readHubError(answer.status, answer.body));
  return answer;
}

Status Client::deleteJSON(const base::Context& ctx, std::string_view path, std::string_view room_id,
                          const std::optional<std::string>& body) const {
  hubRequest r = ZAR_TRY(newRequest("DELETE", path, room_id));
  if (body) {
    r.body = *body;
    r.hasBody = true;
    r.req.SetHeader("Content-Type", "application/json");
  }
  auto answer = ZAR_TRY(exchange(ctx, *this, r));
  if (answer.status < 200 || answer.status > 299) return Fail(readHubError(answer.status, answer.body));
  return {};
}

Result<hub::Room> Client::CreateRoom(const base::Context& ctx, std::string_view name) const {
  hub::CreateRoomRequest req{std::string(name)};
  hub::CreateRoomResponse out;
  ZAR_CHECK(sendJSON(ctx, "POST", {}, "/hub/v1/rooms", ZAR_TRY(encodeBody(req)), &out));
  return out.Room;
}

Status Client::JoinRoom(const base::Context& ctx, std::string_view room_id,
                        std::shared_ptr<const Identity> identity) const {
  Client c = ForRoom(room_id, identity);
  if (!c.identity_) return Fail("multiplayer: load an identity before connecting to the Hub");
  hub::JoinRoomRequest req;
  req.Member = {c.identity_->PersonPublic, c.identity_->DevicePublic};
  return c.sendJSON(ctx, "POST", room_id, roomPath(room_id, "/join"), ZAR_TRY(encodeBody(req)));
}

Result<hub::Invitation> Client::CreateInvite(const base::Context& ctx, std::string_view room_id, std::string_view role,
                                             int64_t ttl_seconds) const {
  hub::CreateInviteRequest req{hub::Role{std::string(role)}, ttl_seconds};
  hub::CreateInviteResponse out;
  ZAR_CHECK(sendJSON(ctx, "POST", room_id, roomPath(room_id, "/invites"), ZAR_TRY(encodeBody(req)), &out));
  return out.Invite;
}

Result<hub::AcceptInviteResponse> Client::AcceptInvite(const base::Context& ctx, std::string_view token,
                                                       std::shared_ptr<const Identity> identity) const {
  Client c = ForRoom({}, identity);
  if (!c.identity_) return Fail("multiplayer: load an identity before connecting to the Hub");
  hub::AcceptInviteRequest req;
  req.Member = {c.identity_->PersonPublic, c.identity_->DevicePublic};
  hub::AcceptInviteResponse out;
  ZAR_CHECK(c.sendJSON(ctx, "POST", {}, "/hub/v1/invites/" + net::PathSegmentEscape(token) + "/accept",
                       ZAR_TRY(encodeBody(req)), &out));
  return out;
}

Result<std::vector<hub::Invitation>> Client::ListInvites(const base::Context& ctx, std::string_view room_id) const {
  auto out = ZAR_TRY(readJSON<hub::ListInvitesResponse>(ctx, *this, room_id, roomPath(room_id, "/invites")));
  return std::move(out.Invites);
}

Result<std::vector<hub::RoomMember>> Client::ListMembers(const base::Context& ctx, std::string_view room_id) const {
  auto out = ZAR_TRY(readJSON<hub::ListMembersResponse>(ctx, *this, room_id, roomPath(room_id, "/members")));
  return std::move(out.Members);
}

Result<std::vector<hub::PresenceParticipant>> Client::ListPresence(const base::Context& ctx,
                                                                    std::string_view room_id) const {
  auto out = ZAR_TRY(readJSON<hub::ListPresenceResponse>(ctx, *this, room_id, roomPath(room_id, "/presence")));
  return out.Participants ? std::move(*out.Participants) : std::vector<hub::PresenceParticipant>{};
}

Status Client::SetMemberRole(const base::Context& ctx, std::string_view room_id, std::string_view person_key,
                             std::string_view role) const {
  hub::SetMemberRoleRequest req{std::string(person_key), hub::Role{std::string(role)}};
  return sendJSON(ctx, "PUT", room_id, roomPath(room_id, "/members"), ZAR_TRY(encodeBody(req)));
}

Status Client::RevokeMember(const base::Context& ctx, std::string_view room_id, std::string_view person_key) const {
  hub::RevokeMemberRequest req{std::string(person_key), {}};
  return deleteJSON(ctx, roomPath(room_id, "/members"), room_id, ZAR_TRY(encodeBody(req)));
}

Status Client::CloseRoom(const base::Context& ctx, std::string_view room_id) const {
  return sendJSON(ctx, "POST", room_id, roomPath(room_id, "/close"), std::nullopt);
}

Status Client::RevokeInvite(const base::Context& ctx, std::string_view token) const {
  return deleteJSON(ctx, "/hub/v1/invites/" + net::PathSegmentEscape(token));
}

Result<bool> Client::BlobExists(const base::Context& ctx, std::string_view room_id, std::string_view hash) const {
  hubRequest r = ZAR_TRY(newRequest(
      "HEAD", "/hub/v1/blobs/" + net::PathSegmentEscape(withoutHashPrefix(base::TrimUnicodeSpace(hash))), room_id));
  auto answer = ZAR_TRY(exchange(ctx, *this, r));
  if (answer.status == 200) return true;
  if (answer.status == 404) return false;
  return Fail(readHubError(answer.status, answer.body));
}

Result<hub::BlobStatus> Client::blobUploadStatus(const base::Context& ctx, std::string_view room_id,
                                                 std::string_view hash) const {
  return readJSON<hub::BlobStatus>(ctx, *this, room_id,
                                   "/hub/v1/blobs/" + net::PathSegmentEscape(withoutHashPrefix(hash)) + "/status");
}

Status Client::putBlob(const base::Context& ctx, std::string_view room_id, std::string_view hash,
                       std::string_view range, std::string_view bytes) const {
  hubRequest r = ZAR_TRY(newRequest("PUT", "/hub/v1/blobs/" + net::PathSegmentEscape(withoutHashPrefix(hash)), room_id));
  r.req.SetHeader("Content-Type", "application/octet-stream");
  if (!range.empty()) r.req.SetHeader("Content-Range", range);
  r.body = std::string(bytes);
  r.hasBody = !bytes.empty();
  auto answer = ZAR_TRY(exchange(ctx, *this, r));
  if (answer.status != 204) return Fail(readHubError(answer.status, answer.body));
  return {};
}

Result<int64_t> Client::SubmitChangeset(const base::Context& ctx, std::string_view changeset_id,
                                        std::string_view room_id, int64_t base_revision,
                                        std::string_view author_person, std::string_view author_device,
                                        std::vector<hub::Operation> operations) const {
  hub::Changeset cs;
  cs.ID = std::string(changeset_id);
  cs.RoomID = std::string(room_id);
  cs.BaseRevision = base_revision;
  cs.AuthorPerson = std::string(author_person);
  cs.AuthorDevice = std::string(author_device);
  cs.Operations = std::move(operations);
  hub::SubmitChangesetResponse out;
  ZAR_CHECK(sendJSON(ctx, "POST", room_id, roomPath(room_id, "/changesets"), ZAR_TRY(encodeBody(cs)), &out));
  return out.Revision;
}

Result<hub::RoomInfo> Client::GetRoom(const base::Context& ctx, std::string_view room_id) const {
  return readJSON<hub::RoomInfo>(ctx, *this, room_id, roomPath(room_id));
}

Result<hub::Manifest> Client::GetManifest(const base::Context& ctx, std::string_view room_id) const {
  return readJSON<hub::Manifest>(ctx, *this, room_id, roomPath(room_id, "/manifest"));
}

Result<std::vector<hub::Revision>> Client::ListRevisions(const base::Context& ctx, std::string_view room_id,
                                                         int64_t after) const {
  auto out = ZAR_TRY(readJSON<hub::ListRevisionsResponse>(ctx, *this, room_id,
                                                          roomPath(room_id, "/revisions?after=" + std::to_string(after))));
  return std::move(out.Revisions);
}

Result<hub::Role> lookupMemberRole(const base::Context& ctx, const Client& client, std::string_view room_id,
                                   const Identity& identity) {
  auto members = ZAR_TRY(client.ListMembers(ctx, room_id));
  for (const hub::RoomMember& m : members) {
    if (m.PersonKey == identity.PersonPublic && m.DeviceKey == identity.DevicePublic) return m.Role;
  }
  return Fail(hub::ErrNotMember);
}

bool isNotMember(const Error& err) {
  return err.Is(hub::ErrNotMember) || err.Message().find("not a member") != std::string::npos;
}

bool isNotMember(const Status& st) { return !st && isNotMember(st.error()); }

}  // namespace zar::multiplayer
