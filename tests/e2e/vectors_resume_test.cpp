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
  if (FILE* p = ::popen(("sqlite3 '" + db + "' \"" + sql + "\" 2>&1").c_str(), "r")) {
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

  zar::testing::TempDir dir_{"zar-vresume-"};
  std::optional<platform::Child> server_;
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
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".zevarizov/vectors/building"));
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
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".zevarizov/vectors/building"));
  EXPECT_NE(log().find("phase=resume id=docs"), std::string::npos) << log();
  stopServer();
}

}  // namespace
}  // namespace vresume
}  // namespace zar::e2e
