// Live note sessions: where a note lies in a room, and two devices' managers over real
// room sockets of a `zar hub serve`: what each message does, and what is never sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "../support/env.h"
#include "base/fsutil.h"
#include "fixtures.h"
#include "multiplayer/live.h"
#include "multiplayer/live_state.h"

namespace zar::multiplayer::testing {
namespace {

config::Config locationConfig(const TempDir& dir) {
  config::Config cfg;
  config::Volume photos;
  photos.ID = "photos";
  photos.Path = dir / "photos";
  cfg.Volumes.push_back(photos);
  auto row = [](std::string volume, std::string sub) {
    config::MultiplayerBinding b;
    b.Volume = std::move(volume);
    b.Subpath = std::move(sub);
    b.Hub = "http://127.0.0.1:1";
    b.RoomID = "r";
    return b;
  };
  cfg.Multiplayer.Bindings = {row("photos", ""), row("home", "notes"), row("home", "notes/deep")};
  return cfg;
}

TEST(LiveNoteLocations, ProjectPathsAndRoomPaths) {
  TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir / "project/notes/deep"));
  ASSERT_TRUE(base::MkdirAll(dir / "photos/days"));
  const config::Config cfg = locationConfig(dir);
  struct Case {
    std::string path, volume, room, error;
  };
  const std::vector<Case> cases = {
      {"@photos/trip.note", "photos", "trip.note", ""},
      {"@photos/days/1.note", "photos", "days/1.note", ""},
      {"notes/a.note", "home", "a.note", ""},
      // The first row holding the note wins.
      {"notes/deep/b.note", "home", "deep/b.note", ""},
      {"@photos/..x.note", "", "", "multiplayer: path is not in a multiplayer binding"},
      {"other/c.note", "", "", "multiplayer: path is not in a multiplayer binding"},
      {"@photos/trip.txt", "", "", "multiplayer: live editing requires a .note path"},
  };
  for (const Case& c : cases) {
    auto got = ResolveLiveNoteBinding(dir / "project", c.path, cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Message(), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
    EXPECT_EQ(got->VolumeID, c.volume) << c.path;
    EXPECT_EQ(got->RoomPath, c.room) << c.path;
  }
  const auto& rows = cfg.Multiplayer.Bindings;
  EXPECT_EQ(projectNotePath("a.note", rows[0]).value_or(""), "@photos/a.note");
  EXPECT_EQ(projectNotePath("/x/a.note", rows[1]).value_or(""), "notes/x/a.note");
  config::MultiplayerBinding home_root = rows[1];
  home_root.Subpath.clear();
  EXPECT_EQ(projectNotePath("a.note", home_root).value_or(""), "a.note");
  auto refused = projectNotePath("a.txt", rows[0]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "multiplayer: live session requires a .note path");
}

// What one device's socket delivered, in arrival order, and its manager.
struct Device {
  std::string root, folder;
  std::shared_ptr<const Identity> id;
  std::unique_ptr<RoomEventsSession> session;
  std::shared_ptr<LiveSessionManager> manager;
  std::jthread reader;
  base::CancelableContext run = base::WithCancel(base::Context::Background());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // "join:<path>", "sync:<path>", "cursor:<path>:<anchor>"...

  void Saw(std::string what) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(what));
    cv.notify_all();
  }
  // Waits until what was seen; everything seen up to then.
  std::vector<std::string> Until(const std::string& what) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return std::find(seen.begin(), seen.end(), what) != seen.end(); });
    return seen;
  }
  size_t Count(const std::string& what) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), what));
  }
};

class LiveSessions : public ::testing::Test {
 protected:
  TempDir dir_;
  zar::testing::ScopedEnv cache_{"XDG_CACHE_HOME", dir_ / "cache"};
  HubProcess hub_{dir_};
  std::string room_;
  Device a_, b_;
  std::mutex eventsMu_;
  std::vector<LiveDocUIEvent> events_;

