// Bind values, stored bindings, the identity folder rules and the room path rules, over
// a project with two path volumes (one named Photos), a virtual volume and symlinks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "../support/env.h"
#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "multiplayer/engine.h"

namespace zar::multiplayer {
namespace {

using zar::testing::ScopedEnv;
using zar::testing::ReadFile;
using zar::testing::TempDir;

// A project at <dir>/project with the volumes pics ("Photos") and docs, both folders
// outside the project, and the virtual volume web.
class EngineTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const std::string root_ = dir_ / "project";

  std::string Volumes() const {
    return "[[volumes]]\nid = \"pics\"\nname = \"Photos\"\npath = \"" + dir_ / "photos" +
           "\"\n\n[[volumes]]\nid = \"docs\"\npath = \"" + dir_ / "docs" +
           "\"\n\n[[volumes]]\nid = \"web\"\nkind = \"virtual\"\nprovider = \"stub:web\"\nsource = \"web\"\n\n";
  }
  void WriteConfig(const std::string& text) const { dir_.Write("project/.zevarizov/config.toml", text); }
  std::string Config() const { return ReadFile(root_ + "/.zevarizov/config.toml"); }
  // A failed open still names this project, so a test going on after the failure can
  // never write outside its own folder.
  Engine Open() const {
    auto e = NewEngine(root_);
    EXPECT_TRUE(e) << e.error().Message();
    if (e) return std::move(*e);
    Engine fallback;
    fallback.Root = root_;
    return fallback;
  }
  void SetUp() override { WriteConfig(Volumes()); }
};

std::string Text(const Error& e) { return e.Message(); }

TEST_F(EngineTest, BindValues) {
  const Engine e = Open();
  struct Case {
    std::string spec;
    std::string volume, host, subpath;  // expected when err is empty
    std::string err;
  };
  const std::vector<Case> cases = {
      {"@HOME/Docs", "home", root_ + "/Docs", "Docs", ""},
      {" @home/x/.zevarizov ", "home", root_ + "/x/.zevarizov", "x/.zevarizov", ""},
      {"@Photos/sub", "pics", dir_ / "photos", "", ""},
      {"@pics", "pics", dir_ / "photos", "", ""},
      {"docs", "docs", dir_ / "docs", "", ""},
      {"@home/.zevarizov", "", "", "", "multiplayer: cannot bind reserved home path \"@home/.zevarizov\""},
      {"@home/.zevarizov/x", "", "", "", "multiplayer: cannot bind reserved home path \"@home/.zevarizov/x\""},
      {"@home/../x", "", "", "", "multiplayer: path escapes project root"},
      {"@", "", "", "", "multiplayer: invalid zar path"},
      {"@nosuch", "", "", "", "multiplayer: unknown volume \"@nosuch\""},
      {"nosuch", "", "", "", "multiplayer: unknown volume \"nosuch\""},
      // A bare value is an id, compared exactly: neither names nor other cases match.
      {"Photos", "", "", "", "multiplayer: unknown volume \"Photos\""},
      {"HOME", "", "", "", "multiplayer: unknown volume \"HOME\""},
      {"web", "", "", "", "multiplayer: volume \"web\" must be a path volume"},
      {"@web/x", "", "", "", "multiplayer: volume \"web\" must be a path volume"},
      {"  ", "", "", "", "multiplayer: --bind is required"},
  };
  for (const Case& c : cases) {
    auto got = resolveBindVolume(root_, c.spec, (*e.Config().value()));
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.spec;
      EXPECT_EQ(Text(got.error()), c.err) << c.spec;
      continue;
    }
    ASSERT_TRUE(got) << c.spec << ": " << got.error().Message();
    EXPECT_EQ(got->VolumeID, c.volume) << c.spec;
    EXPECT_EQ(got->HostPath, c.host) << c.spec;
    EXPECT_EQ(got->Subpath, c.subpath) << c.spec;
    EXPECT_EQ(ResolveBindVolume(root_, c.spec, (*e.Config().value())).value_or(""), c.volume) << c.spec;
  }
  for (const char* home : {"@home", "home", "@Home/", "@home/."}) {
    auto got = resolveBindVolume(root_, home, (*e.Config().value()));
    ASSERT_FALSE(got) << home;
    EXPECT_TRUE(got.error().Is(ErrHomeRoom)) << home << ": " << got.error().Message();
  }
}

