// The multiplayer failure answers, and the engine's room operations against a real
// `zar hub serve`: the main lock they hold (and the report does not), the
// configuration copy they bring up to date, and the hub's texts as the routes map them.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "../multiplayer/fixtures.h"
#include "../support/env.h"
#include "app/core/core.h"
#include "app/covers/project_covers.h"
#include "app/editing/project_editing.h"
#include "app/engine.h"
#include "app/tags/project_tags.h"
#include "app/multiplayer/multiplayer.h"
#include "base/hash.h"
#include "config/multiplayerfiles.h"
#include "multiplayer/client.h"
#include "multiplayer/engine.h"
#include "multiplayer/rooms.h"
#include "multiplayer/transfer.h"
#include "net/recorder.h"
#include "server/api/notes/live.h"
#include "server/api/notes/multiplayer.h"
// Last: it hides the type Status inside the multiplayer namespace.
#include "multiplayer/status.h"

namespace zar::server {
namespace {

using namespace std::chrono_literals;
using api::notes::writeMultiplayerErr;
using multiplayer::testing::HubProcess;
using multiplayer::testing::ScriptedHub;
using zar::testing::Bg;
using zar::testing::TempDir;

std::pair<int, std::string> Answer(const Error& err) {
  net::Recorder w;
  writeMultiplayerErr(w, err);
  return {w.Code(), w.Body()};
}

TEST(MultiplayerErrors, StatusByIdentityThenByPhrase) {
  struct Case {
    Error err;
    int status;
  };
  const std::vector<Case> cases = {
      {Error(multiplayer::ErrHomeRoom), 400},
      {Error(multiplayer::ErrIdentityFolderNotSet), 400},
      {Errorf("multiplayer: identity folder: %w", multiplayer::ErrIdentityInRoom), 400},
      {Error(multiplayer::ErrReaderRole), 400},
      {Error("multiplayer: identity folder \"a\" must be an absolute path"), 400},
      {Error("multiplayer: unknown volume \"@x\""), 400},
      {Error("multiplayer: invalid home subfolder bind"), 400},
      {Error("multiplayer: hub error: invitation expired"), 400},
      {Error("multiplayer: hub error: invitation revoked"), 400},
      // The phrases count only in the package's own texts.
      {Error("config: unknown volume \"x\""), 500},
      {Error("multiplayer: hub error: not a member"), 403},
      {Error("multiplayer: hub error: insufficient role"), 403},
      {Error("multiplayer: hub error: cannot revoke room owner"), 403},
      {Error("multiplayer: not a member"), 500},
      {Error("multiplayer: 2 local change batches have not reached the hub; reconnect and wait for sync before "
             "stopping sharing"),
       409},
      {Error("multiplayer: hub error: room is closed"), 409},
      {Error("multiplayer: 3 local file changes have not reached the hub; resume sharing and wait for sync"), 500},
      {Error("multiplayer: no binding for volume \"x\""), 404},
      {Error("multiplayer: no active multiplayer binding"), 404},
      {Error("multiplayer: hub error: invitation not found"), 500},
      {Error("multiplayer: hub returned HTTP 502"), 500},
      {Error("multiplayer: --bind is required"), 500},
      {Error("multiplayer: --hub URL \"x\" must start with http:// or https://"), 500},
  };
  for (const Case& c : cases) {
    auto [status, body] = Answer(c.err);
    EXPECT_EQ(status, c.status) << c.err.Message();
    EXPECT_EQ(body, c.err.Message() + "\n");
  }
}

TEST(MultiplayerErrors, LiveNoteFailuresBeforeTheSharedMapping) {
  const std::vector<std::pair<Error, int>> cases = {
      {Error(multiplayer::ErrReaderRole), 403},
      {Error("multiplayer: path is not in a multiplayer binding"), 400},
      {Error("multiplayer: live editing requires a .note path"), 400},
      {Error("multiplayer: join live session before cursor"), 400},
      {Error("multiplayer: no live session for volume \"photos\"; sync loop must be connected"), 503},
      {Error("multiplayer: no live session for volume \"photos\""), 503},
      {Error("multiplayer: this Hub supports file sharing but not live note editing"), 500},
      {Error("multiplayer: note is not in a live session"), 500},
      {Error("multiplayer: no binding for volume \"x\""), 404},
  };
  for (const auto& [err, status] : cases) {
    net::Recorder w;
    api::notes::writeLiveNoteErr(w, err);
    EXPECT_EQ(w.Code(), status) << err.Message();
    EXPECT_EQ(w.Body(), err.Message() + "\n");
  }
}

class EngineRooms : public ::testing::Test {
 protected:
  TempDir dir_{"zar-mp-engine-"};
  zar::testing::ScopedEnv cache_{"XDG_CACHE_HOME", dir_ / "cache"};
  zar::testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_ / "xdg"};
  HubProcess hub_{dir_};
  std::shared_ptr<app::Engine> engine_;