  void SetUp() override {
    a_.id = NewIdentity(dir_, "a");
    b_.id = NewIdentity(dir_, "b");
    ASSERT_TRUE(a_.id && b_.id);
    auto room = NewClient(hub_.URL()).ForRoom("", a_.id).CreateRoom(Bg(), "r");
    ASSERT_TRUE(room) << room.error().Message();
    room_ = room->ID;
    auto invite = ClientOf(a_).CreateInvite(Bg(), room_, "editor", 3600);
    ASSERT_TRUE(invite) << invite.error().Message();
    ASSERT_TRUE(NewClient(hub_.URL()).ForRoom("", b_.id).AcceptInvite(Bg(), invite->Token, b_.id));
    SetLiveDocUIPublisher([this](const LiveDocUIEvent& ev) {
      std::lock_guard lock(eventsMu_);
      events_.push_back(ev);
    });
    Open(a_, "a", hub::RoleOwner);
    Open(b_, "b", hub::RoleEditor);
  }
  void TearDown() override {
    for (Device* d : {&a_, &b_}) {
      if (d->manager) d->manager->Close();
      d->run.cancel();
      if (d->reader.joinable()) d->reader.join();
    }
    SetLiveDocUIPublisher(nullptr);
  }

  Client ClientOf(const Device& d) const { return NewClient(hub_.URL()).ForRoom(room_, d.id); }

  // The device's project with the volume shared holding trip.note and its socket.
  void Open(Device& d, const std::string& name, hub::Role role) {
    d.root = dir_ / (name + "/project");
    d.folder = dir_ / (name + "-shared");
    dir_.Write(name + "-shared/trip.note", R"({"title":"Trip","body":"Hello"})");
    dir_.Write(name + "-shared/other.note", R"({"title":"Other","body":"Other"})");
    dir_.Write(name + "/project/.zevarizov/config.toml",
               "[[volumes]]\nid = \"shared\"\npath = \"" + d.folder + "\"\n");
    config::MultiplayerBinding row;
    row.Volume = "shared";
    row.Hub = hub_.URL();
    row.RoomID = room_;
    Binding b{"shared", "", d.folder, hub_.URL(), room_, 0};
    auto dialed = ClientOf(d).DialRoomEvents(Bg(), room_, 0);
    ASSERT_TRUE(dialed) << dialed.error().Message();
    d.session = std::move(*dialed);
    d.manager = std::make_shared<LiveSessionManager>(d.root, row, b, ClientOf(d), d.id, role, d.session.get());
    registerLiveManager(d.root, "shared", d.manager);
    std::promise<void> connected;
    d.reader = std::jthread([&d, &connected] {
      RoomEventsCallbacks cb;
      cb.OnConnected = [&connected] { connected.set_value(); };
      cb.OnLiveJoin = [&d](const hub::LiveDocJoinEvent& ev) {
        d.manager->handleJoin(ev);
        d.Saw("join:" + ev.Path);
      };
      cb.OnLiveLeave = [&d](const hub::LiveDocLeaveEvent& ev) {
        d.manager->handleLeave(ev);
        d.Saw("leave:" + ev.Path);
      };
      cb.OnLiveSync = [&d](const hub::LiveDocSyncEvent& ev) {
        (void)d.manager->handleSync(d.run.ctx, ev);
        d.Saw("sync:" + ev.Path);
      };
      cb.OnLiveCursor = [&d](const hub::LiveDocCursorEvent& ev) {
        d.manager->handleCursor(ev);
        d.Saw("cursor:" + ev.Path + ":" + std::to_string(ev.Anchor));
      };
      (void)d.session->Run(d.run.ctx, "", 0, cb);
    });
    ASSERT_EQ(connected.get_future().wait_for(60s), std::future_status::ready);
  }
  // Waits until the hub holds both devices as joined to path: the later of the two
  // joins is relayed to the earlier, whichever it was.
  void BothJoined(const std::string& path) {
    ASSERT_TRUE(WaitUntil([&] { return a_.Count("join:" + path) + b_.Count("join:" + path) > 0; }));
  }
  std::vector<LiveDocUIEvent> Events(const std::string& type) {
    std::lock_guard lock(eventsMu_);
    std::vector<LiveDocUIEvent> out;
    for (const auto& ev : events_) {
      if (ev.Type == type) out.push_back(ev);
    }
    return out;
  }
};