TEST_F(EngineTest, HomeSubfolderHosts) {
  EXPECT_EQ(homeSubpathHost(root_ + "/./", "./a\\b/").value_or(""), root_ + "/a/b");
  struct Case {
    std::string subpath, err;
  };
  for (const Case& c : std::vector<Case>{
           {"", "multiplayer: invalid home subfolder bind"},
           {".zevarizov/db", "multiplayer: invalid home subfolder bind"},
           {"../x", "multiplayer: bind path \"@home/../x\" escapes project home"},
       }) {
    auto got = homeSubpathHost(root_, c.subpath);
    ASSERT_FALSE(got) << c.subpath;
    EXPECT_EQ(Text(got.error()), c.err);
  }
  EXPECT_TRUE(reservedHomeSubpath("/.zevarizov"));
  EXPECT_FALSE(reservedHomeSubpath(".zevarizovs/x"));
  EXPECT_FALSE(reservedHomeSubpath(".ZEVARIZOV"));
}

TEST_F(EngineTest, StoredRowsFollowTheVolumeDeclarations) {
  config::MultiplayerBinding home{"home", "Team/Notes", "http://127.0.0.1:1", "r1"};
  config::MultiplayerBinding pics{"pics", "", "http://127.0.0.1:1", "r2"};
  EXPECT_EQ(StoredBindSpec(home), "@home/Team/Notes");
  EXPECT_EQ(StoredBindSpec(pics), "pics");
  const Engine e = Open();
  auto bound = ResolveStoredBinding(root_, (*e.Config().value()), home);
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ(bound->HostPath, root_ + "/Team/Notes");
  // The volume moved: the row follows it.
  WriteConfig("[[volumes]]\nid = \"pics\"\npath = \"" + dir_ / "moved" + "\"\n");
  const Engine moved = Open();
  EXPECT_EQ(ResolveStoredBinding(root_, (*moved.Config().value()), pics).value_or(BindTarget{}).HostPath, dir_ / "moved");
}

TEST_F(EngineTest, ActiveBindingReadsTheFileEachTime) {
  Engine e = Open();
  auto none = e.ActiveBinding("pics");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  WriteConfig(Volumes() +
              "[multiplayer]\n"
              "[[multiplayer.bindings]]\nvolume = \"pics\"\nhub = \"http://127.0.0.1:7420\"\nroom_id = \"first\"\n"
              "cursor = 7\n\n"
              "[[multiplayer.bindings]]\nvolume = \"pics\"\nhub = \"http://127.0.0.1:7420\"\nroom_id = \"second\"\n\n"
              "[[multiplayer.bindings]]\nvolume = \"home\"\nsubpath = \"Shared\"\nhub = \"h\"\nroom_id = \"third\"\n");
  auto first = e.ActiveBinding("pics");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, (Binding{"pics", "", dir_ / "photos", "http://127.0.0.1:7420", "first", 7}));
  EXPECT_EQ((*e.Config().value()).Multiplayer.Bindings.size(), 3u);
  auto home = e.ActiveBinding("home");
  ASSERT_TRUE(home && home->has_value());
  EXPECT_EQ((*home)->HostPath, root_ + "/Shared");
  EXPECT_EQ((*home)->Subpath, "Shared");
  auto docs = e.ActiveBinding("docs");
  ASSERT_TRUE(docs);
  EXPECT_FALSE(docs->has_value());

  WriteConfig("[multiplayer\n");
  auto broken = e.ActiveBinding("pics");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(Text(broken.error()).starts_with("config: ")) << Text(broken.error());
}

TEST_F(EngineTest, IdentityFolderStaysOutOfBoundFolders) {
  WriteConfig(Volumes() +
              "[multiplayer]\n"
              "[[multiplayer.bindings]]\nvolume = \"pics\"\nhub = \"h\"\nroom_id = \"r1\"\n\n"
              "[[multiplayer.bindings]]\nvolume = \"home\"\nsubpath = \"Shared\"\nhub = \"h\"\nroom_id = \"r2\"\n");
  Engine e = Open();
  const std::string before = Config();
  for (const std::string& inside : {dir_ / "photos", dir_ / "photos/ids", root_ + "/Shared/./ids/"}) {
    auto st = e.SetIdentityFolder(inside);
    ASSERT_FALSE(st) << inside;
    EXPECT_TRUE(st.error().Is(ErrIdentityInRoom)) << inside << ": " << st.error().Message();
  }
  struct Case {
    std::string folder, err;
  };
  for (const Case& c : std::vector<Case>{
           {" ", "multiplayer: identity folder path is empty"},
           {"ids", "multiplayer: identity folder \"ids\" must be an absolute path"},
       }) {
    auto st = e.SetIdentityFolder(c.folder);
    ASSERT_FALSE(st);
    EXPECT_EQ(Text(st.error()), c.err);
  }
  EXPECT_EQ(Config(), before);
  auto req = RequireIdentityFolder((*e.Config().value()));
  ASSERT_FALSE(req);
  EXPECT_TRUE(req.error().Is(ErrIdentityFolderNotSet));

  // A bound folder below the identity folder is fine, and so is a neighbour whose name
  // merely begins with the bound folder's.
  for (const std::string& outside : {dir_.Path(), dir_ / "photos-ids"}) {
    auto st = e.SetIdentityFolder(outside + "/");
    ASSERT_TRUE(st) << outside << ": " << st.error().Message();
    EXPECT_EQ((*e.Config().value()).Multiplayer.IdentityFolder, outside);
    EXPECT_EQ(RequireIdentityFolder((*e.Config().value())).value_or(""), outside);
  }
  EXPECT_NE(Config().find("identity_folder = \"" + dir_ / "photos-ids" + "\""), std::string::npos) << Config();
}

