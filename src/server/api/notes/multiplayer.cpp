#include "server/api/notes/multiplayer.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/engine.h"
#include "app/multiplayer/multiplayer.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "multiplayer/engine.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"
#include "server/session.h"
#include "users/users.h"
// Last: it hides the type Status inside the multiplayer namespace.
#include "multiplayer/status.h"

namespace zar::server::api::notes {

namespace {

using project::writeText;

struct identityBody {
  std::string Path;
  static constexpr auto JsonFields() { return json::Fields(json::Field("path", &identityBody::Path)); }
};

struct displayNameBody {
  std::string DisplayName;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("displayName", &displayNameBody::DisplayName));
  }
};

struct roomBody {
  std::string Hub, Bind, Name, Room, Invite;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("hub", &roomBody::Hub), Field("bind", &roomBody::Bind), Field("name", &roomBody::Name),
                        Field("room", &roomBody::Room), Field("invite", &roomBody::Invite));
  }
};

struct inviteBody {
  std::string VolumeID, Role;
  int64_t TTLSeconds = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("volumeId", &inviteBody::VolumeID), Field("role", &inviteBody::Role),
                        Field("ttlSeconds", &inviteBody::TTLSeconds));
  }
};

struct memberBody {
  std::string VolumeID, PersonKey, Role;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("volumeId", &memberBody::VolumeID), Field("personKey", &memberBody::PersonKey),
                        Field("role", &memberBody::Role));
  }
};

struct volumeBody {
  std::string VolumeID;
  bool Paused = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("volumeId", &volumeBody::VolumeID), Field("paused", &volumeBody::Paused));
  }
};

struct identityAnswer {
  std::string IdentityFolder;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("identityFolder", &identityAnswer::IdentityFolder));
  }
};

struct inviteAnswer {
  std::string Invite;
  static constexpr auto JsonFields() { return json::Fields(json::Field("invite", &inviteAnswer::Invite)); }
};

// The body into out; false once the refusal has been answered.
template <class T>
bool decoded(net::ResponseWriter& w, net::Request& r, T& out) {
  const std::string body = project::readBodyPrefix(r, project::kJSONBodyCap);
  const std::string_view doc = project::firstJSONValue(body);
  // The decoder would hand on U+FFFD in place of such bytes, and a null or a number
  // would pass as an empty request, refused later for a member the caller never saw.
  if (!base::ValidUtf8(doc)) {
    writeText(w, 400, "request body is not valid UTF-8");
    return false;
  }
  const size_t first = doc.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && doc[first] != '{') {
    writeText(w, 400, "request body must be a JSON object");
    return false;
  }
  if (json::Decode(doc, out)) return true;
  writeText(w, 400, "invalid json");
  return false;
}

void answered(net::ResponseWriter& w, const zar::Status& st) {
  if (!st) return writeMultiplayerErr(w, st.error());
  w.WriteHeader(204);
}

void answerBinding(net::ResponseWriter& w, const Result<multiplayer::Binding>& b) {
  if (!b) return writeMultiplayerErr(w, b.error());
  writeJSON(w, *b);
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

app::ProjectMultiplayer& rooms(app::Engine& e) { return e.Multiplayer(); }

void handleMultiplayerStatus(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto report = rooms(e).MultiplayerStatus(r.Context());
  if (!report) return writeMultiplayerErr(w, report.error());
  // An open invitation's token admits its bearer to the room: only a caller who may
  // write (and so could make one) sees it.
  auto id = identityFrom(r);
  if (!id || !users::Has(id->Caps, "write")) {
    for (multiplayer::BindingStatus& b : report->Bindings) {
      for (multiplayer::InviteStatus& inv : b.Invites) inv.Token.clear();
    }
  }
  writeJSON(w, *report);
}

void handleMultiplayerIdentity(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  identityBody body;
  if (!decoded(w, r, body)) return;
  if (auto st = rooms(e).SetMultiplayerIdentity(body.Path); !st) return writeMultiplayerErr(w, st.error());
  writeJSON(w, identityAnswer{std::string(base::TrimSpace(body.Path))});
}

void handleMultiplayerDisplayName(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  displayNameBody body;
  if (!decoded(w, r, body)) return;
  if (auto st = rooms(e).SetMultiplayerDisplayName(body.DisplayName); !st) return writeMultiplayerErr(w, st.error());
  writeJSON(w, displayNameBody{std::string(base::TrimSpace(body.DisplayName))});
}

void handleMultiplayerCreate(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  roomBody body;
  if (!decoded(w, r, body)) return;
  answerBinding(w, rooms(e).CreateMultiplayerRoom(r.Context(), body.Hub, body.Bind, body.Name));
}

void handleMultiplayerJoin(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  roomBody body;
  if (!decoded(w, r, body)) return;
  if (!base::TrimSpace(body.Invite).empty()) {
    return answerBinding(w, rooms(e).JoinMultiplayerViaInvite(r.Context(), body.Hub, body.Bind, body.Invite));
  }
  answerBinding(w, rooms(e).JoinMultiplayerRoom(r.Context(), body.Hub, body.Bind, body.Room));
}

void handleMultiplayerInvite(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  inviteBody body;
  if (!decoded(w, r, body)) return;
  std::string role(base::TrimSpace(body.Role));
  if (role.empty()) role = "editor";
  auto link = rooms(e).InviteMultiplayer(r.Context(), body.VolumeID, role, body.TTLSeconds);
  if (!link) return writeMultiplayerErr(w, link.error());
  writeJSON(w, inviteAnswer{*link});
}

void handleMultiplayerRevokeInvite(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  volumeBody body;
  if (!decoded(w, r, body)) return;
  const std::string id(base::TrimSpace(r.PathValue("id")));
  if (id.empty()) return writeText(w, 400, "invitation token is required");
  answered(w, rooms(e).RevokeMultiplayerInvite(r.Context(), body.VolumeID, id));
}

void handleMultiplayerRevokeMember(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  memberBody body;
  if (!decoded(w, r, body)) return;
  answered(w, rooms(e).RevokeMultiplayerMember(r.Context(), body.VolumeID, body.PersonKey));
}

void handleMultiplayerMemberRole(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  memberBody body;
  if (!decoded(w, r, body)) return;
  answered(w, rooms(e).SetMultiplayerMemberRole(r.Context(), body.VolumeID, body.PersonKey, body.Role));
}

void handleMultiplayerClose(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  volumeBody body;
  if (!decoded(w, r, body)) return;
  answered(w, rooms(e).CloseMultiplayerRoom(r.Context(), body.VolumeID));
}

void handleMultiplayerPause(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  volumeBody body;
  if (!decoded(w, r, body)) return;
  answered(w, rooms(e).PauseMultiplayer(body.VolumeID, body.Paused));
}

void handleMultiplayerLeave(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  volumeBody body;
  if (!decoded(w, r, body)) return;
  answered(w, rooms(e).LeaveMultiplayer(body.VolumeID));
}

}  // namespace

