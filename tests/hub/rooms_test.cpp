#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "hub/store.h"
#include "hub_fixture.h"
#include "store_fixture.h"

namespace zar::hub {
namespace {

using testing::Key;
using testing::kStoreNow;
using testing::StatusOf;

// Owner O (devices o1), editor E (e1, e2, e3, e4), stranger X.
const std::string O = Key('0'), o1 = Key('1');
const std::string E = Key('e'), e1 = Key('2'), e2 = Key('3'), e3 = Key('4'), e4 = Key('5');
const std::string X = Key('f'), x1 = Key('6');

// Public, so the rows of the case table can drive it.
class HubRooms : public testing::StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    auto made = store().CreateRoom(ctx_, "plans", {Member{O, o1}});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    room_ = made->ID;
  }

  // An invitation of the owner's; the test fails when it cannot be made.
  Invitation invite(std::string_view role, int64_t ttl = 0) {
    auto inv = store().CreateInvite(ctx_, room_, O, o1, role, ttl);
    EXPECT_TRUE(inv.has_value()) << inv.error().Message();
    return inv ? *inv : Invitation{};
  }
  // E's device e1 admitted as editor.
  void admitEditor() {
    auto accepted = store().AcceptInvite(ctx_, invite("editor").Token, E, e1);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
  }
  std::vector<RoomMember> members() {
    auto list = store().ListMembers(ctx_, room_);
    EXPECT_TRUE(list.has_value()) << list.error().Message();
    return list ? *list : std::vector<RoomMember>{};
  }
  int64_t memberRows() {
    auto db = testing::RawDB(dir());
    return testing::QueryInt(db, "SELECT COUNT(*) FROM members");
  }

  std::string room_;
};

struct RoomCase {
  const char* name;
  // Runs the case; the returned status is the one the case is about.
  std::function<Status(HubRooms&)> run;
  const Sentinel* want_is = nullptr;  // expected sentinel, or
  const char* want_text = nullptr;    // expected message; neither: success
  // Audit types after the room's own room_create, oldest first.
  std::vector<std::string> audit;
};

class HubRoomsTable : public HubRooms, public ::testing::WithParamInterface<RoomCase> {};

std::string rowName(const ::testing::TestParamInfo<RoomCase>& info) { return info.param.name; }