TEST_F(EngineTest, BindingThatNoLongerResolvesBlocksIdentityChanges) {
  WriteConfig(Volumes() + "[multiplayer]\n[[multiplayer.bindings]]\nvolume = \"gone\"\nhub = \"h\"\nroom_id = \"r\"\n");
  Engine e = Open();
  const std::string before = Config();
  auto st = e.SetIdentityFolder(dir_ / "elsewhere");
  ASSERT_FALSE(st);
  EXPECT_EQ(Text(st.error()), "multiplayer: unknown volume \"gone\"");
  EXPECT_EQ(Config(), before);
}

TEST_F(EngineTest, EnsureIdentityFolder) {
  ScopedEnv xdg("XDG_CONFIG_HOME", dir_ / "xdg");
  Engine e = Open();
  ASSERT_TRUE(e.EnsureIdentityFolder());
  EXPECT_EQ((*e.Config().value()).Multiplayer.IdentityFolder, dir_ / "xdg/zar/identity");
  // The identity is made on first use, the device key inside the project.
  ASSERT_TRUE(e.SetDisplayName("Ana"));
  auto id = e.LoadIdentity();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->Folder, dir_ / "xdg/zar/identity");
  EXPECT_TRUE(base::Exists(dir_ / "xdg/zar/identity/person.key"));
  EXPECT_TRUE(base::Exists(root_ + "/.zevarizov/multiplayer/device.key"));
  EXPECT_EQ(ReadFile(dir_ / "xdg/zar/identity/display.txt").find("Ana"), 0u);

  // Any configured value is left alone, even one RequireIdentityFolder refuses.
  WriteConfig(Volumes() + "[multiplayer]\nidentity_folder = \"ids\"\n");
  Engine relative = Open();
  const std::string before = Config();
  ASSERT_TRUE(relative.EnsureIdentityFolder());
  EXPECT_EQ(Config(), before);
  auto req = RequireIdentityFolder((*relative.Config().value()));
  ASSERT_FALSE(req);
  EXPECT_EQ(Text(req.error()), "multiplayer: identity folder pointer \"ids\" must be an absolute path");
  EXPECT_EQ(Text(relative.LoadIdentity().error()), Text(req.error()));
}

TEST(RoomPathTest, Normalize) {
  struct Case {
    std::string in, out, err;
  };
  const std::vector<Case> cases = {
      {"a/../b", "b", ""},
      {"./a//b/", "a/b", ""},
      {"a\\b", "a/b", ""},
      {"..notes", "..notes", ""},
      {" a ", " a ", ""},
      {"a/../../b", "", "multiplayer: changeset path \"a/../../b\" escapes the room"},
      {"..", "", "multiplayer: changeset path \"..\" escapes the room"},
      {"../x", "", "multiplayer: changeset path \"../x\" escapes the room"},
      {"..\\x", "", "multiplayer: changeset path \"..\\\\x\" escapes the room"},
      {"/a", "", "multiplayer: changeset path \"/a\" must be relative"},
      {"\\a", "", "multiplayer: changeset path \"\\\\a\" must be relative"},
      {".", "", "multiplayer: changeset path is empty"},
      {"a/..", "", "multiplayer: changeset path is empty"},
      {"  ", "", "multiplayer: changeset path is empty or contains NUL"},
      {std::string("a\0b", 3), "", "multiplayer: changeset path is empty or contains NUL"},
  };
  for (const Case& c : cases) {
    auto got = normalizeRoomPath(c.in);
    if (c.err.empty()) {
      EXPECT_EQ(got.value_or("<error>"), c.out) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(Text(got.error()), c.err) << c.in;
    }
  }
}