void writeMultiplayerErr(net::ResponseWriter& w, const Error& err) {
  const std::string& msg = err.Message();
  if (err.Is(multiplayer::ErrIdentityFolderNotSet) || err.Is(multiplayer::ErrHomeRoom) ||
      err.Is(multiplayer::ErrIdentityInRoom) || err.Is(multiplayer::ErrReaderRole)) {
    return writeText(w, 400, msg);
  }
  if (containsAny(msg, {"multiplayer:"}) &&
      containsAny(msg, {"must be an absolute path", "identity folder path is empty", "display name must",
                        "unknown volume", "must be a path volume", "cannot bind reserved", "invalid home subfolder",
                        "invitation token is required", "invalid invitation URL", "invitation expired",
                        "invitation revoked"})) {
    return writeText(w, 400, msg);
  }
  if (containsAny(msg, {"hub error:"}) &&
      containsAny(msg, {"not a member", "insufficient role", "cannot revoke room owner", "owner only"})) {
    return writeText(w, 403, msg);
  }
  if (containsAny(msg, {"local change batches have not reached", "room is closed"})) return writeText(w, 409, msg);
  if (containsAny(msg, {"no binding for volume", "no active multiplayer binding"})) return writeText(w, 404, msg);
  writeErr(w, err);
}

std::optional<ClaimedValue> takeInviteLink(const net::Request& r) {
  constexpr std::string_view kPrefix = "/api/v1/multiplayer/invite/";
  if (r.Method != "DELETE" || !base::HasPrefix(r.RawPath, kPrefix) || !base::HasPrefix(r.Path, kPrefix)) {
    return std::nullopt;
  }
  const std::string_view raw = std::string_view(r.RawPath).substr(kPrefix.size());
  // Anything but one escaped segment holding an escaped slash is the multiplexer's.
  if (raw.find('/') != std::string_view::npos || raw.find('%') == std::string_view::npos) return std::nullopt;
  const std::string_view id = std::string_view(r.Path).substr(kPrefix.size());
  if (id.find('/') == std::string_view::npos) return std::nullopt;
  return ClaimedValue{"id", std::string(id)};
}

const std::vector<Binding>& MultiplayerHandlers() {
  static const std::vector<Binding> handlers = {
      {"handleMultiplayerStatus", project::OnEngine<&handleMultiplayerStatus>},
      {"handleMultiplayerIdentity", project::OnEngine<&handleMultiplayerIdentity>},
      {"handleMultiplayerDisplayName", project::OnEngine<&handleMultiplayerDisplayName>},
      {"handleMultiplayerCreate", project::OnEngine<&handleMultiplayerCreate>},
      {"handleMultiplayerJoin", project::OnEngine<&handleMultiplayerJoin>},
      {"handleMultiplayerInvite", project::OnEngine<&handleMultiplayerInvite>},
      {"handleMultiplayerRevokeInvite", project::OnEngine<&handleMultiplayerRevokeInvite>},
      {"handleMultiplayerRevokeMember", project::OnEngine<&handleMultiplayerRevokeMember>},
      {"handleMultiplayerMemberRole", project::OnEngine<&handleMultiplayerMemberRole>},
      {"handleMultiplayerClose", project::OnEngine<&handleMultiplayerClose>},
      {"handleMultiplayerPause", project::OnEngine<&handleMultiplayerPause>},
      {"handleMultiplayerLeave", project::OnEngine<&handleMultiplayerLeave>},
  };
  return handlers;
}

}  // namespace zar::server::api::notes