std::vector<RoomCase> roomCases() {
  return {
      {"NewRoomHasRevisionZeroItsOwnerAndNoInvitations",
       [](HubRooms& t) -> Status {
         auto info = t.store().GetRoom(t.ctx_, t.room_);
         EXPECT_TRUE(info.has_value());
         EXPECT_EQ(info->Revision, 0);
         EXPECT_EQ(info->Room.Name, "plans");
         auto m = t.members();
         EXPECT_EQ(m.size(), 1u);
         if (m.size() == 1) {
           EXPECT_EQ(m[0].PersonKey, O);
           EXPECT_EQ(m[0].Role, RoleOwner);
         }
         auto invites = t.store().ListInvites(t.ctx_, t.room_, O, o1);
         EXPECT_TRUE(invites.has_value() && invites->empty());
         EXPECT_EQ(t.lastAudit().Details, (std::map<std::string, std::string>{{"name", "plans"}, {"room", t.room_}}));
         return {};
       },
       nullptr,
       nullptr,
       {}},
      {"RoomWithoutMemberHasNoOwner",
       [](HubRooms& t) -> Status {
         auto bare = t.store().CreateRoom(t.ctx_, "", {});
         EXPECT_TRUE(bare.has_value());
         auto m = t.store().ListMembers(t.ctx_, bare->ID);
         EXPECT_TRUE(m.has_value() && m->empty());
         return t.store().CloseRoom(t.ctx_, bare->ID, O, o1);
       },
       &ErrNotMember,
       nullptr,
       {"room_create"}},
      {"SecondDeviceOfAnEditorJoinsAsEditor",
       [](HubRooms& t) -> Status {
         t.admitEditor();
         EXPECT_TRUE(t.store().JoinVerified(t.ctx_, t.room_, E, e2).has_value());
         auto role = t.store().memberRole(t.ctx_, t.room_, E, e2);
         EXPECT_TRUE(role.has_value() && *role == RoleEditor);
         return t.store().JoinVerified(t.ctx_, t.room_, X, x1);
       },
       &ErrNotMember,
       nullptr,
       {"invite_create"}},
      {"NonOwnerCannotManage",
       [](HubRooms& t) -> Status {
         t.admitEditor();
         return StatusOf(t.store().CreateInvite(t.ctx_, t.room_, E, e1, "reader", 0));
       },
       &ErrInsufficientRole,
       nullptr,
       {"invite_create"}},
      {"ClosingTwiceFailsAndRevokesInvitations",
       [](HubRooms& t) -> Status {
         const Invitation inv = t.invite("reader");
         EXPECT_TRUE(t.store().CloseRoom(t.ctx_, t.room_, O, o1).has_value());
         auto invites = t.store().ListInvites(t.ctx_, t.room_, O, o1);
         EXPECT_TRUE(invites.has_value() && invites->empty());
         auto accepted = t.store().AcceptInvite(t.ctx_, inv.Token, X, x1);
         EXPECT_TRUE(!accepted && accepted.error().Is(ErrInvitationRevoked));
         auto more = t.store().CreateInvite(t.ctx_, t.room_, O, o1, "reader", 0);
         EXPECT_TRUE(!more && more.error().Is(ErrRoomClosed));
         return t.store().CloseRoom(t.ctx_, t.room_, O, o1);
       },
       &ErrRoomClosed,
       nullptr,
       {"invite_create", "room_close"}},
      {"OwnerInvitationIsRefused",
       [](HubRooms& t) -> Status { return StatusOf(t.store().CreateInvite(t.ctx_, t.room_, O, o1, "owner", 0)); },
       nullptr,
       "hub: invalid invite role \"owner\"",
       {}},
      {"InvitationDefaultsToEditorForSevenDays",
       [](HubRooms& t) -> Status {
         const Invitation inv = t.invite("");
         EXPECT_EQ(inv.Role, RoleEditor);
         EXPECT_EQ(inv.CreatedAt, kStoreNow);
         EXPECT_EQ(inv.ExpiresAt - inv.CreatedAt, 604800);
         EXPECT_EQ(inv.Token.size(), 32u);
         // The log names the token only by its digest.
         EXPECT_EQ(t.lastAudit().Details,
                   (std::map<std::string, std::string>{
                       {"role", "editor"}, {"room", t.room_}, {"token", base::Sha256Hex(inv.Token)}}));
         return {};
       },
       nullptr,
       nullptr,
       {"invite_create"}},
      {"InvitationHoldsInTheSecondOfItsExpiryButIsNoLongerListed",
       [](HubRooms& t) -> Status {
         const Invitation inv = t.invite("reader", 10);
         t.setNow(kStoreNow + 10);
         auto invites = t.store().ListInvites(t.ctx_, t.room_, O, o1);
         EXPECT_TRUE(invites.has_value() && invites->empty());
         auto accepted = t.store().AcceptInvite(t.ctx_, inv.Token, X, x1);
         EXPECT_TRUE(accepted.has_value() && accepted->Role == RoleReader && accepted->Room.Name == "plans");
         t.setNow(kStoreNow + 11);
         return StatusOf(t.store().AcceptInvite(t.ctx_, inv.Token, E, e1));
       },
       &ErrInvitationExpired,
       nullptr,
       {"invite_create"}},
      {"AcceptingTwiceWithOneDeviceAddsOneRow",
       [](HubRooms& t) -> Status {
         const Invitation inv = t.invite("editor");
         const int64_t before = t.memberRows();
         EXPECT_TRUE(t.store().AcceptInvite(t.ctx_, inv.Token, E, e1).has_value());
         auto again = t.store().AcceptInvite(t.ctx_, "  " + inv.Token + " ", E, e1);
         EXPECT_TRUE(again.has_value() && again->Role == RoleEditor);
         EXPECT_EQ(t.memberRows(), before + 1);
         return StatusOf(t.store().AcceptInvite(t.ctx_, "no-such-token", E, e1));
       },
       &ErrInvitationNotFound,
       nullptr,
       {"invite_create"}},
      {"EditorAcceptingReaderInvitationStaysEditor",
       [](HubRooms& t) -> Status {
         t.admitEditor();
         auto accepted = t.store().AcceptInvite(t.ctx_, t.invite("reader").Token, E, e2);
         EXPECT_TRUE(accepted.has_value() && accepted->Role == RoleEditor);
         return {};
       },
       nullptr,
       nullptr,
       {"invite_create", "invite_create"}},
      {"RemovedDeviceIsBlockedButANewDeviceStillJoins",
       [](HubRooms& t) -> Status {
         t.admitEditor();
         EXPECT_TRUE(t.store().JoinVerified(t.ctx_, t.room_, E, e2).has_value());
         EXPECT_TRUE(t.store().RevokeMember(t.ctx_, t.room_, O, o1, " " + E + " ", e1).has_value());
         EXPECT_TRUE(t.store().memberRole(t.ctx_, t.room_, E, e2).has_value());
         EXPECT_TRUE(t.store().JoinVerified(t.ctx_, t.room_, E, e3).has_value());
         EXPECT_EQ(t.lastAudit().Details,
                   (std::map<std::string, std::string>{{"device", e1}, {"person", E}, {"room", t.room_}}));
         auto by_invite = t.store().AcceptInvite(t.ctx_, t.invite("editor").Token, E, e1);
         EXPECT_TRUE(!by_invite && by_invite.error().Is(ErrNotMember));
         return t.store().JoinVerified(t.ctx_, t.room_, E, e1);
       },
       &ErrNotMember,
       nullptr,
       {"invite_create", "member_revoke", "invite_create"}},
      {"RemovedPersonIsBlockedOnEveryDevice",
       [](HubRooms& t) -> Status {
         t.admitEditor();
         EXPECT_TRUE(t.store().JoinVerified(t.ctx_, t.room_, E, e2).has_value());
         EXPECT_TRUE(t.store().RevokeMember(t.ctx_, t.room_, O, o1, E, "").has_value());
         EXPECT_EQ(t.lastAudit().Details,
                   (std::map<std::string, std::string>{{"device", ""}, {"person", E}, {"room", t.room_}}));
         EXPECT_EQ(t.members().size(), 1u);
         auto by_invite = t.store().AcceptInvite(t.ctx_, t.invite("reader").Token, E, e4);
         EXPECT_TRUE(!by_invite && by_invite.error().Is(ErrNotMember));
         auto again = t.store().RevokeMember(t.ctx_, t.room_, O, o1, E, "");
         EXPECT_TRUE(!again && again.error().Is(ErrNotMember));
         return t.store().JoinVerified(t.ctx_, t.room_, E, e3);
       },
       &ErrNotMember,
       nullptr,
       {"invite_create", "member_revoke", "invite_create"}},
      {"OwnerCannotRemoveThemself",
       [](HubRooms& t) -> Status { return t.store().RevokeMember(t.ctx_, t.room_, O, o1, O, ""); },
       &ErrCannotRevokeOwner,
       nullptr,
       {}},
      {"OwnerCannotChangeTheirOwnRole",
       [](HubRooms& t) -> Status { return t.store().SetMemberRole(t.ctx_, t.room_, O, o1, O, "reader"); },
       &ErrCannotRevokeOwner,
       nullptr,
       {}},
      {"RemovingNeedsAPerson",
       [](HubRooms& t) -> Status { return t.store().RevokeMember(t.ctx_, t.room_, O, o1, "  ", ""); },
       nullptr,
       "hub: personKey is required",
       {}},
      {"RoleChangeReachesEveryDevice",
       [](HubRooms& t) -> Status {
         t.admitEditor();
         EXPECT_TRUE(t.store().JoinVerified(t.ctx_, t.room_, E, e2).has_value());
         EXPECT_TRUE(t.store().SetMemberRole(t.ctx_, t.room_, O, o1, E, "reader").has_value());
         for (const auto& d : {e1, e2}) {
           auto role = t.store().memberRole(t.ctx_, t.room_, E, d);
           EXPECT_TRUE(role.has_value() && *role == RoleReader);
         }
         return t.store().SetMemberRole(t.ctx_, t.room_, O, o1, X, "editor");
       },
       &ErrNotMember,
       nullptr,
       {"invite_create", "member_role"}},
      {"RoleOwnerCannotBeGiven",
       [](HubRooms& t) -> Status {
         t.admitEditor();
         return t.store().SetMemberRole(t.ctx_, t.room_, O, o1, E, "owner");
       },
       nullptr,
       "hub: select a member and editor or reader access",
       {"invite_create"}},
      {"RevokingARevokedInvitationRecordsOnce",
       [](HubRooms& t) -> Status {
         const Invitation inv = t.invite("reader");
         EXPECT_TRUE(t.store().RevokeInvite(t.ctx_, inv.Token, O, o1).has_value());
         EXPECT_EQ(t.lastAudit().Details,
                   (std::map<std::string, std::string>{{"room", t.room_}, {"token", base::Sha256Hex(inv.Token)}}));
         EXPECT_TRUE(t.store().RevokeInvite(t.ctx_, inv.Token, O, o1).has_value());
         return t.store().RevokeInvite(t.ctx_, " ", O, o1);
       },
       &ErrInvitationNotFound,
       nullptr,
       {"invite_create", "invite_revoke"}},
      {"UnknownRoomIsNotFound",
       [](HubRooms& t) -> Status { return StatusOf(t.store().GetRoom(t.ctx_, "nope")); },
       nullptr,
       "hub: room \"nope\" not found",
       {}},
  };
}

TEST_P(HubRoomsTable, Case) {
  const RoomCase& c = GetParam();
  Status got = c.run(*this);
  if (c.want_is != nullptr) {
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(*c.want_is)) << got.error().Message();
  } else if (c.want_text != nullptr) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want_text);
  } else {
    EXPECT_TRUE(got.has_value()) << got.error().Message();
  }
  std::vector<std::string> want_audit = {"room_create"};
  want_audit.insert(want_audit.end(), c.audit.begin(), c.audit.end());
  EXPECT_EQ(auditTypes(), want_audit);
}

INSTANTIATE_TEST_SUITE_P(Rows, HubRoomsTable, ::testing::ValuesIn(roomCases()), rowName);

}  // namespace
}  // namespace zar::hub
