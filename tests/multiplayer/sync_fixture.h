// A project bound to a room on a real `zar hub serve`, and a second member who makes
// the room's revisions: the project at <dir>/a/project (its identity owns the room) has
// the path volume "shared" at <dir>/shared bound to the room; the member "b" is an
// editor with a client of its own. The sync manager's clocks are the test's.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../support/env.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "config/bindings.h"
#include "config/multiplayerfiles.h"
#include "fixtures.h"
#include "multiplayer/pull.h"
#include "multiplayer/push.h"

namespace zar::multiplayer::testing {

inline std::string ContentHash(const std::string& content) { return "sha256:" + base::Sha256Hex(content); }

// 2026-01-02 03:04:05 UTC.
inline constexpr int64_t kTestNow = 1767323045;
inline const std::string kTestDate = "2026-01-02";

class SyncTest : public ::testing::Test {
 protected:
  TempDir dir_;
  zar::testing::ScopedEnv cache_{"XDG_CACHE_HOME", dir_ / "cache"};
  HubProcess hub_{dir_};
  std::shared_ptr<const Identity> a_ = NewIdentity(dir_, "a");
  std::shared_ptr<const Identity> b_ = NewIdentity(dir_, "b");
  const std::string root_ = dir_ / "a/project";
  const std::string host_ = dir_ / "shared";
  std::string room_;
  std::unique_ptr<SyncManager> mgr_;
  syncState st_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(std::chrono::seconds(kTestNow));

  void SetUp() override {
    ASSERT_TRUE(a_ && b_);
    auto room = NewClient(hub_.URL()).ForRoom("", a_).CreateRoom(Bg(), "r");
    ASSERT_TRUE(room) << room.error().Message();
    room_ = room->ID;
    auto invite = AClient().CreateInvite(Bg(), room_, "editor", 3600);
    ASSERT_TRUE(invite) << invite.error().Message();
    auto accepted = NewClient(hub_.URL()).ForRoom("", b_).AcceptInvite(Bg(), invite->Token, b_);
    ASSERT_TRUE(accepted) << accepted.error().Message();
    ASSERT_TRUE(base::MkdirAll(host_));
    WriteConfig(0);
    OpenManager();
    st_.role = hub::RoleOwner;
  }

  void WriteConfig(int64_t cursor) {
    dir_.Write("a/project/.zevarizov/config.toml",
               "[[volumes]]\nid = \"shared\"\npath = \"" + host_ + "\"\n\n[multiplayer]\nidentity_folder = \"" +
                   dir_ / "a/identity" + "\"\n\n[[multiplayer.bindings]]\nvolume = \"shared\"\nhub = \"" +
                   hub_.URL() + "\"\nroom_id = \"" + room_ + "\"\ncursor = " + std::to_string(cursor) + "\n");
  }
  void OpenManager() {
    auto e = NewEngine(root_);
    ASSERT_TRUE(e) << e.error().Message();
    mgr_ = std::make_unique<SyncManager>(std::move(*e));
    mgr_->now = [this] { return now_; };
    mgr_->suppress.now = [this] { return now_; };
  }

  // How a's own conflict copies name their author.
  std::string Me() const { return a_->PersonPublic.substr(0, 8); }
  Client AClient() const { return NewClient(hub_.URL()).ForRoom(room_, a_); }
  Client BClient() const { return NewClient(hub_.URL()).ForRoom(room_, b_); }
  Binding Bound() {
    auto b = mgr_->activeBinding("shared");
    EXPECT_TRUE(b && *b) << (b ? "no binding" : b.error().Message());
    return b && *b ? **b : Binding{};
  }
  int64_t Cursor() { return Bound().Cursor; }
  int64_t RoomRevision() {
    auto info = AClient().GetRoom(Bg(), room_);
    EXPECT_TRUE(info) << info.error().Message();
    return info ? info->Revision : -1;
  }

  // One revision by b: files (path -> content) created or updated, then the other
  // operations as given.
  int64_t BCommit(const std::map<std::string, std::string>& files, std::vector<Operation> more = {},
                  const std::string& op = "create") {
    Client c = BClient();
    std::vector<Operation> ops;
    for (const auto& [path, content] : files) {
      const std::string local = dir_ / ("b-upload-" + base::Sha256Hex(content));
      dir_.Write("b-upload-" + base::Sha256Hex(content), content);
      auto hash = c.UploadFile(Bg(), room_, local);
      EXPECT_TRUE(hash) << hash.error().Message();
      ops.push_back(Operation{.Op = op, .Path = path, .Hash = hash ? *hash : ""});
    }
    for (Operation& o : more) ops.push_back(std::move(o));
    auto rev = c.SubmitChangeset(Bg(), *base::RandomHex(32), room_, RoomRevision(), b_->PersonPublic,
                                 b_->DevicePublic, ops);
    EXPECT_TRUE(rev) << rev.error().Message();
    return rev ? *rev : -1;
  }
  // b uploads content and answers its hash, for operations made by hand.
  std::string BUpload(const std::string& content) {
    dir_.Write("b-upload-" + base::Sha256Hex(content), content);
    auto hash = BClient().UploadFile(Bg(), room_, dir_ / ("b-upload-" + base::Sha256Hex(content)));
    EXPECT_TRUE(hash) << hash.error().Message();
    return hash ? *hash : "";
  }

  Status Pull() { return mgr_->pullThrough(Bg(), AClient(), st_, Bound()); }
  void MustPull() {
    auto st = Pull();
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::string Local(const std::string& rel) const { return ReadFile(host_ + "/" + rel); }
  void WriteLocal(const std::string& rel, const std::string& content) const { dir_.Write("shared/" + rel, content); }
  bool LocalExists(const std::string& rel) const { return base::Exists(host_ + "/" + rel); }
  std::vector<std::string> Conflicts() const {
    auto c = ScanConflictPaths(host_);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : std::vector<std::string>{};
  }
  config::MultiplayerBaseline BaselineFile() const {
    auto b = config::LoadMultiplayerBaseline(root_, "shared");
    EXPECT_TRUE(b) << b.error().Message();
    return b ? *b : config::MultiplayerBaseline{};
  }
  std::vector<config::OutboundChangeset> Queue() const {
    auto q = config::LoadOutboundQueue(root_, "shared");
    EXPECT_TRUE(q) << q.error().Message();
    return q ? *q : std::vector<config::OutboundChangeset>{};
  }
  // Every name below the bound folder, hidden ones included.
  std::vector<std::string> AllNames() const {
    std::vector<std::string> out;
    base::Walk(host_, [&](const std::string& path, const base::DirEntry&, const Error*) {
      if (path != host_) out.push_back(path.substr(host_.size() + 1));
      return base::WalkAction::Continue;
    });
    return out;
  }
  // The local operations of the whole folder against the baseline in memory.
  std::vector<Operation> LocalOps() {
    auto paths = localTreePaths(host_, st_.snapshot(), config::Scan{});
    EXPECT_TRUE(paths) << paths.error().Message();
    return buildLocalOps(host_, st_.snapshot(), paths ? *paths : std::vector<std::string>{});
  }
  Status Submit(const std::vector<Operation>& ops) {
    return mgr_->submitOps(Bg(), AClient(), *a_, ops, st_, Bound());
  }
};

}  // namespace zar::multiplayer::testing