  void SetUp() override {
    dir_.Write("photos/a.txt", "a\n");
    dir_.Write("project/.zevarizov/config.toml", "[[volumes]]\nid = \"photos\"\npath = \"" + dir_ / "photos" +
                                                     "\"\n\n[multiplayer]\nidentity_folder = \"" + dir_ / "id" +
                                                     "\"\n");
    auto e = app::Engine::Open(dir_ / "project");
    ASSERT_TRUE(e) << e.error().Message();
    engine_ = std::move(*e);
  }
  void TearDown() override {
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
  }
  app::ProjectMultiplayer& Rooms() { return engine_->Multiplayer(); }
  std::vector<config::MultiplayerBinding> Copy() const { return engine_->ConfigSnapshot().Multiplayer.Bindings; }
};

TEST_F(EngineRooms, OperationsHoldTheMainLockAndBringTheCopyUpToDate) {
  auto created = Rooms().CreateMultiplayerRoom(Bg(), hub_.URL() + "/", "@photos", "Trip");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->VolumeID, "photos");
  EXPECT_EQ(created->Hub, hub_.URL());
  ASSERT_EQ(Copy().size(), 1u);
  EXPECT_EQ(Copy()[0].RoomID, created->RoomID);
  EXPECT_EQ(engine_->ConfigSnapshot().Multiplayer.Hub, hub_.URL());

  {
    // The report runs beside whatever holds the lock; a room operation waits for it.
    auto held = engine_->core().lock();
    auto report = std::async(std::launch::async, [&] { return Rooms().MultiplayerStatus(Bg()); });
    ASSERT_EQ(report.wait_for(60s), std::future_status::ready);
    auto got = report.get();
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->Bindings.size(), 1u);
    EXPECT_EQ(got->Bindings[0].Role, "owner");
    EXPECT_EQ(got->Bindings[0].RoomName, "Trip");
    auto pause = std::async(std::launch::async, [&] { return Rooms().PauseMultiplayer("photos", true); });
    EXPECT_EQ(pause.wait_for(100ms), std::future_status::timeout);
    held.unlock();
    auto paused = pause.get();
    ASSERT_TRUE(paused) << paused.error().Message();
  }
  ASSERT_EQ(Copy().size(), 1u);
  EXPECT_TRUE(Copy()[0].Paused);
  ASSERT_TRUE(Rooms().PauseMultiplayer("photos", false));
  EXPECT_FALSE(Copy()[0].Paused);

  auto link = Rooms().InviteMultiplayer(Bg(), "photos", "reader", 600);
  ASSERT_TRUE(link) << link.error().Message();
  ASSERT_TRUE(Rooms().RevokeMultiplayerInvite(Bg(), "photos", *link));
  auto unknown = Rooms().RevokeMultiplayerInvite(Bg(), "photos", "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Answer(unknown.error()),
            (std::pair<int, std::string>{500, "multiplayer: hub error: invitation not found\n"}));

  // The identity folder stays out of the bound folder, with the package's own error.
  auto inside = Rooms().SetMultiplayerIdentity(dir_ / "photos/id");
  ASSERT_FALSE(inside);
  EXPECT_TRUE(inside.error().Is(multiplayer::ErrIdentityInRoom)) << inside.error().Message();
  EXPECT_EQ(engine_->ConfigSnapshot().Multiplayer.IdentityFolder, dir_ / "id");

  // No sync runs here, so the folder's file never reached the room.
  auto unsent = Rooms().CloseMultiplayerRoom(Bg(), "photos");
  ASSERT_FALSE(unsent);
  EXPECT_EQ(Answer(unsent.error()),
            (std::pair<int, std::string>{
                500, "multiplayer: 1 local file changes have not reached the hub; resume sharing and wait for sync\n"}));
  EXPECT_FALSE(Copy()[0].Closed);
  ASSERT_TRUE(base::RemoveAll(dir_ / "photos/a.txt"));
  auto closed = Rooms().CloseMultiplayerRoom(Bg(), "photos");
  ASSERT_TRUE(closed) << closed.error().Message();
  EXPECT_TRUE(Copy()[0].Closed);
  ASSERT_TRUE(Rooms().LeaveMultiplayer(""));
  EXPECT_TRUE(Copy().empty());
  ASSERT_TRUE(Rooms().SetMultiplayerIdentity(" " + dir_ / "id2" + " "));
  EXPECT_EQ(engine_->ConfigSnapshot().Multiplayer.IdentityFolder, dir_ / "id2");
  auto none = Rooms().LeaveMultiplayer("");
  ASSERT_FALSE(none);
  EXPECT_EQ(Answer(none.error()), (std::pair<int, std::string>{404, "multiplayer: no active multiplayer binding\n"}));
}

