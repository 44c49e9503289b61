// Rooms, their members and invitations. Membership belongs to a device, the role to the
// person; removal leaves a marker in revoked_devices that no operation deletes. Every
// change that takes several statements runs in one immediate transaction, and its audit
// event is written only after the commit.
#include <map>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/sqlite.h"
#include "base/unicode.h"
#include "hub/store.h"
#include "hub/write_lease.h"

namespace zar::hub {

namespace sql = base::sqlite;

namespace {

constexpr int64_t kDefaultInviteSeconds = 604800;

// Audit rows outlive the invitations they tell of and are read by operators, so they
// name a token only by its digest: whoever reads the log cannot use the invitation.
std::string tokenDigest(std::string_view token) { return base::Sha256Hex(token); }

Error roomNotFound(std::string_view room_id) { return Errorf("hub: room %q not found", room_id); }

}  // namespace

Result<Room> Store::CreateRoom(const base::Context& ctx, std::string_view name, const std::vector<Member>& owner) {
  ZAR_CHECK(ctx.Err());
  Room room;
  room.ID = ZAR_TRY(randomID());
  room.Name = std::string(name);
  const int64_t created = now();
  {
    auto conn = ZAR_TRY(writeLease());
    auto tx = ZAR_TRY(sql::Tx::Begin(*conn));
    ZAR_CHECK(conn->Run("INSERT INTO rooms(id, name, created_at) VALUES(?, ?, ?)", room.ID, room.Name, created));
    ZAR_CHECK(conn->Run("INSERT INTO room_counters(room_id, next_revision) VALUES(?, 1)", room.ID));
    ZAR_CHECK(conn->Run("INSERT INTO room_manifest(room_id, revision, entries_json) VALUES(?, 0, '[]')", room.ID));
    if (!owner.empty()) {
      ZAR_CHECK(
          conn->Run("INSERT INTO members(room_id, person_key, device_key, role, joined_at) VALUES(?, ?, ?, 'owner', ?)",
                    room.ID, owner.front().PersonKey, owner.front().DeviceKey, created));
    }
    ZAR_CHECK(tx.Commit());
  }
  (void)RecordAudit("room_create", {{"room", room.ID}, {"name", room.Name}});
  return room;
}

Result<RoomInfo> Store::GetRoom(const base::Context& ctx, std::string_view room_id) {
  ZAR_CHECK(ctx.Err());
  auto conn = ZAR_TRY(db_->Read());
  RoomInfo info;
  {
    auto st = ZAR_TRY(conn->Prepare("SELECT name, closed_at FROM rooms WHERE id = ?"));
    ZAR_CHECK(st.Bind(1, room_id));
    if (!ZAR_TRY(st.Step())) return Fail(roomNotFound(room_id));
    info.Room.ID = std::string(room_id);
    info.Room.Name = st.Text(0);
    info.Room.ClosedAt = st.IsNull(1) ? 0 : st.Int64(1);
  }
  auto st = ZAR_TRY(conn->Prepare("SELECT revision FROM room_manifest WHERE room_id = ?"));
  ZAR_CHECK(st.Bind(1, room_id));
  if (!ZAR_TRY(st.Step())) return Fail(roomNotFound(room_id));
  info.Revision = st.Int64(0);
  return info;
}

Status Store::CloseRoom(const base::Context& ctx, std::string_view room_id, std::string_view person,
                        std::string_view device) {
  ZAR_CHECK(AuthorizeOwner(ctx, room_id, person, device));
  {
    ZAR_CHECK(ctx.Err());
    const int64_t at = now();
    auto conn = ZAR_TRY(writeLease());
    auto tx = ZAR_TRY(sql::Tx::Begin(*conn));
    ZAR_CHECK(conn->Run("UPDATE rooms SET closed_at = ? WHERE id = ? AND closed_at IS NULL", at, room_id));
    if (conn->Changes() == 0) return Fail(ErrRoomClosed);
    ZAR_CHECK(conn->Run("UPDATE invites SET revoked_at = ? WHERE room_id = ? AND revoked_at IS NULL", at, room_id));
    ZAR_CHECK(tx.Commit());
  }
  (void)RecordAudit("room_close", {{"room", std::string(room_id)}});
  return {};
}

Result<Role> Store::admitTx(const base::Context& ctx, sql::Conn& conn, std::string_view room_id,
                            std::string_view default_role, std::string_view person, std::string_view device) {
  ZAR_CHECK(ctx.Err());
  {
    auto st = ZAR_TRY(conn.Prepare("SELECT closed_at FROM rooms WHERE id = ?"));
    ZAR_CHECK(st.Bind(1, room_id));
    if (!ZAR_TRY(st.Step())) return Fail(ErrNoRows);
    if (!st.IsNull(0)) return Fail(ErrRoomClosed);
  }
  {
    auto st = ZAR_TRY(conn.Prepare(
        "SELECT COUNT(*) FROM revoked_devices WHERE room = ? AND person = ? AND (device = ? OR device = '')"));
    ZAR_CHECK(st.BindAll(room_id, person, device));
    if (ZAR_TRY(st.Step()) && st.Int64(0) > 0) return Fail(ErrNotMember);
  }
  Role role{std::string(default_role)};
  {
    auto st = ZAR_TRY(conn.Prepare("SELECT role FROM members WHERE room_id = ? AND person_key = ? LIMIT 1"));
    ZAR_CHECK(st.BindAll(room_id, person));
    if (ZAR_TRY(st.Step())) role = Role{st.Text(0)};
  }
  if (!role.valid()) return Fail(ErrNotMember);
  ZAR_CHECK(
      conn.Run("INSERT OR IGNORE INTO members(room_id, person_key, device_key, role, joined_at) VALUES(?, ?, ?, ?, ?)",
               room_id, person, device, role.Value, now()));
  return role;
}

Status Store::JoinVerified(const base::Context& ctx, std::string_view room_id, std::string_view person,
                           std::string_view device) {
  ZAR_CHECK(ctx.Err());
  auto conn = ZAR_TRY(writeLease());
  auto tx = ZAR_TRY(sql::Tx::Begin(*conn));
  (void)ZAR_TRY(admitTx(ctx, *conn, room_id, "", person, device));
  return tx.Commit();
}

Result<Invitation> Store::CreateInvite(const base::Context& ctx, std::string_view room_id, std::string_view person,
                                       std::string_view device, std::string_view role, int64_t ttl_seconds) {
  ZAR_CHECK(AuthorizeOwner(ctx, room_id, person, device));
  ZAR_CHECK(requireRoomOpen(ctx, room_id));
  Invitation inv;
  inv.Role = role.empty() ? RoleEditor : Role{std::string(role)};
  if (inv.Role != RoleEditor && inv.Role != RoleReader) return Fail(Errorf("hub: invalid invite role %q", role));
  inv.Token = ZAR_TRY(randomID());
  inv.RoomID = std::string(room_id);
  inv.CreatedAt = now();
  inv.ExpiresAt = inv.CreatedAt + (ttl_seconds > 0 ? ttl_seconds : kDefaultInviteSeconds);
  {
    auto conn = ZAR_TRY(writeLease());
    ZAR_CHECK(conn->Run(
        "INSERT INTO invites(token, room_id, role, created_by_person, created_at, expires_at) VALUES(?, ?, ?, ?, ?, ?)",
        inv.Token, inv.RoomID, inv.Role.Value, person, inv.CreatedAt, inv.ExpiresAt));
  }
  (void)RecordAudit("invite_create",
                    {{"room", inv.RoomID}, {"token", tokenDigest(inv.Token)}, {"role", inv.Role.Value}});
  return inv;
}

Result<std::vector<Invitation>> Store::ListInvites(const base::Context& ctx, std::string_view room_id,
                                                   std::string_view person, std::string_view device) {
  ZAR_CHECK(AuthorizeOwner(ctx, room_id, person, device));
  auto conn = ZAR_TRY(db_->Read());
  auto st = ZAR_TRY(conn->Prepare(
      "SELECT token, role, expires_at, created_at FROM invites WHERE room_id = ? AND revoked_at IS NULL AND "
      "expires_at > ? ORDER BY created_at, rowid"));
  ZAR_CHECK(st.BindAll(room_id, now()));
  std::vector<Invitation> out;
  while (ZAR_TRY(st.Step())) {
    out.push_back(Invitation{st.Text(0), std::string(room_id), Role{st.Text(1)}, st.Int64(2), st.Int64(3)});
  }
  return out;
}

Result<AcceptedInvite> Store::AcceptInvite(const base::Context& ctx, std::string_view token, std::string_view person,
                                           std::string_view device) {
  ZAR_CHECK(ctx.Err());
  const std::string tok(base::TrimUnicodeSpace(token));
  auto conn = ZAR_TRY(writeLease());
  auto tx = ZAR_TRY(sql::Tx::Begin(*conn));
  AcceptedInvite out;
  std::string role;
  {
    auto st = ZAR_TRY(conn->Prepare("SELECT room_id, role, expires_at, revoked_at FROM invites WHERE token = ?"));
    ZAR_CHECK(st.Bind(1, tok));
    if (!ZAR_TRY(st.Step())) return Fail(ErrInvitationNotFound);
    if (!st.IsNull(3)) return Fail(ErrInvitationRevoked);
    // Still good during the second it expires in.
    if (st.Int64(2) < now()) return Fail(ErrInvitationExpired);
    out.Room.ID = st.Text(0);
    role = st.Text(1);
  }
  out.Role = ZAR_TRY(admitTx(ctx, *conn, out.Room.ID, role, person, device));
  {
    auto st = ZAR_TRY(conn->Prepare("SELECT name FROM rooms WHERE id = ?"));
    ZAR_CHECK(st.Bind(1, out.Room.ID));
    if (!ZAR_TRY(st.Step())) return Fail(ErrNoRows);
    out.Room.Name = st.Text(0);
  }
  ZAR_CHECK(tx.Commit());
  return out;
}

Status Store::RevokeInvite(const base::Context& ctx, std::string_view token, std::string_view person,
                           std::string_view device) {
  ZAR_CHECK(ctx.Err());
  const std::string tok(base::TrimUnicodeSpace(token));
  if (tok.empty()) return Fail(ErrInvitationNotFound);
  std::string room;
  bool revoked = false;
  {
    auto conn = ZAR_TRY(db_->Read());
    auto st = ZAR_TRY(conn->Prepare("SELECT room_id, revoked_at FROM invites WHERE token = ?"));
    ZAR_CHECK(st.Bind(1, tok));
    if (!ZAR_TRY(st.Step())) return Fail(ErrInvitationNotFound);
    room = st.Text(0);
    revoked = !st.IsNull(1);
  }
  ZAR_CHECK(AuthorizeOwner(ctx, room, person, device));
  if (revoked) return {};
  {
    auto conn = ZAR_TRY(writeLease());
    ZAR_CHECK(conn->Run("UPDATE invites SET revoked_at = ? WHERE token = ? AND revoked_at IS NULL", now(), tok));
    if (conn->Changes() == 0) return Fail(ErrInvitationNotFound);
  }
  (void)RecordAudit("invite_revoke", {{"token", tokenDigest(tok)}, {"room", room}});
  return {};
}

Status Store::RevokeMember(const base::Context& ctx, std::string_view room_id, std::string_view person,
                           std::string_view device, std::string_view target_person, std::string_view target_device) {
  ZAR_CHECK(AuthorizeOwner(ctx, room_id, person, device));
  const std::string who(base::TrimUnicodeSpace(target_person));
  const std::string which(base::TrimUnicodeSpace(target_device));
  if (who.empty()) return Fail("hub: personKey is required");
  {
    auto conn = ZAR_TRY(db_->Read());
    auto st = ZAR_TRY(
        conn->Prepare("SELECT role FROM members WHERE room_id = ? AND person_key = ? AND (? = '' OR device_key = ?)"));
    ZAR_CHECK(st.BindAll(room_id, who, which, which));
    bool any = false;
    while (ZAR_TRY(st.Step())) {
      any = true;
      if (st.TextView(0) == RoleOwner.Value) {
        st.Reset();
        return Fail(ErrCannotRevokeOwner);
      }
    }
    if (!any) return Fail(ErrNotMember);
  }
  {
    ZAR_CHECK(ctx.Err());
    auto conn = ZAR_TRY(writeLease());
    auto tx = ZAR_TRY(sql::Tx::Begin(*conn));
    if (which.empty()) {
      ZAR_CHECK(
          conn->Run("INSERT OR IGNORE INTO revoked_devices(room, person, device) VALUES(?, ?, '')", room_id, who));
    }
    // The rows are read again under the write lock, so a device admitted since the
    // check above is marked as well, and an owner row is never touched.
    ZAR_CHECK(conn->Run(
        "INSERT OR IGNORE INTO revoked_devices(room, person, device) SELECT room_id, person_key, device_key "
        "FROM members WHERE room_id = ? AND person_key = ? AND (? = '' OR device_key = ?) AND role != 'owner'",
        room_id, who, which, which));
    ZAR_CHECK(conn->Run(
        "DELETE FROM members WHERE room_id = ? AND person_key = ? AND (? = '' OR device_key = ?) AND role != 'owner'",
        room_id, who, which, which));
    ZAR_CHECK(tx.Commit());
  }
  (void)RecordAudit("member_revoke", {{"room", std::string(room_id)}, {"person", who}, {"device", which}});
  return {};
}

Status Store::SetMemberRole(const base::Context& ctx, std::string_view room_id, std::string_view person,
                            std::string_view device, std::string_view target_person, std::string_view role) {
  ZAR_CHECK(AuthorizeOwner(ctx, room_id, person, device));
  ZAR_CHECK(requireRoomOpen(ctx, room_id));
  const std::string who(base::TrimUnicodeSpace(target_person));
  if (who.empty() || (role != RoleEditor.Value && role != RoleReader.Value)) {
    return Fail("hub: select a member and editor or reader access");
  }
  {
    auto conn = ZAR_TRY(db_->Read());
    // An owner row among the person's rows decides: an owner's role never changes.
    auto st = ZAR_TRY(conn->Prepare(
        "SELECT role FROM members WHERE room_id = ? AND person_key = ? ORDER BY role = 'owner' DESC LIMIT 1"));
    ZAR_CHECK(st.BindAll(room_id, who));
    if (!ZAR_TRY(st.Step())) return Fail(ErrNotMember);
    if (st.TextView(0) == RoleOwner.Value) return Fail(ErrCannotRevokeOwner);
  }
  {
    ZAR_CHECK(ctx.Err());
    auto conn = ZAR_TRY(writeLease());
    ZAR_CHECK(conn->Run("UPDATE members SET role = ? WHERE room_id = ? AND person_key = ? AND role != 'owner'", role,
                        room_id, who));
  }
  (void)RecordAudit("member_role", {{"room", std::string(room_id)}, {"person", who}, {"role", std::string(role)}});
  return {};
}

Result<std::vector<RoomMember>> Store::ListMembers(const base::Context& ctx, std::string_view room_id) {
  ZAR_CHECK(ctx.Err());
  auto conn = ZAR_TRY(db_->Read());
  {
    auto st = ZAR_TRY(conn->Prepare("SELECT 1 FROM rooms WHERE id = ?"));
    ZAR_CHECK(st.Bind(1, room_id));
    if (!ZAR_TRY(st.Step())) return Fail(roomNotFound(room_id));
  }
  auto st = ZAR_TRY(conn->Prepare(
      "SELECT person_key, device_key, role FROM members WHERE room_id = ? ORDER BY joined_at, person_key, "
      "device_key"));
  ZAR_CHECK(st.Bind(1, room_id));
  std::vector<RoomMember> out;
  while (ZAR_TRY(st.Step())) out.push_back(RoomMember{st.Text(0), st.Text(1), Role{st.Text(2)}});
  return out;
}

}  // namespace zar::hub