TEST_F(LiveSessions, WhatIsSentAndWhatIsIgnored) {
  ASSERT_TRUE(b_.manager->Join(Bg(), "trip.note"));
  ASSERT_TRUE(a_.manager->Join(Bg(), "trip.note"));
  BothJoined("trip.note");
  const size_t joins = b_.Count("join:trip.note");
  // A's second join and a leave of a note it never joined send nothing: nothing more
  // reaches B before the cursor that follows them on A's socket.
  ASSERT_TRUE(a_.manager->Join(Bg(), "/trip.note"));
  ASSERT_TRUE(a_.manager->Leave(Bg(), "other.note"));
  ASSERT_TRUE(a_.manager->PublishCursor("trip.note", 7, 8));
  const auto seen = b_.Until("cursor:trip.note:7");
  EXPECT_EQ(static_cast<size_t>(std::count(seen.begin(), seen.end(), "join:trip.note")), joins)
      << ::testing::PrintToString(seen);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "leave:other.note"), 0);
  ASSERT_EQ(Events("cursor").size(), 1u);
  EXPECT_EQ(Events("cursor")[0].ProjectPath, "@shared/trip.note");
  EXPECT_EQ(Events("cursor")[0].PersonKey, a_.id->PersonPublic);

  // Messages with this device's own keys, blanks around them or not, are ignored; so
  // is a cursor for a note not joined here.
  for (const char* pad : {"", " "}) {
    hub::LiveDocCursorEvent own;
    own.Path = "trip.note";
    own.PersonKey = pad + b_.id->PersonPublic + pad;
    own.DeviceKey = pad + b_.id->DevicePublic;
    b_.manager->handleCursor(own);
  }
  hub::LiveDocCursorEvent elsewhere;
  elsewhere.Path = "other.note";
  elsewhere.PersonKey = a_.id->PersonPublic;
  elsewhere.DeviceKey = a_.id->DevicePublic;
  b_.manager->handleCursor(elsewhere);
  EXPECT_EQ(Events("cursor").size(), 1u);

  // An edit reaches B; B's body follows.
  auto edit = a_.manager->SpliceBody(Bg(), "trip.note", 5, 0, ", world");
  ASSERT_TRUE(edit) << edit.error().Message();
  EXPECT_EQ(edit->Body, "Hello, world");
  EXPECT_EQ(edit->Path, "@shared/trip.note");
  ASSERT_TRUE(WaitUntil([&] { return b_.manager->NoteBody(Bg(), "trip.note").value_or("") == "Hello, world"; }));
  EXPECT_FALSE(Events("sync").empty());
}

TEST_F(LiveSessions, ReadersAndNotesNotJoined) {
  ASSERT_TRUE(b_.manager->Join(Bg(), "trip.note"));
  b_.manager->SetRole(hub::RoleReader);
  auto refused = b_.manager->SpliceBody(Bg(), "trip.note", 0, 0, "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrReaderRole));
  EXPECT_EQ(b_.manager->NoteBody(Bg(), "trip.note").value_or(""), "Hello");
  // A reader still sends its cursor.
  ASSERT_TRUE(a_.manager->Join(Bg(), "trip.note"));
  BothJoined("trip.note");
  ASSERT_TRUE(b_.manager->PublishCursor("trip.note", 3, 3));
  a_.Until("cursor:trip.note:3");
  EXPECT_EQ(a_.Count("cursor:trip.note:3"), 1u);

  auto not_joined = a_.manager->SpliceBody(Bg(), "other.note", 0, 0, "x");
  ASSERT_FALSE(not_joined);
  EXPECT_EQ(not_joined.error().Message(), "multiplayer: join live session before editing");
  EXPECT_EQ(a_.manager->NoteBody(Bg(), "other.note").error().Message(), "multiplayer: note is not in a live session");
  EXPECT_EQ(a_.manager->PublishSelection("other.note", 1, 1).error().Message(),
            "multiplayer: join live session before selection");
  // Without a manager for a volume, the engine's entry points say so.
  auto eng = NewEngine(a_.root);
  ASSERT_TRUE(eng);
  EXPECT_EQ(JoinLiveNote(*eng, Bg(), "nope", "trip.note").error().Message(),
            "multiplayer: no live session for volume \"nope\"; sync loop must be connected");
  EXPECT_EQ(LiveNoteBody(*eng, Bg(), "nope", "trip.note").error().Message(),
            "multiplayer: no live session for volume \"nope\"");
  // A room followed by polling only has no socket to edit over.
  setLiveConnection(a_.root, "polled", "files-only");
  EXPECT_EQ(JoinLiveNote(*eng, Bg(), "polled", "trip.note").error().Message(),
            "multiplayer: this Hub supports file sharing but not live note editing");
  clearLiveBinding(a_.root, "polled");
  EXPECT_TRUE(JoinLiveNote(*eng, Bg(), "shared", "/other.note"));
}

}  // namespace
}  // namespace zar::multiplayer::testing
