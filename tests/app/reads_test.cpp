// Project information and health, the shortcut setting, and the file reads: index
// records, content windows, status, duplicates and folder listings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "app/engine.h"
#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/moves/project_moves.h"
#include "app/reads/project_reads.h"
#include "app/stats/project_stats.h"
#include "app/trash/project_trash.h"
#include "app/volumes/project_volumes.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "files/index/content.h"
#include "files/query/duplicates.h"
#include "files/index/errors.h"
#include "files/query/listing.h"
#include "files/query/media_library.h"
#include "files/scan/scanner.h"
#include "project_fixture.h"
#include "users/users.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

// A listing of dir, checked against the kept body the reader answers for it.
auto listedWithItsBody(Engine& e, std::string_view dir) {
  auto body = e.Reads().ListingBody(base::Context::Background(), dir);
  EXPECT_TRUE(body.has_value() && *body) << dir;
  auto l = e.Reads().Listing(base::Context::Background(), dir);
  EXPECT_TRUE(l.has_value()) << dir;
  if (l && body && *body) {
    EXPECT_EQ(json::Encode(*l).value() + "\n", **body) << dir;
  }
  return l;
}

TEST_F(ProjectTest, InfoHasEveryMemberAndTheRealPlatform) {
  Engine& e = Open();
  auto info = e.Reads().Info();
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Root, root_);
  EXPECT_EQ(info->Config, base::Join(root_, ".zevarizov", "config.toml"));
  EXPECT_EQ(info->Store, base::Join(root_, ".zevarizov", "db", "files.sqlite"));
  EXPECT_EQ(info->OS, "linux");
  EXPECT_EQ(info->Arch, "amd64");
  EXPECT_FALSE(info->Version.empty());
  EXPECT_FALSE(info->Go.empty());
  EXPECT_TRUE(info->WorkersLocal);
  EXPECT_EQ(info->Keys.LayoutCycle, "mod+\\");
  EXPECT_EQ(info->Keys.Screenshot, "mod+shift+s");

  std::string js = json::Encode(*info).value();
  for (std::string_view key : {"root", "name", "config", "store", "readOnly", "auth", "version", "commit", "built",
                               "go", "os", "arch", "features", "keys", "plugins", "scan", "workers",
                               "workersInProcess"}) {
    EXPECT_NE(js.find("\"" + std::string(key) + "\":"), std::string::npos) << key;
  }
  EXPECT_NE(js.find(R"("scannedAt":null)"), std::string::npos);
  EXPECT_NE(js.find(R"("features":{"canvases":)"), std::string::npos);
  EXPECT_NE(js.find(R"("plugins":{"catalog":)"), std::string::npos);
  EXPECT_EQ(js.find("\"user\""), std::string::npos);
  EXPECT_EQ(info->Features.size(), 4u);
  // Reading the information never creates the index.
  EXPECT_FALSE(base::Exists(info->Store));

  MarkScanned(*Shared(), "home");
  EXPECT_EQ(e.Reads().Info().value().ScannedAt, std::optional(base::Time::FromUnix(1700000000)));
}

