// Two projects on one real `zar hub serve`: A at <dir>/A and B at <dir>/B, each with the
// path volume "photos" (<dir>/A-photos, <dir>/B-photos) and an identity folder of its own
// person (<dir>/idA, <dir>/idB). The user configuration folder is <dir>/xdg, so the
// default identity folder lands inside the test's folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../support/env.h"
#include "base/fsutil.h"
#include "config/bindings.h"
#include "config/multiplayerfiles.h"
#include "fixtures.h"
#include "multiplayer/engine.h"
#include "multiplayer/rooms.h"

namespace zar::multiplayer::testing {

class RoomsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  zar::testing::ScopedEnv cache_{"XDG_CACHE_HOME", dir_ / "cache"};
  zar::testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_ / "xdg"};
  HubProcess hub_{dir_};

  void SetUp() override {
    Project("A", true);
    Project("B", true);
  }

  std::string Root(const std::string& p) const { return dir_ / p; }
  std::string Host(const std::string& p) const { return dir_ / (p + "-photos"); }

  // A project with the volume photos, and its identity folder when with_identity.
  void Project(const std::string& p, bool with_identity, const std::string& extra = "") {
    ASSERT_TRUE(base::MkdirAll(Host(p)));
    std::string text = "[[volumes]]\nid = \"photos\"\npath = \"" + Host(p) + "\"\n" + extra;
    if (with_identity) text += "\n[multiplayer]\nidentity_folder = \"" + dir_ / ("id" + p) + "\"\n";
    dir_.Write(p + "/.zevarizov/config.toml", text);
  }
  Engine Eng(const std::string& p) {
    auto e = NewEngine(Root(p));
    EXPECT_TRUE(e) << e.error().Message();
    return e ? std::move(*e) : Engine{};
  }
  config::Config Cfg(const std::string& p) {
    auto c = config::Load(Root(p));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : config::Config{};
  }
  // A creates the room of its photos; answers the binding.
  Binding CreateA() {
    Engine a = Eng("A");
    auto b = CreateRoom(a, Bg(), hub_.URL() + "/", "@photos", "pics");
    EXPECT_TRUE(b) << b.error().Message();
    return b ? *b : Binding{};
  }
  // B joins A's room through an invitation with role.
  Binding JoinB(const std::string& role = "editor") {
    Engine a = Eng("A");
    auto link = Invite(a, Bg(), "photos", role, 3600);
    EXPECT_TRUE(link) << link.error().Message();
    Engine b = Eng("B");
    auto joined = JoinViaInvite(b, Bg(), "", "@photos", link ? *link : "");
    EXPECT_TRUE(joined) << joined.error().Message();
    return joined ? *joined : Binding{};
  }
  int64_t Push(const std::string& p, const std::string& path) {
    Engine e = Eng(p);
    auto rev = PushFile(e, Bg(), "photos", path);
    EXPECT_TRUE(rev) << rev.error().Message();
    return rev ? *rev : -1;
  }
  int64_t PullP(const std::string& p) {
    Engine e = Eng(p);
    auto rev = Pull(e, Bg(), "photos");
    EXPECT_TRUE(rev) << rev.error().Message();
    return rev ? *rev : -1;
  }
  void WriteIn(const std::string& p, const std::string& rel, const std::string& content) {
    dir_.Write(p + "-photos/" + rel, content);
  }
  std::string ReadIn(const std::string& p, const std::string& rel) { return ReadFile(Host(p) + "/" + rel); }
};

}  // namespace zar::multiplayer::testing
