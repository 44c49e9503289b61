// The project side's one way to a hub's HTTP API. A Client holds the hub address, the
// room in use and the device's identity; it refuses hub addresses that are unsafe for
// signed requests (plain HTTP beyond loopback, user information, queries, fragments),
// signs every request but the capabilities query, refuses redirects, and turns answers
// into hub records or errors with fixed texts ("hub unreachable" inside an error is the
// one sign that the hub could not be reached). Copies made with ForRoom share the
// cached audience, which is fetched once per family under its lock; a family may be
// used by many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "hub/blobs.h"
#include "hub/records.h"
#include "hub/sign.h"
#include "hub/wire.h"
#include "multiplayer/identity.h"
#include "net/client.h"

namespace zar::base {
class Beneath;
}

namespace zar::multiplayer {

class RoomEventsSession;
class Placements;

// Bytes done and bytes in total of a blob transfer.
using BlobUploadProgress = std::function<void(int64_t done, int64_t total)>;

inline constexpr std::string_view kHubProtocol = hub::HubProtocol;
// The largest request body the client signs.
inline constexpr size_t kMaxSignedBody = size_t{16} << 20;
// The most bytes read of one JSON answer.
inline constexpr size_t kMaxHubAnswer = size_t{64} << 20;

// Connections a batch of transfers keeps open to its hub: one for each transfer it runs
// at once, so a batch of blobs does not open a connection per request.
inline constexpr size_t kHubConnectionsKept = 32;

// The audience of one client family, fetched by its first signed request.
struct clientAuth {
  std::mutex mu;
  std::string audience;  // empty until fetched
};

// One request on its way: what signing covers, and the bytes that go with it.
struct hubRequest {
  hub::Request req;  // method, raw path and query, headers
  std::string url;   // the whole URL sent
  std::string body;
  bool hasBody = false;
};

// A hub answer read whole.
struct hubAnswer {
  int status = 0;
  net::Header headers;
  std::string body;
};

class Client {
 public:
  std::string BaseURL;  // trimmed, without trailing "/"
  std::string RoomID;
  std::string PersonKey;
  std::string DeviceKey;
  BlobUploadProgress OnBlobUploadProgress;
  BlobUploadProgress OnBlobDownloadProgress;

  // A copy for room; with an identity it also signs as that identity.
  Client ForRoom(std::string_view room_id, std::shared_ptr<const Identity> identity = nullptr) const;
  // A copy whose requests (and those of its copies) share up to kHubConnectionsKept
  // connections kept open between them, closed once the last such copy is gone: for a
  // batch of transfers. Other requests open a connection each and close it after, so
  // no connection outlives the work it was opened for.
  Client KeepingConnections() const;

  Result<hub::Capabilities> GetCapabilities(const base::Context& ctx) const;
  Result<hub::Room> CreateRoom(const base::Context& ctx, std::string_view name) const;
  Status JoinRoom(const base::Context& ctx, std::string_view room_id, std::shared_ptr<const Identity> identity) const;
  Result<hub::Invitation> CreateInvite(const base::Context& ctx, std::string_view room_id, std::string_view role,
                                       int64_t ttl_seconds) const;
  Result<hub::AcceptInviteResponse> AcceptInvite(const base::Context& ctx, std::string_view token,
                                                 std::shared_ptr<const Identity> identity) const;
  Result<std::vector<hub::Invitation>> ListInvites(const base::Context& ctx, std::string_view room_id) const;
  Result<std::vector<hub::RoomMember>> ListMembers(const base::Context& ctx, std::string_view room_id) const;
  Result<std::vector<hub::PresenceParticipant>> ListPresence(const base::Context& ctx,
                                                              std::string_view room_id) const;
  Status SetMemberRole(const base::Context& ctx, std::string_view room_id, std::string_view person_key,
                       std::string_view role) const;
  // Removes every device of person_key from the room.
  Status RevokeMember(const base::Context& ctx, std::string_view room_id, std::string_view person_key) const;
  Status CloseRoom(const base::Context& ctx, std::string_view room_id) const;
  Status RevokeInvite(const base::Context& ctx, std::string_view token) const;
  Result<bool> BlobExists(const base::Context& ctx, std::string_view room_id, std::string_view hash) const;
  Result<int64_t> SubmitChangeset(const base::Context& ctx, std::string_view changeset_id, std::string_view room_id,
                                  int64_t base_revision, std::string_view author_person,
                                  std::string_view author_device, std::vector<hub::Operation> operations) const;
  Result<hub::RoomInfo> GetRoom(const base::Context& ctx, std::string_view room_id) const;
  Result<hub::Manifest> GetManifest(const base::Context& ctx, std::string_view room_id) const;
  Result<std::vector<hub::Revision>> ListRevisions(const base::Context& ctx, std::string_view room_id,
                                                   int64_t after) const;