// Info and Health keep the sign-in state and the home scan time between calls; each
// change to users.json or to the index must show in the very next answer.
TEST_F(ProjectTest, InfoAndHealthFollowAccountAndScanChanges) {
  Engine& e = Open();
  ASSERT_FALSE(e.Reads().Info().value().Auth);
  ASSERT_FALSE(e.Reads().Health().Auth);
  ASSERT_TRUE(users::WriteAdmin(root_, "correct horse battery"));
  EXPECT_TRUE(e.Reads().Info().value().Auth);
  EXPECT_TRUE(e.Reads().Health().Auth);
  // A broken file counts as off for the record and is read again once repaired.
  WriteFile(users::Path(root_), "{not json");
  EXPECT_FALSE(e.Reads().Health().Auth);
  ASSERT_TRUE(users::WriteAdmin(root_, "correct horse battery"));
  EXPECT_TRUE(e.Reads().Health().Auth);
  ASSERT_TRUE(base::RemoveAll(users::Path(root_)));
  EXPECT_FALSE(e.Reads().Info().value().Auth);

  auto st = Shared();
  MarkScanned(*st, "home");
  EXPECT_EQ(e.Reads().Info().value().ScannedAt, std::optional(base::Time::FromUnix(1700000000)));
  for (int64_t at : {1700000100, 1700000200}) {
    files::Meta m;
    m.Volume = "home";
    m.ScannedAt = base::Time::FromUnix(at);
    ASSERT_TRUE(st->WriteMeta(m).has_value());
    EXPECT_EQ(e.Reads().Info().value().ScannedAt, std::optional(base::Time::FromUnix(at)));
  }

  // Once the log was copied back, the next commit writes it over from its start and
  // leaves its length; on a file system with coarse times (a clock tick, or seconds) it
  // leaves the times as they were too. A scan time written then still shows.
  const std::string index = e.Reads().Info().value().Store;
  auto other = base::sqlite::Conn::Open(index);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  ASSERT_TRUE(other->Exec("PRAGMA wal_checkpoint(PASSIVE)").has_value());
  struct stat db_before {}, wal_before {};
  ASSERT_EQ(::stat(index.c_str(), &db_before), 0);
  ASSERT_EQ(::stat((index + "-wal").c_str(), &wal_before), 0);
  EXPECT_EQ(e.Reads().Info().value().ScannedAt, std::optional(base::Time::FromUnix(1700000200)));
  files::Meta later;
  later.Volume = "home";
  later.ScannedAt = base::Time::FromUnix(1700000300);
  ASSERT_TRUE(st->WriteMeta(later).has_value());
  for (const auto& [path, sb] : {std::pair{index, db_before}, std::pair{index + "-wal", wal_before}}) {
    const struct timespec times[2] = {sb.st_atim, sb.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    ASSERT_EQ(now.st_size, sb.st_size) << path;  // written over in place
  }
  EXPECT_EQ(e.Reads().Info().value().ScannedAt, std::optional(base::Time::FromUnix(1700000300)));
}

TEST_F(ProjectTest, SetKeyWritesConfigAndReportsDefaults) {
  Engine& e = Open();
  auto info = e.Reads().SetKey(" screenshot ", "");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Keys.Screenshot, "mod+shift+s");
  std::string toml = base::ReadFileLimited(base::Join(root_, ".zevarizov", "config.toml"), 1 << 20).value();
  EXPECT_NE(toml.find("screenshot = \"\""), std::string::npos) << toml;

  EXPECT_EQ(e.Reads().SetKey("layoutCycle", "Shift+Mod+K").value().Keys.LayoutCycle, "mod+shift+k");
  auto bad = e.Reads().SetKey("other", "mod+k");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "config: unknown key \"other\"");
}

TEST(HealthTest, AbsentEngineIsOnlyOK) {
  EXPECT_EQ(json::Encode(HealthOf(nullptr)).value(),
            R"({"ok":true,"name":"","auth":false,"readOnly":false,"scan":)" +
                json::Encode(ScanStatus{}).value() + R"(,"workers":0,"workersInProcess":false})");
}

TEST_F(ProjectTest, FileScansANeverScannedProjectAndNamesAMissingPath) {
  WriteFile(base::Join(root_, "docs", "a.txt"), "hello");
  Engine& e = Open();
  auto rec = e.Reads().File(base::Context::Background(), "docs/a.txt");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->Path, "@home/docs/a.txt");
  EXPECT_EQ(rec->Size, 5);
  auto missing = e.Reads().File(base::Context::Background(), "docs/nope.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "file not found: @home/docs/nope.txt");
}