TEST_F(EngineRooms, AHubFailureWithoutAMessageIsAServerError) {
  ScriptedHub broken([](net::ResponseWriter& w, net::Request& r, const std::string&) {
    if (r.Path == "/hub/v1/capabilities") return ScriptedHub::AnswerCapabilities(w);
    ScriptedHub::Reply(w, 500, "", "text/plain");
  });
  const std::string before = engine_->ConfigSnapshot().Multiplayer.Hub;
  auto joined = Rooms().JoinMultiplayerRoom(Bg(), broken.URL(), "@photos", "r1");
  ASSERT_FALSE(joined);
  EXPECT_EQ(Answer(joined.error()), (std::pair<int, std::string>{500, "multiplayer: hub returned HTTP 500\n"}));
  EXPECT_TRUE(Copy().empty());
  EXPECT_EQ(engine_->ConfigSnapshot().Multiplayer.Hub, before);
}


// What another member's changesets bring into this engine's folder goes through the
// engine: a rename keeps the file's tags and covers, and a file an external editor
// holds is left alone and the operation reported.
class InboundWrites : public EngineRooms {
 protected:
  std::string other_ = dir_ / "A";
  std::optional<multiplayer::Engine> a_;

  void SetUp() override {
    EngineRooms::SetUp();
    ASSERT_TRUE(base::MkdirAll(dir_ / "A-photos"));
    dir_.Write("A/.zevarizov/config.toml", "[[volumes]]\nid = \"photos\"\npath = \"" + dir_ / "A-photos" +
                                               "\"\n\n[multiplayer]\nidentity_folder = \"" + dir_ / "idA" + "\"\n");
    auto a = multiplayer::NewEngine(other_);
    ASSERT_TRUE(a) << a.error().Message();
    a_ = std::move(*a);
    auto room = multiplayer::CreateRoom(*a_, Bg(), hub_.URL(), "@photos", "Trip");
    ASSERT_TRUE(room) << room.error().Message();
    auto invite = multiplayer::Invite(*a_, Bg(), "photos", "editor", 600);
    ASSERT_TRUE(invite) << invite.error().Message();
    auto joined = Rooms().JoinMultiplayerViaInvite(Bg(), hub_.URL(), "@photos", *invite);
    ASSERT_TRUE(joined) << joined.error().Message();
  }
  // A writes rel and sends it.
  void Send(const std::string& rel, const std::string& data) {
    dir_.Write("A-photos/" + rel, data);
    auto rev = multiplayer::PushFile(*a_, Bg(), "photos", rel);
    ASSERT_TRUE(rev) << rev.error().Message();
  }
  // A renames from to to on disk and sends the rename as one operation.
  void SendRename(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename((dir_ / ("A-photos/" + from)).c_str(), (dir_ / ("A-photos/" + to)).c_str()), 0);
    auto bound = a_->ActiveBinding("photos");
    ASSERT_TRUE(bound && *bound);
    auto id = a_->LoadIdentity();
    ASSERT_TRUE(id) << id.error().Message();
    auto identity = std::make_shared<const multiplayer::Identity>(*id);
    auto hash = multiplayer::fileHash(Bg(), dir_ / ("A-photos/" + to));
    ASSERT_TRUE(hash);
    auto cs = multiplayer::randomChangesetID();
    ASSERT_TRUE(cs);
    auto rev = multiplayer::NewClient((*bound)->Hub)
                   .ForRoom((*bound)->RoomID, identity)
                   .SubmitChangeset(Bg(), *cs, (*bound)->RoomID, (*bound)->Cursor, identity->PersonPublic,
                                    identity->DevicePublic,
                                    {multiplayer::Operation{.Op = "rename", .Path = to, .From = from, .Hash = *hash}});
    ASSERT_TRUE(rev) << rev.error().Message();
  }
  void Pull() {
    auto cursor = Rooms().PullMultiplayer(Bg(), "photos");
    ASSERT_TRUE(cursor) << cursor.error().Message();
  }
};

TEST_F(InboundWrites, ARenameKeepsTagsAndCovers) {
  Send("pics/c.jpg", "c");
  ASSERT_NO_FATAL_FAILURE(Pull());
  ASSERT_EQ(zar::testing::ReadFile(dir_ / "photos/pics/c.jpg"), "c");
  ASSERT_TRUE(engine_->Tags().TagPath(Bg(), "@photos/pics/c.jpg", "keep"));
  ASSERT_TRUE(engine_->Covers().AddCover(Bg(), "@photos/pics", "@photos/pics/c.jpg"));

  ASSERT_NO_FATAL_FAILURE(SendRename("pics/c.jpg", "pics/d.jpg"));
  ASSERT_NO_FATAL_FAILURE(Pull());
  ASSERT_EQ(zar::testing::ReadFile(dir_ / "photos/pics/d.jpg"), "c");
  EXPECT_FALSE(base::Exists(dir_ / "photos/pics/c.jpg"));
  auto tags = engine_->Tags().TagsFor(Bg(), "@photos/pics/d.jpg");
  ASSERT_TRUE(tags) << tags.error().Message();
  ASSERT_EQ(tags->size(), 1u);
  EXPECT_EQ((*tags)[0].Name, "keep");
  auto covers = engine_->Covers().Covers(Bg());
  ASSERT_TRUE(covers) << covers.error().Message();
  EXPECT_EQ(*covers, (std::map<std::string, std::vector<std::string>>{{"@photos/pics", {"@photos/pics/d.jpg"}}}));
}

