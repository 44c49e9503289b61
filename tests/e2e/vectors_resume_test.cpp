// A running `zar serve` resumes the vector index builds an earlier process left
// incomplete: one stopped (its building marker on disk) and one never built, and one
// cut short by SIGKILL in the middle of its writes, whose index still opens with every
// source whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "../support/tempdir.h"
#include "platform/process.h"
#include "ports.h"
#include "vectors/markers.h"
#include "vectors/store.h"

namespace zar::e2e {
namespace vresume {
namespace {

using namespace std::chrono_literals;

const std::string kZar = std::string(ZAR_BINARY_DIR) + "/bin/zar";

// Runs zar in dir; its exit code and standard error.
std::pair<int, std::string> runZar(const zar::testing::TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), kZar);
  platform::SpawnOptions opts{args,
                              {"PATH=/usr/bin:/bin"},
                              dir.Path(),
                              platform::Stdio::Null(),
                              platform::Stdio::Null(),
                              platform::Stdio::File(dir / "run.err")};
  std::filesystem::remove(dir / "run.err");
  auto child = platform::Spawn(std::move(opts));
  EXPECT_TRUE(child) << child.error().Message();
  if (!child) return {-1, ""};
  auto st = child->Wait();
  return {st && st->exited ? st->code : -1, zar::testing::ReadFile(dir / "run.err")};
}

std::string sqlite(const std::string& db, const std::string& sql) {
  std::string out;
  // The running server may hold the index's write lock for a moment: wait for it.
  if (FILE* p = ::popen(("sqlite3 -cmd '.timeout 30000' '" + db + "' \"" + sql + "\" 2>&1").c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class VectorResume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kZar)) GTEST_SKIP() << "build the zar target first: " << kZar;
    ASSERT_EQ(runZar(dir_, {"init"}).first, 0);
  }
  void TearDown() override {
    if (server_) (void)server_->Terminate(10s);
  }
  std::string root() const { return dir_.Path(); }
  std::string index(const std::string& id) const { return vectors::FilePath(root(), id); }
  void create(const std::string& id, const std::string& folder) {
    vectors::Meta m;
    m.ID = id;
    m.Name = id;
    m.RootRel = folder;
    m.Model = "potion-base-8M";
    m.Dim = 256;
    auto st = vectors::Store::Create(root(), m);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE((*st)->Close());
  }
  void scan() {
    auto [code, err] = runZar(dir_, {"scan"});
    ASSERT_EQ(code, 0) << err;
  }
  // `zar serve` in the foreground, its standard error in serve.err.
  void serve() {
    std::filesystem::remove(dir_ / "serve.err");
    const int port = FreePort();
    ASSERT_GT(port, 0);
    port_ = port;
    platform::SpawnOptions opts{{kZar, "serve", "--port", std::to_string(port)},
                                {"PATH=/usr/bin:/bin"},
                                root(),
                                platform::Stdio::Null(),
                                platform::Stdio::Null(),
                                platform::Stdio::File(dir_ / "serve.err")};
    auto child = platform::Spawn(std::move(opts));
    ASSERT_TRUE(child) << child.error().Message();
    server_.emplace(std::move(*child));
  }
  void stopServer() {
    ASSERT_TRUE(server_);
    auto st = server_->Terminate(30s);
    ASSERT_TRUE(st) << st.error().Message();
    server_.reset();
  }
  // Polls until check holds (or 120 s pass); its last answer.
  template <class F>
  bool waitFor(F check) {
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
      if (check()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return check();
  }
  std::string serveErr() const { return zar::testing::ReadFile(dir_ / "serve.err"); }
  std::string log() const { return zar::testing::ReadFile(dir_ / ".zevarizov/log/zar.log"); }
  bool built(const std::string& id) const { return sqlite(index(id), "select built_at is not null from meta") == "1\n"; }

  // A PUT of the content of path through the server's API; curl's HTTP status.
  std::string save(const std::string& path, const std::string& content) {
    zar::testing::WriteFile(dir_.Path() + "/../put.body", content);
    const std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --retry 20 --retry-connrefused --retry-delay 1 "
                            "-X PUT -H 'If-Match: *' --data-binary @'" + dir_.Path() + "/../put.body' "
                            "'http://127.0.0.1:" + std::to_string(port_) + "/api/v1/content/" + path + "'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[64];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  bool pending() const { return std::filesystem::exists(dir_ / ".zevarizov/vectors/touch-pending"); }

  zar::testing::TempDir dir_{"zar-vresume-"};
  std::optional<platform::Child> server_;
  int port_ = 0;
};

TEST_F(VectorResume, StoppedAndNeverBuiltIndexesResumeStoppedFirst) {
  for (const char* f : {"docs/a.txt", "docs/b.txt", "notes/c.txt"}) {
    zar::testing::WriteFile(dir_ / f, std::string("words of ") + f);
  }
  scan();
  create("notes", "notes");
  create("docs", "docs");
  // What a stopped build leaves: its marker.
  ASSERT_TRUE(vectors::SetBuilding(root(), "docs"));
  serve();
  ASSERT_TRUE(waitFor([&] { return serveErr().find("Resuming vector index build.") != std::string::npos; }))
      << serveErr();
  ASSERT_TRUE(waitFor([&] { return built("docs") && built("notes"); })) << log();
  EXPECT_NE(log().find("phase=resume id=docs,notes"), std::string::npos) << log();
  // The build stamps the index built, then clears its marker.
  EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(dir_ / ".zevarizov/vectors/building"); }));
  EXPECT_EQ(sqlite(index("docs"), "select path from sources order by path"), "@home/docs/a.txt\n@home/docs/b.txt\n");
  stopServer();
}