TEST_F(ProjectTest, ContentWindowsAndStat) {
  WriteFile(base::Join(root_, "big.txt"), std::string(1 << 20, 'x'));
  WriteFile(base::Join(root_, "huge.txt"), std::string(3 << 20, 'y'));
  Engine& e = Open();
  struct Case {
    std::string path;
    int64_t offset, length;
    int64_t want_offset, want_len;
    bool truncated;
  };
  for (const Case& c : {Case{"big.txt", 5 << 20, 10, 1 << 20, 0, false},
                        Case{"big.txt", 0, 0, 0, files::kDefaultReadWindow, true},
                        Case{"huge.txt", 0, 10 << 20, 0, files::kNormalReadLimit, true}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.offset));
    auto got = e.Reads().Content(base::Context::Background(), c.path, c.offset, c.length);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Offset, c.want_offset);
    EXPECT_EQ(got->Length, c.want_len);
    EXPECT_EQ(got->Truncated, c.truncated);
    EXPECT_EQ(got->Rel, "@home/" + c.path);
  }
  EXPECT_TRUE(e.Reads().Content(base::Context::Background(), "gone.txt", 0, 0).error().Is(files::ErrNotFound));

  auto st = e.Reads().Stat("big.txt");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->Name, "big.txt");
  EXPECT_EQ(st->Size, 1 << 20);
  EXPECT_FALSE(st->IsDir);
  EXPECT_FALSE(e.Reads().Stat("gone.txt").has_value());
}

TEST_F(ProjectTest, ListingOfAnUnscannedProjectIsEmptyAndCreatesNoIndex) {
  Engine& e = Open();
  auto l = e.Reads().Listing(base::Context::Background(), "docs");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_TRUE(l->Files.empty());
  EXPECT_TRUE(l->Dirs.empty());
  auto names = e.Reads().ChildNames(base::Context::Background(), "");
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  EXPECT_TRUE(names->empty());
  EXPECT_FALSE(base::Exists(base::Join(root_, ".zevarizov", "db", "files.sqlite")));
}

TEST_F(ProjectTest, ListingReadsTheIndexAndFillsFolderFacts) {
  WriteFile(base::Join(root_, "docs", "sub", "b.txt"), "b");
  WriteFile(base::Join(root_, "docs", "a.txt"), "a");
  Engine& e = Open();
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "home").second.has_value());
  auto l = e.Reads().Listing(base::Context::Background(), "docs");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  ASSERT_EQ(l->Files.size(), 1u);
  EXPECT_EQ(l->Files[0].Name, "a.txt");
  ASSERT_EQ(l->Dirs.size(), 1u);
  EXPECT_EQ(l->Dirs[0].Name, "sub");
  EXPECT_FALSE(l->Dirs[0].Permissions.empty());
  EXPECT_TRUE(l->Dirs[0].Modified.has_value());
  EXPECT_FALSE(l->Permissions.empty());

  auto names = e.Reads().ChildNames(base::Context::Background(), "docs").value();
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub"}));
}