TEST_F(InboundWrites, AChangesetOfManyFilesIsIndexedWithWhatArrived) {
  // One changeset of more files than are inspected one by one: the index takes each
  // at the content the pull placed.
  auto bound = a_->ActiveBinding("photos");
  ASSERT_TRUE(bound && *bound);
  auto id = a_->LoadIdentity();
  ASSERT_TRUE(id) << id.error().Message();
  auto identity = std::make_shared<const multiplayer::Identity>(*id);
  const multiplayer::Client a = multiplayer::NewClient((*bound)->Hub).ForRoom((*bound)->RoomID, identity);
  std::vector<multiplayer::Operation> ops;
  for (int i = 0; i < 40; ++i) {
    const std::string rel = "batch/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt";
    dir_.Write("A-photos/" + rel, "content " + std::to_string(i));
    auto hash = a.UploadFile(Bg(), (*bound)->RoomID, dir_ / ("A-photos/" + rel));
    ASSERT_TRUE(hash) << hash.error().Message();
    ops.push_back(multiplayer::Operation{.Op = "create", .Path = rel, .Hash = *hash});
  }
  auto cs = multiplayer::randomChangesetID();
  ASSERT_TRUE(cs);
  auto rev = a.SubmitChangeset(Bg(), *cs, (*bound)->RoomID, (*bound)->Cursor, identity->PersonPublic,
                               identity->DevicePublic, ops);
  ASSERT_TRUE(rev) << rev.error().Message();
  ASSERT_NO_FATAL_FAILURE(Pull());

  auto lk = engine_->core().lock();
  auto st = engine_->core().ensureVolumeIndexLocked("photos", false);
  ASSERT_TRUE(st && *st);
  for (int i = 0; i < 40; ++i) {
    const std::string rel = "batch/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt";
    auto rp = engine_->core().resolveLocked("@photos/" + rel);
    ASSERT_TRUE(rp) << rp.error().Message();
    auto row = app::getIndexRecord(**st, *rp);
    ASSERT_TRUE(row && *row) << rel;
    EXPECT_EQ((*row)->Hash, base::Sha256Hex("content " + std::to_string(i))) << rel;
    EXPECT_EQ((*row)->Size, static_cast<int64_t>(("content " + std::to_string(i)).size())) << rel;
  }
}

TEST_F(InboundWrites, AFileAnEditorHoldsIsLeftAloneAndReported) {
  Send("doc.txt", "first");
  ASSERT_NO_FATAL_FAILURE(Pull());
  {
    auto lk = engine_->core().lock();
    engine_->core().changeConfigLocked([](config::Config& cfg) { cfg.Editing.Services["office"].Enabled = true; });
  }
  auto session = engine_->Editing().CreateEditingSession(Bg(), "alice", "office", true, true, "@photos/doc.txt",
                                                         app::EditingScope{true, true, false});
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_TRUE(engine_->Editing().AcquireEditingLease(session->first, "alice", "office", true, true, "L1"));

  Send("doc.txt", "second");
  Send("other.txt", "other");
  ASSERT_NO_FATAL_FAILURE(Pull());
  EXPECT_EQ(zar::testing::ReadFile(dir_ / "photos/doc.txt"), "first");
  EXPECT_EQ(zar::testing::ReadFile(dir_ / "photos/other.txt"), "other");
  auto skipped = config::LoadSkippedOperations(dir_ / "project", "photos");
  ASSERT_TRUE(skipped) << skipped.error().Message();
  ASSERT_EQ(skipped->size(), 1u);
  EXPECT_EQ((*skipped)[0].Path, "doc.txt");
  EXPECT_NE((*skipped)[0].Reason.find("file is leased by an external editor"), std::string::npos)
      << (*skipped)[0].Reason;
  // The claim is given back: with the editor gone the next change arrives.
  ASSERT_TRUE(engine_->Editing().RevokeEditingSession(session->second.ID));
  Send("doc.txt", "third");
  ASSERT_NO_FATAL_FAILURE(Pull());
  EXPECT_EQ(zar::testing::ReadFile(dir_ / "photos/doc.txt"), "third");
}

}  // namespace
}  // namespace zar::server