TEST_F(VectorResume, KilledMidBuildLeavesWholeSourcesAndResumes) {
  // Enough text that the build is still writing when the server is killed.
  const std::string para = "The river bends past the mill and the orchard where the old road ends. ";
  std::string body;
  while (body.size() < 6000) body += para;
  constexpr int kFiles = 1500;
  for (int i = 0; i < kFiles; ++i) {
    zar::testing::WriteFile(dir_ / ("docs/f" + std::to_string(i) + ".txt"), std::to_string(i) + " " + body);
  }
  scan();
  create("docs", "docs");
  serve();
  ASSERT_TRUE(waitFor([&] { return sqlite(index("docs"), "select count(*) > 20 from sources") == "1\n"; })) << log();
  ASSERT_TRUE(server_->Kill(SIGKILL));
  (void)server_->Wait();
  server_.reset();
  ASSERT_FALSE(built("docs")) << "the build ended before the kill; give it more files";
  EXPECT_EQ(vectors::BuildingID(root()), "docs");
  // The index opens, and every source it holds has all of its chunks.
  EXPECT_EQ(sqlite(index("docs"), "pragma integrity_check"), "ok\n");
  EXPECT_EQ(sqlite(index("docs"),
                   "select count(*) from sources s where s.chunks != (select count(*) from chunks c where c.source_id = s.id)"),
            "0\n");

  serve();
  ASSERT_TRUE(waitFor([&] { return serveErr().find("Resuming vector index build.") != std::string::npos; }))
      << serveErr();
  ASSERT_TRUE(waitFor([&] { return built("docs"); })) << log();
  EXPECT_EQ(sqlite(index("docs"), "select count(*) from sources"), std::to_string(kFiles) + "\n");
  // The build stamps the index built, then clears its marker.
  EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(dir_ / ".zevarizov/vectors/building"); }));
  EXPECT_NE(log().find("phase=resume id=docs"), std::string::npos) << log();
  stopServer();
}

TEST_F(VectorResume, SavesAndWatchedChangesReachTheIndex) {
  zar::testing::WriteFile(dir_ / "docs/a.txt", "first words");
  scan();
  create("docs", "docs");
  serve();
  ASSERT_TRUE(waitFor([&] { return built("docs"); })) << log();
  // A save through the API: the source follows and the marker goes once applied.
  ASSERT_EQ(save("docs/a.txt", "sailing ships at dawn"), "200");
  ASSERT_TRUE(waitFor([&] {
    return !pending() && sqlite(index("docs"), "select count(*) from chunks where text like '%ships%'") == "1\n";
  })) << log();
  // A file written beside the server reaches the index through the watcher.
  zar::testing::WriteFile(dir_ / "docs/new.txt", "a brand new note about lighthouses");
  ASSERT_TRUE(waitFor([&] {
    return !pending() && sqlite(index("docs"), "select count(*) from sources where path = '@home/docs/new.txt'") == "1\n";
  })) << log();
  stopServer();
}

TEST_F(VectorResume, KilledWithQueuedWorkRebuildsEveryIndexAtTheNextStart) {
  zar::testing::WriteFile(dir_ / "docs/a.txt", "first words");
  zar::testing::WriteFile(dir_ / "notes/b.txt", "other words");
  scan();
  create("docs", "docs");
  create("notes", "notes");
  serve();
  ASSERT_TRUE(waitFor([&] { return built("docs") && built("notes"); })) << log();
  // The index cannot take the change (its model is gone): the runner gives up and the
  // work stays queued, the marker on disk.
  sqlite(index("docs"), "update meta set model = 'gone-model'");
  ASSERT_EQ(save("docs/a.txt", "changed words"), "200");
  ASSERT_TRUE(waitFor([&] {
    const std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(" error vector-touch "); at != std::string::npos; at = l.find(" error vector-touch ", at + 1)) ++n;
    return n >= 3;
  })) << log();
  ASSERT_TRUE(pending());
  ASSERT_TRUE(server_->Kill(SIGKILL));
  (void)server_->Wait();
  server_.reset();
  ASSERT_TRUE(pending());
  sqlite(index("docs"), "update meta set model = 'potion-base-8M'");
  const std::string notesBuilt = sqlite(index("notes"), "select built_at from meta");
  serve();
  ASSERT_TRUE(waitFor([&] { return serveErr().find("Resuming vector index build.") != std::string::npos; }))
      << serveErr();
  ASSERT_TRUE(waitFor([&] { return !pending(); })) << log();
  EXPECT_NE(sqlite(index("notes"), "select built_at from meta"), notesBuilt) << "every index is built again";
  EXPECT_EQ(sqlite(index("docs"), "select count(*) from chunks where text like '%changed%'"), "1\n");
  EXPECT_NE(log().find("phase=resume id=docs,notes"), std::string::npos) << log();
  stopServer();
}

}  // namespace
}  // namespace vresume
}  // namespace zar::e2e