// Browse bodies are kept while nothing is reported changed on disk: after each change
// made behind the index's back, every body must be the one a reader with nothing kept
// gives, twice in a row (the second from what the first kept).
TEST_F(ProjectTest, KeptBrowseBodiesAnswerAsFreshOnesAfterChangesOnDisk) {
  for (const char* f : {"docs/a.txt", "docs/sub/b.txt", "docs/other/c.txt", "docs/deep/x/d.txt", "target/t.txt"}) {
    WriteFile(base::Join(root_, f), "x");
  }
  const std::string docs = base::Join(root_, "docs");
  ASSERT_EQ(::symlink("../target", base::Join(docs, "linked").c_str()), 0);
  Engine& e = Open();
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "home").second.has_value());
  const std::vector<std::string> dirs = {"", "docs", "docs/deep", "docs/sub"};
  auto expectFresh = [&](std::string_view step) {
    ProjectReads fresh(e.core(), e.Index(), e.Virtual(), e.Stats(), e.Sync());
    for (const std::string& dir : dirs) {
      auto want = fresh.ListingBody(base::Context::Background(), dir);
      ASSERT_TRUE(want.has_value() && *want) << step << " " << dir;
      for (int round = 0; round < 2; ++round) {
        auto got = e.Reads().ListingBody(base::Context::Background(), dir);
        ASSERT_TRUE(got.has_value() && *got) << step << " " << dir;
        EXPECT_EQ(**got, **want) << step << " " << dir << " " << round;
      }
      // The listing the other callers get agrees with the body.
      auto listing = e.Reads().Listing(base::Context::Background(), dir);
      ASSERT_TRUE(listing.has_value());
      EXPECT_EQ(json::Encode(*listing).value() + "\n", **want) << step << " " << dir;
    }
  };
  auto at = [&](std::string_view rel) { return base::Join(root_, std::string(rel)); };
  auto touch = [](const std::string& path, int64_t sec) {
    timespec times[2] = {{sec, 0}, {sec, 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
  };
  expectFresh("first listing");
  struct Change {
    const char* step;
    std::function<bool()> make;
  };
  const std::vector<Change> changes = {
      {"chmod a child", [&] { return ::chmod(at("docs/sub").c_str(), 0700) == 0; }},
      {"touch a child", [&] { return touch(at("docs/other"), 1000000000); }},
      {"mkdir in a child", [&] { return ::mkdir(at("docs/sub/new").c_str(), 0755) == 0; }},
      {"rmdir in a child", [&] { return ::rmdir(at("docs/sub/new").c_str()) == 0; }},
      {"mkdir in a grandchild", [&] { return ::mkdir(at("docs/deep/x/y").c_str(), 0755) == 0; }},
      {"chmod the listed folder", [&] { return ::chmod(docs.c_str(), 0750) == 0; }},
      {"a child renamed away",
       [&] { return ::rename(at("docs/other").c_str(), at("docs/other-gone").c_str()) == 0; }},
      {"a folder in its place",
       [&] { return ::mkdir(at("docs/other").c_str(), 0711) == 0 && touch(at("docs/other"), 1100000000); }},
      {"a change inside the linked folder", [&] { return ::mkdir(at("target/inner").c_str(), 0755) == 0; }},
      {"the link pointed elsewhere",
       [&] {
         return ::unlink(at("docs/linked").c_str()) == 0 && ::symlink("../docs/sub", at("docs/linked").c_str()) == 0;
       }},
      {"touch the link itself", [&] { return touch(at("docs/linked"), 1200000000); }},
      {"a removed child", [&] { return ::rmdir(at("docs/deep/x/y").c_str()) == 0 && base::RemoveAll(at("docs/deep/x")).has_value(); }},
      // The listed folder swapped for a copy under the same path: its children's old
      // watches see nothing of the new ones.
      {"the listed folder replaced",
       [&] {
         if (::rename(docs.c_str(), at("docs-before").c_str()) != 0) return false;
         for (const char* d : {"docs", "docs/sub", "docs/deep", "docs/other"}) {
           if (::mkdir(at(d).c_str(), 0755) != 0) return false;
         }
         return ::chmod(at("docs/sub").c_str(), 0705) == 0 && touch(at("docs/deep"), 1300000000);
       }},
  };
  for (const Change& c : changes) {
    ASSERT_TRUE(c.make()) << c.step << ": " << std::strerror(errno);
    expectFresh(c.step);
  }

  // More reported changes than the kernel queues: what came after them is lost, so
  // everything kept must be read again.
  int64_t queued = 0;
  {
    auto text = base::ReadFileLimited("/proc/sys/fs/inotify/max_queued_events", 64);
    if (text) queued = std::strtoll(text->c_str(), nullptr, 10);
  }
  if (queued <= 0 || queued > 200000) GTEST_SKIP() << "notification queue of " << queued << " events";
  for (int64_t i = 0; i <= queued / 2 + 8; ++i) {
    ASSERT_TRUE(touch(at("docs/sub"), 1400000000 + i));
  }
  ASSERT_EQ(::chmod(at("docs/deep").c_str(), 0701), 0);
  expectFresh("after an overflow");
}

// Whether the index was ever scanned is kept with the reader's other answers: the
// first scan summary written shows in the very next listing.
TEST_F(ProjectTest, ListingsFollowTheFirstScanSummary) {
  WriteFile(base::Join(root_, "docs", "a.txt"), "a");
  Engine& e = Open();
  auto shared = Shared();
  ASSERT_TRUE(shared->Upsert(Rec("home", "docs/a.txt")).has_value());
  auto files = [&] {
    auto l = listedWithItsBody(e, "docs");
    return l ? l->Files.size() : size_t{99};
  };
  for (int round = 0; round < 2; ++round) EXPECT_EQ(files(), 0u) << round;
  MarkScanned(*shared, "home");
  for (int round = 0; round < 2; ++round) EXPECT_EQ(files(), 1u) << round;
}

// Another process writing the index (here the sqlite3 shell) shows in the very next
// listing, kept bodies or not, also across a checkpoint that empties the log.
TEST_F(ProjectTest, KeptBrowseBodiesFollowCommitsFromAnotherProcess) {
  WriteFile(base::Join(root_, "docs", "a.txt"), "a");
  WriteFile(base::Join(root_, "docs", "b.txt"), "b");
  Engine& e = Open();
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "home").second.has_value());
  const std::string db = base::Join(root_, ".zevarizov", "db", "files.sqlite");
  auto body = [&] {
    auto got = e.Reads().ListingBody(base::Context::Background(), "docs");
    EXPECT_TRUE(got.has_value() && *got);
    return got && *got ? **got : std::string();
  };
  std::string before = body();
  ASSERT_NE(before.find("a.txt"), std::string::npos);
  const char* columns =
      "volume, path, name, extension, size, modified, created, permissions, kind, mime, lines, symlink, width, "
      "height, duration, camera, taken, gps, font_family, font_style, hash, heavy, first_seen, parent";
  const std::string created = std::string("INSERT INTO files(") + columns + ") SELECT " +
                              std::string(columns).replace(std::string(columns).find("path, name"), 10,
                                                           "'@home/docs/n.txt', 'n.txt'") +
                              " FROM files WHERE path = '@home/docs/a.txt'";
  for (const std::string& sql : {std::string("UPDATE files SET size = 4242 WHERE volume = 'home' AND path = '@home/docs/a.txt'"),
                          std::string("PRAGMA wal_checkpoint(TRUNCATE); UPDATE files SET size = 4343 WHERE path = '@home/docs/a.txt'"),
                          created,
                          std::string("UPDATE files SET path = '@home/docs/r.txt', name = 'r.txt' WHERE path = '@home/docs/n.txt'"),
                          std::string("DELETE FROM files WHERE volume = 'home' AND path = '@home/docs/b.txt'")}) {
    ASSERT_EQ(body(), before) << sql;  // kept from the listing before
    const std::string cmd = "sqlite3 -cmd '.timeout 30000' '" + db + "' \"" + sql + "\" >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << sql;
    ProjectReads fresh(e.core(), e.Index(), e.Virtual(), e.Stats(), e.Sync());
    auto want = fresh.ListingBody(base::Context::Background(), "docs");
    ASSERT_TRUE(want.has_value() && *want) << sql;
    EXPECT_NE(**want, before) << sql;
    for (int round = 0; round < 2; ++round) EXPECT_EQ(body(), **want) << sql << " " << round;
    before = **want;
  }
  EXPECT_NE(before.find("4343"), std::string::npos);
  EXPECT_EQ(before.find("b.txt"), std::string::npos);
  EXPECT_EQ(before.find("n.txt"), std::string::npos);
  EXPECT_NE(before.find("r.txt"), std::string::npos);
}