  // Blob transfer (transfer.cpp).
  Result<std::string> UploadFile(const base::Context& ctx, std::string_view room_id, const std::string& path) const;
  using ReadAt = std::function<Result<size_t>(char* buf, size_t n, int64_t offset)>;
  Status uploadReader(const base::Context& ctx, std::string_view room_id, std::string_view hash,
                      const ReadAt& reader, int64_t size) const;
  Status DownloadFile(const base::Context& ctx, std::string_view room_id, std::string_view hash,
                      const std::string& destination) const;
  // DownloadFile to rel beneath folder, every step of the placing relative to it.
  Status DownloadFileAt(const base::Context& ctx, std::string_view room_id, std::string_view hash,
                        const base::Beneath& folder, const std::string& rel) const;
  // The same for one file of a batch: a blob that comes whole in its first answer is
  // handed to later, to be flushed and placed with the batch's others (transfer.h);
  // placed runs (when given) once the file is in its place, now or then.
  Status DownloadFileAt(const base::Context& ctx, std::string_view room_id, std::string_view hash,
                        const base::Beneath& folder, const std::string& rel, Placements& later,
                        std::function<void()> placed) const;

  // The room's event socket (events.cpp).
  Result<std::unique_ptr<RoomEventsSession>> DialRoomEvents(const base::Context& ctx, std::string_view room_id,
                                                            int64_t after) const;

  // The building blocks the operations share.
  Result<hub::BlobStatus> blobUploadStatus(const base::Context& ctx, std::string_view room_id,
                                           std::string_view hash) const;
  Status putBlob(const base::Context& ctx, std::string_view room_id, std::string_view hash,
                 std::string_view range, std::string_view bytes) const;
  // method to BaseURL + path with body (JSON text, or none), the room header and the
  // JSON content type; a 2xx answer other than 204 is decoded into out when given.
  template <class Out = std::nullptr_t>
  Status sendJSON(const base::Context& ctx, std::string_view method, std::string_view room_id,
                  std::string_view path, const std::optional<std::string>& body, Out* out = nullptr) const {
    auto answer = ZAR_TRY(sendJSONText(ctx, method, room_id, path, body));
    if constexpr (!std::is_same_v<Out, std::nullptr_t>) {
      if (out && answer.status != 204) ZAR_CHECK(json::Decode(answer.body, *out));
    }
    return {};
  }
  Result<hubAnswer> sendJSONText(const base::Context& ctx, std::string_view method, std::string_view room_id,
                                 std::string_view path, const std::optional<std::string>& body) const;
  // A DELETE of BaseURL + path; the content type only goes with a body.
  Status deleteJSON(const base::Context& ctx, std::string_view path, std::string_view room_id = {},
                    const std::optional<std::string>& body = std::nullopt) const;
  // The request for BaseURL + path (with its query), with the client's headers for room.
  Result<hubRequest> newRequest(std::string_view method, std::string_view path, std::string_view room_id) const;
  // Sets the protocol, person, device and room headers.
  void applyAuth(hub::Request& req, std::string_view room_id) const;
  // Checks the hub URL and the identity, fetches the audience once, signs.
  Status sign(const base::Context& ctx, hubRequest& r) const;
  // Signs and sends, reading the answer whole (at most kMaxHubAnswer bytes).
  Result<hubAnswer> doRequest(const base::Context& ctx, hubRequest& r) const;
  // Signs and sends, leaving the answer's body on its connection.
  Result<std::unique_ptr<net::OpenedResponse>> openRequest(const base::Context& ctx, hubRequest& r) const;
  // The fetch options of every exchange: the time limit, the answer cap, the headers.
  net::FetchOptions fetchOptions(const hub::Request& req) const;

 private:
  std::shared_ptr<const Identity> identity_;
  std::shared_ptr<clientAuth> auth_ = std::make_shared<clientAuth>();  // shared by ForRoom copies
  std::shared_ptr<net::Client> kept_;  // set by KeepingConnections
  std::chrono::milliseconds timeout_{60000};
};

// A client of the hub at hub_url, without identity or room.
Client NewClient(std::string_view hub_url);

// The HTTP status of a hub's refusal, carried by the error readHubError makes, so a
// caller can tell a refusal of one request (4xx) from the hub's own trouble (5xx).
struct hubRefusal {
  int Status = 0;
  std::string Text;  // the error's whole message
  std::string Message() const { return Text; }
};

// hash without one leading "sha256:".
std::string withoutHashPrefix(std::string_view hash);
// The hub's error answer as the error the client's callers see.
Error readHubError(int status, std::string_view body);
// "multiplayer: invalid Hub URL" or the plain-HTTP refusal unless url is safe to sign for.
Status secureHubURL(std::string_view url);
// The role of the member row holding exactly identity's two keys; ErrNotMember when none.
Result<hub::Role> lookupMemberRole(const base::Context& ctx, const Client& client, std::string_view room_id,
                                   const Identity& identity);
// True when err is or wraps ErrNotMember, or reads "not a member" as a hub refusal does.
bool isNotMember(const Error& err);
bool isNotMember(const Status& st);

}  // namespace zar::multiplayer