TEST(RoomPathTest, ChangesetPaths) {
  struct Case {
    Operation op;
    std::string err;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{"create", "docs/.zevarizovs", "", "h"}, ""},
      {{"create", ".ZEVARIZOV/x", "", "h"}, ""},
      {{"rename", "b.txt", "a.txt", ""}, ""},
      {{"create", "docs/notes.zevarizov", "", "h"},
       "multiplayer: changeset cannot name .zevarizov (path \"docs/notes.zevarizov\")"},
      {{"create", "docs/.zevarizov/x", "", "h"},
       "multiplayer: changeset cannot name .zevarizov (path \"docs/.zevarizov/x\")"},
      {{"create", "a\\.zevarizov\\x", "", "h"},
       "multiplayer: changeset cannot name .zevarizov (path \"a\\\\.zevarizov\\\\x\")"},
      {{"rename", "b.txt", ".zevarizov/config.toml", ""},
       "multiplayer: changeset cannot name .zevarizov (path \".zevarizov/config.toml\")"},
      {{"rename", "b.txt", "../a.txt", ""},
       "multiplayer: rename source: multiplayer: changeset path \"../a.txt\" escapes the room"},
      {{"delete", "/etc/passwd", "", ""}, "multiplayer: changeset path \"/etc/passwd\" must be relative"},
  };
  for (const Case& c : cases) {
    auto st = ValidateChangesetPaths({Operation{"create", "ok.txt", "", "h"}, c.op});
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.op.Path << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.op.Path;
      EXPECT_EQ(Text(st.error()), c.err);
    }
  }
}

// A room folder with links out of it, inside it and to nothing, a file where a folder
// would be, and a link to the room itself.
class ConfinedPathTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const std::string room_ = dir_ / "room";
  void SetUp() override {
    dir_.Write("outside/secret.txt", "s");
    dir_.Write("room/sub/x.txt", "x");
    dir_.Write("room/file", "f");
    ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (room_ + "/out").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (room_ + "/in").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (room_ + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink(room_.c_str(), (dir_ / "roomlink").c_str()), 0);
  }
};

TEST_F(ConfinedPathTest, LinksAndParents) {
  struct Case {
    std::string path, host, err;  // err is a prefix
  };
  const std::vector<Case> cases = {
      {"in/x.txt", room_ + "/in/x.txt", ""},
      {"in", room_ + "/in", ""},
      {"new/deeper/x.txt", room_ + "/new/deeper/x.txt", ""},
      {"sub/../sub/y.txt", room_ + "/sub/y.txt", ""},
      {"out/secret.txt", "", "multiplayer: changeset path \"out/secret.txt\" escapes the room"},
      {"out", "", "multiplayer: changeset path \"out\" escapes the room"},
      {"file/x", "", "multiplayer: room path \"file/x\" has a non-directory parent"},
      {"dangling/x", "", "multiplayer: resolve room path \"dangling/x\": "},
      {"dangling", "", "multiplayer: resolve room path \"dangling\": "},
      {"../room/in", "", "multiplayer: changeset path \"../room/in\" escapes the room"},
  };
  for (const std::string& folder : {room_, dir_ / "roomlink"}) {
    for (const Case& c : cases) {
      auto got = confinedRoomPath(folder, c.path);
      if (c.err.empty()) {
        ASSERT_TRUE(got) << folder << " " << c.path << ": " << got.error().Message();
        // The unresolved path under the folder as given.
        EXPECT_EQ(*got, folder + c.host.substr(room_.size())) << c.path;
      } else {
        ASSERT_FALSE(got) << folder << " " << c.path << " gave " << *got;
        EXPECT_TRUE(Text(got.error()).starts_with(c.err)) << Text(got.error());
      }
    }
  }
  auto missing = confinedRoomPath(dir_ / "no-room", "a.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Text(missing.error()).starts_with("multiplayer: room path: ")) << Text(missing.error());
}

TEST(PathWithinDirTest, Table) {
  struct Case {
    std::string folder, path;
    bool within;
  };
  for (const Case& c : std::vector<Case>{
           {"/a", "/a", true},
           {"/a/", "/a/b/../c", true},
           {"/a", "/a/..notes", true},
           {"/a", "/ab", false},
           {"/a", "/", false},
           {"/a/b", "/a/c", false},
           {"/", "/x", true},
       }) {
    EXPECT_EQ(pathWithinDir(c.folder, c.path), c.within) << c.folder << " " << c.path;
  }
}

TEST(ChangesetIDTest, RandomHex) {
  auto a = randomChangesetID(), b = randomChangesetID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zar::multiplayer