// The inotify instances this process holds.
static int inotifyInstances() {
  int n = 0;
  for (const std::string& name : base::ReadDirNames("/proc/self/fd").value_or(std::vector<std::string>{})) {
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string_view(target) == "anon_inode:inotify") ++n;
  }
  return n;
}

// config.toml edited by another process shows in the very next look, with the main
// lock and without it, also when config.toml is a link and its target is what changes:
// for a serving engine, which watches the project folder, and for a reading command's,
// which keeps no watch (closing one waits for the kernel at the command's exit).
TEST_F(ProjectTest, ConfigEditsFromOutsideShowInTheNextLook) {
  const std::string path = base::Join(root_, ".zevarizov", "config.toml");
  const std::string elsewhere = base::Join(root_, "elsewhere.toml");
  auto config = [](std::string_view name) { return "version = 1\n[project]\nname = \"" + std::string(name) + "\"\n"; };
  auto inPlace = [](const std::string& file, const std::string& text) {
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
  };
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "reading command" : "serving engine");
    (void)::unlink(path.c_str());
    WriteFile(path, config("zero"));
    const int watchesBefore = inotifyInstances();
    auto opened = Engine::Open(root_, EngineOptions{.ForReading = reading});
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    Engine& e = **opened;
    auto names = [&] {
      std::string locked;
      {
        auto lk = e.core().lock();
        locked = e.core().cfgLocked().Project.Name;
      }
      return std::pair{e.core().configView()->Project.Name, locked};
    };
    names();  // whatever the first look found is kept from here on
    WriteFile(path, config("one"));
    EXPECT_EQ(names(), std::pair(std::string("one"), std::string("one")));
    EXPECT_EQ(names(), std::pair(std::string("one"), std::string("one")));
    ASSERT_TRUE(inPlace(path, config("three")));
    EXPECT_EQ(names(), std::pair(std::string("three"), std::string("three")));

    WriteFile(elsewhere, config("four"));
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    EXPECT_EQ(names(), std::pair(std::string("four"), std::string("four")));
    ASSERT_TRUE(inPlace(elsewhere, config("fivefive")));
    EXPECT_EQ(names(), std::pair(std::string("fivefive"), std::string("fivefive")));
    if (reading) {
      EXPECT_EQ(inotifyInstances(), watchesBefore);
    } else {
      EXPECT_GT(inotifyInstances(), watchesBefore);
    }
    ASSERT_TRUE(e.Close());
  }
}

// The folder a listing names is found without the main lock from the volume roots kept
// with the configuration: a volume whose folder the configuration moves lists that
// folder's facts at once, the index unchanged.
TEST_F(ProjectTest, KeptBrowseBodiesFollowAVolumeMovedToAnotherFolder) {
  const std::string a = Outside("a");
  const std::string b = Outside("b");
  WriteFile(base::Join(a, "x.txt"), "x");
  WriteFile(base::Join(b, "x.txt"), "x");
  ASSERT_EQ(::chmod(a.c_str(), 0750), 0);
  ASSERT_EQ(::chmod(b.c_str(), 0705), 0);
  AddVolume("vol", a);
  Engine& e = OpenScanned({"vol"});
  auto self = [&] {
    auto l = listedWithItsBody(e, "@vol/");
    return l ? l->Permissions : std::string("none");
  };
  for (int round = 0; round < 2; ++round) EXPECT_EQ(self(), "0750") << round;
  const std::string config = base::Join(root_, ".zevarizov", "config.toml");
  std::string text = base::ReadFileLimited(config, 1 << 20).value();
  ASSERT_NE(text.find(a), std::string::npos);
  text.replace(text.find(a), a.size(), b);
  ASSERT_TRUE(base::WriteFileAtomic(config, text).has_value());
  {
    auto lk = e.lock();
    ASSERT_TRUE(e.core().reloadConfigLocked().has_value());
  }
  for (int round = 0; round < 2; ++round) EXPECT_EQ(self(), "0705") << round;
}

// A listing kept from before the known folders were collected gives way to one with
// them, though the index did not change.
TEST_F(ProjectTest, ListingsFollowTheKnownFoldersOnceCollected) {
  WriteFile(base::Join(root_, "docs", "a.txt"), "a");
  ASSERT_TRUE(base::MkdirAll(base::Join(root_, "docs", "empty")).has_value());
  ASSERT_TRUE(OpenScanned().Close().has_value());
  Engine& e = Open();
  auto dirs = [&] {
    auto l = listedWithItsBody(e, "docs");
    std::vector<std::string> out;
    if (l) {
      for (const auto& d : l->Dirs) out.push_back(d.Name);
    }
    return out;
  };
  for (int round = 0; round < 2; ++round) EXPECT_TRUE(dirs().empty()) << round;
  {
    auto lk = e.lock();
    ASSERT_TRUE(e.core().ensureDirs().has_value());
  }
  for (int round = 0; round < 2; ++round) EXPECT_EQ(dirs(), std::vector<std::string>{"empty"}) << round;
}

// The child folder names of a listing of dir, checked against its kept body.
std::vector<std::string> listedDirs(Engine& e, std::string_view dir) {
  std::vector<std::string> out;
  if (auto l = listedWithItsBody(e, dir)) {
    for (const auto& d : l->Dirs) out.push_back(d.Name);
  }
  return out;
}

// An empty folder is listed from the known folder set, which a listing keeps: a folder
// made, renamed or removed through the engine shows at once, on the home path and the
// volume path.
TEST_F(ProjectTest, ListingsFollowFoldersMadeRenamedAndRemoved) {
  WriteFile(base::Join(root_, "docs", "a.txt"), "a");
  Engine& e = Open();
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "home").second.has_value());
  const auto ctx = base::Context::Background();
  using Names = std::vector<std::string>;
  const struct {
    const char* step;
    std::function<bool()> make;
    Names want;
  } steps[] = {
      {"before", [] { return true; }, {}},
      {"made", [&] { return e.Moves().Mkdir(ctx, "docs", "fresh").has_value(); }, {"fresh"}},
      {"renamed", [&] { return e.Moves().Rename(ctx, "docs/fresh", "renamed").has_value(); }, {"renamed"}},
      {"another made", [&] { return e.Moves().Mkdir(ctx, "docs", "second").has_value(); }, {"renamed", "second"}},
      {"trashed", [&] { return e.Trash().Trash(ctx, {"docs/renamed"}).second.has_value(); }, {"second"}},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(s.make()) << s.step;
    for (int round = 0; round < 2; ++round) {
      for (std::string_view dir : {"docs", "@home/docs"}) EXPECT_EQ(listedDirs(e, dir), s.want) << s.step << " " << dir;
    }
  }
}

// A listing answered before needs nothing the engine's writers hold: it answers while
// another thread holds the main lock.
TEST_F(ProjectTest, KeptListingsAnswerWhileTheMainLockIsHeld) {
  WriteFile(base::Join(root_, "docs", "a.txt"), "a");
  ASSERT_TRUE(base::MkdirAll(base::Join(root_, "docs", "empty")).has_value());
  Engine& e = Open();
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "home").second.has_value());
  {
    auto lk = e.lock();
    ASSERT_TRUE(e.core().ensureDirs().has_value());
  }
  std::string want;
  std::future<std::string> listed;
  bool answered = false;
  e.Stats().waitStatsRebuildIdle();
  // The engine's own work after a scan may withdraw the folder view or the kept body
  // (a configuration publish, a late change notice) before the lock is taken: then
  // both are filled again. A body given twice is the kept one, and under the lock
  // nothing can withdraw the view.
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 1000) << "the listing was never kept";
    auto first = e.Reads().ListingBody(base::Context::Background(), "docs");
    auto again = e.Reads().ListingBody(base::Context::Background(), "docs");
    ASSERT_TRUE(first && *first && again && *again);
    want = **again;
    ASSERT_NE(want.find("empty"), std::string::npos);
    if (first->get() != again->get()) continue;
    auto lk = e.lock();
    if (!e.core().keptFolderRead("", "docs")) continue;
    listed = std::async(std::launch::async, [&] {
      auto body = e.Reads().ListingBody(base::Context::Background(), "docs");
      return body && *body ? **body : std::string();
    });
    // Only a listing that waits for the lock comes near this; it is released below
    // either way, so a failure does not hang.
    answered = listed.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    break;
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(listed.get(), want);
}

// Listings on several threads beside a writer making, renaming and trashing a folder:
// every answer is one whole state of the folder, and the writer's own next listing
// shows each change.
TEST_F(ProjectTest, ListingsBesideFolderWritesAreWholeAndCurrent) {
  WriteFile(base::Join(root_, "docs", "a.txt"), "a");
  WriteFile(base::Join(root_, "docs", "keep", "k.txt"), "k");
  Engine& e = Open();
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "home").second.has_value());
  {
    auto lk = e.lock();
    ASSERT_TRUE(e.core().ensureDirs().has_value());
  }
  const auto ctx = base::Context::Background();
  using Names = std::vector<std::string>;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<int> answers{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      const std::string_view dir = t % 2 ? "docs" : "@home/docs";
      while (!done.load()) {
        auto body = e.Reads().ListingBody(ctx, dir);
        auto l = e.Reads().Listing(ctx, dir);
        if (!body || !*body || !l) {
          ++wrong;
          continue;
        }
        Names dirs;
        for (const auto& d : l->Dirs) dirs.push_back(d.Name);
        bool whole = dirs == Names{"keep"} || dirs == Names{"flip", "keep"} || dirs == Names{"flop", "keep"};
        if (!whole || l->Files.size() != 1 || (*body)->find("\"keep\"") == std::string::npos) ++wrong;
        ++answers;
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    ASSERT_TRUE(e.Moves().Mkdir(ctx, "docs", "flip").has_value()) << round;
    EXPECT_EQ(listedDirs(e, "docs"), (Names{"flip", "keep"})) << round;
    ASSERT_TRUE(e.Moves().Rename(ctx, "docs/flip", "flop").has_value()) << round;
    EXPECT_EQ(listedDirs(e, "docs"), (Names{"flop", "keep"})) << round;
    ASSERT_TRUE(e.Trash().Trash(ctx, {"docs/flop"}).second.has_value()) << round;
    EXPECT_EQ(listedDirs(e, "docs"), Names{"keep"}) << round;
  }
  done = true;
  readers.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answers.load(), 0);
  EXPECT_EQ(listedDirs(e, "@home/docs"), Names{"keep"});
}

TEST_F(ProjectTest, DuplicatesSpanTheSharedIndexAndShardsAndExcludeVolumes) {
  AddVolume("vol", Outside("vol"), "sharded");
  Engine& e = Open();
  auto shared = Shared();
  std::shared_ptr<files::Store> shard;
  {
    auto lk = e.lock();
    shard = e.core().ensureVolumeIndexLocked("vol", true).value();
  }
  std::string hash(64, 'a');
  auto a = Rec("home", "@home/a.bin");
  a.Hash = hash;
  a.Size = 9;
  auto b = Rec("vol", "@vol/b.bin");
  b.Hash = hash;
  b.Size = 9;
  ASSERT_TRUE(shared->Upsert(a).has_value());
  ASSERT_TRUE(shard->Upsert(b).has_value());
  MarkScanned(*shared, "home");
  MarkScanned(*shard, "vol");

  auto groups = e.Reads().Duplicates(base::Context::Background(), {});
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].Count, 2);
  EXPECT_TRUE(e.Reads().Duplicates(base::Context::Background(), {"vol"}).value().empty());
}

TEST_F(ProjectTest, MediaWithoutKindAndWithOnePage) {
  Engine& e = Open();
  auto shared = Shared();
  std::vector<files::Record> recs;
  for (int i = 0; i < 3; ++i) {
    auto r = Rec("home", "@home/pics/p" + std::to_string(i) + ".png");
    r.Extension = ".png";
    recs.push_back(r);
  }
  ASSERT_TRUE(shared->UpsertBatch(recs).has_value());
  MarkScanned(*shared, "home");

  files::MediaOpts none;
  none.Kind = "nothing";
  auto only_stats = e.Reads().Media(base::Context::Background(), none);
  ASSERT_TRUE(only_stats.has_value()) << only_stats.error().Message();
  EXPECT_TRUE(only_stats->Files.empty());
  EXPECT_EQ(json::Encode(*only_stats).value().find("null"), std::string::npos);

  files::MediaOpts images;
  images.Kind = "image";
  images.Limit = 2;
  auto page = e.Reads().Media(base::Context::Background(), images);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_EQ(page->Kind, "image");
  EXPECT_EQ(page->TotalFiles, 3);
  EXPECT_EQ(page->Files.size(), 2u);
  EXPECT_TRUE(page->Truncated);
  ASSERT_EQ(page->Folders.size(), 1u);
}

}  // namespace
}  // namespace zar::app
