// Runs the built zar executable: the process entry, COMP_LINE mode and the bash hook
// in a real interactive shell on a pseudo-terminal, the detached serve and its
// failures, and the recipe behind make run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "../support/tempdir.h"
#include "ports.h"
#include "base/strings.h"
#include "files/index/store.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "users/users.h"
#include "version/version.h"

namespace zar::e2e {
namespace {

using zar::testing::TempDir;

const std::string kZar = std::string(ZAR_BINARY_DIR) + "/bin/zar";

struct ProgramRan {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs argv in dir, with only PATH (and extra) in its environment and standard input
// read from stdin_path (nothing when empty).
ProgramRan RunProgram(const TempDir& dir, std::vector<std::string> argv, std::vector<std::string> extra_env = {},
               const std::string& stdin_path = "") {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  platform::SpawnOptions opts{argv,
                              env,
                              dir.Path(),
                              stdin_path.empty() ? platform::Stdio::Null() : platform::Stdio::File(stdin_path),
                              platform::Stdio::File(dir / "out.txt"),
                              platform::Stdio::File(dir / "err.txt")};
  ProgramRan r;
  auto child = platform::Spawn(std::move(opts));
  EXPECT_TRUE(child) << child.error().Message();
  if (!child) return r;
  auto st = child->Wait();
  EXPECT_TRUE(st && st->exited);
  r.code = st ? st->code : -1;
  r.out = testing::ReadFile(dir / "out.txt");
  r.err = testing::ReadFile(dir / "err.txt");
  std::filesystem::remove(dir / "out.txt");
  std::filesystem::remove(dir / "err.txt");
  return r;
}

// Runs zar with args, as RunProgram does.
ProgramRan RunZar(const TempDir& dir, std::vector<std::string> args, std::vector<std::string> extra_env = {},
           const std::string& stdin_path = "") {
  std::vector<std::string> argv = {kZar};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(dir, std::move(argv), std::move(extra_env), stdin_path);
}

// The version record without its "built" line: the executable may have been linked
// at another configure run than this test.
std::string WithoutBuildTime(const std::string& record) {
  size_t at = record.find("\nbuilt ");
  if (at == std::string::npos) return record;
  size_t end = record.find('\n', at + 1);
  return record.substr(0, at) + (end == std::string::npos ? "" : record.substr(end));
}

// The executable carries SQLite, and the modules it loads later must not bring SQLite's
// shared library along: two copies in one process would not see each other's locks.
TEST(ModuleLinks, NoModuleLinksSharedSqlite) {
  const std::string bin = std::string(ZAR_BINARY_DIR) + "/bin";
  if (!std::filesystem::exists(kZar)) GTEST_SKIP() << "build the zar target first: " << kZar;
  TempDir dir("zar-ldd-");
  std::vector<std::string> files = {kZar};
  for (const auto& entry : std::filesystem::directory_iterator(bin)) {
    if (entry.path().extension() == ".so") files.push_back(entry.path().string());
  }
  EXPECT_GT(files.size(), 1u) << "no module beside " << kZar;
  for (const std::string& f : files) {
    ProgramRan r = RunProgram(dir, {"/usr/bin/ldd", f});
    EXPECT_EQ(r.code, 0) << f << ": " << r.err;
    EXPECT_EQ(r.out.find("libsqlite3"), std::string::npos) << f << " links SQLite's shared library:\n" << r.out;
  }
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kZar)) GTEST_SKIP() << "build the zar target first: " << kZar;
  }
  // Runs zar with args and sends sig once under_way holds (asked every poll). After
  // SIGINT the command must exit 130; its standard error is left in err.
  void InterruptUnderWay(std::vector<std::string> args, std::chrono::milliseconds poll,
                         const std::function<bool()>& under_way, int sig, std::string* err, int* code = nullptr) {
    args.insert(args.begin(), kZar);
    platform::SpawnOptions opts{args,
                                {"PATH=/usr/bin:/bin"},
                                dir_.Path(),
                                platform::Stdio::Null(),
                                platform::Stdio::File(dir_ / "out.txt"),
                                platform::Stdio::File(dir_ / "err.txt")};
    auto child = platform::Spawn(std::move(opts));
    ASSERT_TRUE(child) << child.error().Message();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!under_way() && std::chrono::steady_clock::now() < deadline) {
      auto done = child->WaitFor(poll);
      ASSERT_TRUE(done && !*done) << args[1] << " ended before it was interrupted";
    }
    ASSERT_TRUE(child->Kill(sig).has_value());
    auto st = child->Wait();
    ASSERT_TRUE(st.has_value());
    *err = testing::ReadFile(dir_ / "err.txt");
    if (sig != SIGINT) return;
    EXPECT_TRUE(st->exited) << st->String();
    // With code, a command whose work is past its point of no return may end well too.
    if (code) {
      *code = st->code;
      return;
    }
    EXPECT_EQ(st->code, 130);
  }
  // As InterruptUnderWay with SIGINT; the command's last words are last_line, and it
  // printed nothing else.
  void InterruptOnceUnderWay(std::vector<std::string> args, std::chrono::milliseconds poll,
                             const std::function<bool()>& under_way, const std::string& last_line) {
    std::string err;
    InterruptUnderWay(std::move(args), poll, under_way, SIGINT, &err);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(err.ends_with(last_line)) << err;
    EXPECT_EQ(testing::ReadFile(dir_ / "out.txt"), "");
  }

  TempDir dir_{"zar-e2e-"};
};

TEST_F(EndToEndTest, EntryExitCodes) {
  ProgramRan v = RunZar(dir_, {"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(WithoutBuildTime(v.out), WithoutBuildTime(version::String() + "\n"));
  ProgramRan unknown = RunZar(dir_, {"frobnicate"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, "zar: unknown command \"frobnicate\"\n");
  EXPECT_EQ(RunZar(dir_, {}).out, RunZar(dir_, {"help"}).out);
}

TEST_F(EndToEndTest, CompLineOnlyCompletes) {
  ProgramRan r = RunZar(dir_, {"serve", "--port", "x"}, {"COMP_LINE=zar se"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "search\nserve\n");
  EXPECT_EQ(r.err, "");
  // The executable carries the built-in document types.
  ProgramRan types = RunZar(dir_, {}, {"COMP_LINE=zar type "});
  EXPECT_TRUE(types.out.starts_with("article\nevent\nlocation\nmeta\nnote\nlist\n")) << types.out;
  // An empty COMP_LINE is a normal run.
  EXPECT_EQ(WithoutBuildTime(RunZar(dir_, {"--version"}, {"COMP_LINE="}).out),
            WithoutBuildTime(version::String() + "\n"));
}

TEST_F(EndToEndTest, ScriptedInitAndFirstAdministrator) {
  ProgramRan init = RunZar(dir_, {"init"});
  EXPECT_EQ(init.code, 0) << init.err;
  EXPECT_EQ(init.out, "Initialized project in " + dir_.Path() + "\n");
  EXPECT_EQ(init.err, "");

  testing::WriteFile(dir_ / "pw.txt", "s3cret\n");
  ProgramRan pw = RunZar(dir_, {"user", "passwd", "admin", "--password-stdin"}, {}, dir_ / "pw.txt");
  EXPECT_EQ(pw.code, 0) << pw.err;
  EXPECT_EQ(pw.out, "updated password for admin\n");
  struct stat st;
  ASSERT_EQ(::stat(users::Path(dir_.Path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ProgramRan list = RunZar(dir_, {"user", "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "admin\tadmin\t" + base::JoinStrings(users::Strings(users::AdminCapabilities()), ",") + "\n");
}

// An interactive bash on a pseudo-terminal, driven by what it echoes.
class PtyShell {
 public:
  explicit PtyShell(const std::string& dir) {
    std::string home = "HOME=" + dir;
    std::vector<std::string> env_s = {"PATH=/usr/bin:/bin", home, "TERM=dumb", "PS1=$ ", "INPUTRC=/dev/null"};
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    const char* argv[] = {"/bin/bash", "--norc", "--noprofile", "-i", nullptr};
    struct winsize ws = {40, 200, 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
  }
  ~PtyShell() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool Started() const { return pid_ > 0; }
  void Type(std::string_view keys) {
    while (!keys.empty()) {
      ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n <= 0) return;
      keys.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until every one of wanted has appeared since the last successful wait
  // (readline echoes only what changed); false at the deadline.
  bool WaitFor(std::initializer_list<std::string_view> wanted) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::string_view seen = std::string_view(screen_).substr(mark_);
      bool all = true;
      for (std::string_view w : wanted) all = all && seen.find(w) != std::string_view::npos;
      if (all) {
        mark_ = screen_.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      screen_.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& Screen() const { return screen_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
  size_t mark_ = 0;
};

TEST_F(EndToEndTest, BashHookCompletesInAnInteractiveShell) {
  ProgramRan hook = RunZar(dir_, {"completion", "bash"});
  ASSERT_EQ(hook.code, 0);
  ASSERT_EQ(hook.out, "complete -o default -C \"" + kZar + "\" zar\n");
  testing::WriteFile(dir_ / "docs/unmistakable-name.txt", "x");

  PtyShell sh(dir_.Path());
  ASSERT_TRUE(sh.Started());
  sh.Type(hook.out);
  // The quotes keep the typed line itself from matching.
  sh.Type("echo HOOK\"\"READY\n");
  ASSERT_TRUE(sh.WaitFor({"HOOKREADY"})) << sh.Screen();

  // One candidate is inserted whole; two are listed on the second tab.
  sh.Type("zar compl\t");
  ASSERT_TRUE(sh.WaitFor({"zar completion "})) << sh.Screen();
  sh.Type("b\t");
  ASSERT_TRUE(sh.WaitFor({"bash "})) << sh.Screen();
  sh.Type("\x15zar se\t\t");
  ASSERT_TRUE(sh.WaitFor({"search", "serve"})) << sh.Screen();
  // A path argument, for which the program has nothing to offer, still completes as
  // a file name.
  sh.Type("\x15zar cp docs/unmis\t");
  ASSERT_TRUE(sh.WaitFor({"docs/unmistakable-name.txt"})) << sh.Screen();
}

// A port held by a listener that never answers, until the scope ends.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The status line of one GET on 127.0.0.1:port.
std::string HttpStatusLine(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[512];
    ssize_t n;
    while (got.find("\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, n);
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

TEST_F(EndToEndTest, InitScanSearchServeDetachedAndStop) {
  testing::WriteFile(dir_ / "docs/readme.md", "# Readme\nzebra crossing\n");
  testing::WriteFile(dir_ / "docs/other.txt", "plain words\n");
  ProgramRan init = RunZar(dir_, {"init"});
  ASSERT_EQ(init.code, 0) << init.err;
  ProgramRan scan = RunZar(dir_, {"scan"});
  ASSERT_EQ(scan.code, 0) << scan.err;
  EXPECT_TRUE(scan.out.starts_with("Files        ")) << scan.out;
  EXPECT_EQ(scan.err.find('\033'), std::string::npos);
  ProgramRan search = RunZar(dir_, {"search", "zebra"});
  ASSERT_EQ(search.code, 0) << search.err;
  EXPECT_NE(search.out.find("readme.md"), std::string::npos) << search.out;

  int port = FreePort();
  ASSERT_GT(port, 0);
  ProgramRan up = RunZar(dir_, {"serve", "-d", "--port", std::to_string(port)});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(up.out, "");
  size_t at = up.err.rfind("pid ");
  ASSERT_NE(at, std::string::npos) << up.err;
  pid_t pid = std::stoi(up.err.substr(at + 4));
  EXPECT_EQ(HttpStatusLine(port, "/healthz"), "HTTP/1.1 200 OK");
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".zevarizov/serve.pid"));

  ProgramRan stop = RunZar(dir_, {"serve", "stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.err, "Stopped.\n");
  EXPECT_FALSE(platform::IsAlive(pid));
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".zevarizov/serve.pid"));
  ProgramRan again = RunZar(dir_, {"serve", "stop"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "zar: no server is running\n");
}

// Ctrl-C cancels a running scan rather than ending the process: the command says so
// and exits 130, and the index opens with the rows written before the signal.
TEST_F(EndToEndTest, InterruptedScanKeepsWhatItWrote) {
  ASSERT_EQ(RunZar(dir_, {"init"}).code, 0);
  // Enough files that the scan is still inspecting well after its first batch is stored.
  for (int d = 0; d < 40; d++) {
    const std::string folder = dir_ / ("many/d" + std::to_string(d));
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 1000; i++) std::ofstream(folder + "/f" + std::to_string(i) + ".txt") << "file " << i << "\n";
  }
  const std::string db = dir_ / ".zevarizov/db/files.sqlite";
  auto stored = [&]() -> int64_t {
    if (!std::filesystem::exists(db)) return 0;
    auto store = files::Store::Open(db);
    if (!store) return 0;
    auto rows = (*store)->AllVolume("home");
    (void)(*store)->Close();
    return rows ? static_cast<int64_t>(rows->size()) : 0;
  };
  InterruptOnceUnderWay({"scan"}, std::chrono::milliseconds(20), [&] { return stored() > 0; },
                        "zar: scan interrupted\n");
  if (HasFatalFailure()) return;
  const int64_t rows = stored();
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 40000);
}

// Ctrl-C at any point of cp before its commit: while the files are copied into the
// private stage, and once the copy is in place and being indexed. Either way the copy
// goes, with its rows; the project, its index and the stage root are as before, and the
// user is told. Then the same copy run through shows its progress in project paths and
// copies every file.
TEST_F(EndToEndTest, InterruptedCopyLeavesNothingBehind) {
  ASSERT_EQ(RunZar(dir_, {"init"}).code, 0);
  constexpr int kFiles = 4000;
  for (int d = 0; d < kFiles / 500; d++) {
    const std::string folder = dir_ / ("src/d" + std::to_string(d));
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 500; i++) std::ofstream(folder + "/f" + std::to_string(i) + ".txt") << "file " << i << "\n";
  }
  ASSERT_EQ(RunZar(dir_, {"scan"}).code, 0);
  const std::string stage_root = dir_ / ".zevarizov/file-operations";
  // Files already copied into a job stage: the copy is under way.
  auto staged = [&]() -> size_t {
    std::error_code ec;
    if (!std::filesystem::exists(stage_root, ec)) return 0;
    size_t n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(stage_root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && it->path().filename() != "OWNER") ++n;
    }
    return n;
  };
  auto rows_under = [&](const std::string& prefix) -> int64_t {
    auto store = files::Store::Open(dir_ / ".zevarizov/db/files.sqlite");
    if (!store) return -1;
    auto rows = (*store)->AllVolume("home");
    (void)(*store)->Close();
    if (!rows) return -1;
    int64_t n = 0;
    for (const auto& r : *rows) n += base::HasPrefix(r.Path, prefix) ? 1 : 0;
    return n;
  };
  struct Case {
    std::string when;
    std::function<bool()> under_way;
  } cases[] = {
      {"copying into the stage", [&] { return staged() > 0; }},
      // The last file is in place once the stage's payload has been renamed in: what
      // is left is indexing the copies.
      {"indexing the copy", [&] { return std::filesystem::exists(dir_ / "copy/d7/f499.txt"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    InterruptOnceUnderWay({"cp", "src", "copy"}, std::chrono::milliseconds(1), c.under_way,
                          "zar: copy interrupted; nothing was copied\n");
    if (HasFatalFailure()) return;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "copy"));
    EXPECT_EQ(staged(), 0u);
    for (const auto& entry : std::filesystem::directory_iterator(stage_root)) {
      EXPECT_EQ(entry.path().filename(), "OWNER") << "left in the stage root: " << entry.path();
    }
    EXPECT_EQ(rows_under("@home/copy"), 0);
  }

  ProgramRan whole = RunZar(dir_, {"cp", "src", "copy"});
  EXPECT_EQ(whole.code, 0) << whole.err;
  EXPECT_EQ(whole.out, "@home/copy\n");
  // Standard error is no terminal here: the first line of the phase is there, and its
  // last names the entry copied by its project path, never the host folder.
  EXPECT_NE(whole.err.find("Copying   0 / 4,000    0%"), std::string::npos) << whole.err;
  EXPECT_NE(whole.err.find("Copying   4,000 / 4,000  100%  @home/src/d"), std::string::npos) << whole.err;
  EXPECT_EQ(whole.err.find(dir_.Path()), std::string::npos) << whole.err;
  EXPECT_EQ(rows_under("@home/copy/"), kFiles);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "copy/d7/f499.txt"));
}

// A purge stopped part way: with SIGINT it says how many items stay and exits 130,
// with SIGKILL it just ends. Either way every item still listed restores whole, and no
// purge stage outlives the next open.
TEST_F(EndToEndTest, InterruptedPurgeLeavesOnlyWholeItems) {
  ASSERT_EQ(RunZar(dir_, {"init"}).code, 0);
  constexpr int kItems = 6, kFiles = 1500;
  auto make = [&](int item) {
    const std::string folder = dir_ / ("p" + std::to_string(item));
    std::filesystem::create_directories(folder + "/sub");
    for (int i = 0; i < kFiles; i++) {
      std::ofstream(folder + (i % 2 ? "/sub/f" : "/f") + std::to_string(i) + ".txt") << std::string(i % 97, 'x');
    }
  };
  // A restored folder as its files and sizes, to compare with one made afresh.
  auto tree = [&](const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string rel = std::filesystem::relative(it->path(), folder).string();
      out.push_back(rel + (it->is_regular_file() ? " " + std::to_string(it->file_size()) : "/"));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  make(99);
  const std::vector<std::string> whole = tree(dir_ / "p99");
  std::filesystem::remove_all(dir_ / "p99");
  const std::string trash = dir_ / ".zevarizov/trash";
  auto stages = [&]() -> size_t {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(trash, ec)) {
      n += e.path().filename().string().starts_with(".purge-") ? 1 : 0;
    }
    return n;
  };
  auto listed = [&]() {
    std::vector<std::string> ids;
    ProgramRan list = RunZar(dir_, {"trash", "--json"});
    for (size_t at = list.out.find("\"id\": \""); at != std::string::npos; at = list.out.find("\"id\": \"", at + 1)) {
      ids.push_back(list.out.substr(at + 7, list.out.find('"', at + 7) - at - 7));
    }
    return ids;
  };

  struct Round {
    std::vector<std::string> args;
    int signal;
  } rounds[] = {
      {{"rm", "--purge", "p0", "p1", "p2", "p3", "p4", "p5"}, SIGINT},
      {{"trash", "purge", "--all"}, SIGINT},
      {{"trash", "purge", "--all"}, SIGKILL},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.args[0] + " " + r.args[1] + (r.signal == SIGKILL ? " killed" : " interrupted"));
    for (int i = 0; i < kItems; i++) make(i);
    ASSERT_EQ(RunZar(dir_, {"scan"}).code, 0);
    if (r.args[0] == "trash") {
      ASSERT_EQ(RunZar(dir_, {"rm", "p0", "p1", "p2", "p3", "p4", "p5"}).code, 0);
    }
    std::string err;
    InterruptUnderWay(r.args, std::chrono::milliseconds(1), [&] { return stages() > 0; }, r.signal, &err);
    if (HasFatalFailure()) return;
    if (r.signal == SIGINT) {
      EXPECT_TRUE(err.find("zar: purge interrupted; ") != std::string::npos && err.ends_with(" in the trash\n"))
          << err;
      // What was purged for good is told; rm tells nothing but the interruption.
      const std::string out = testing::ReadFile(dir_ / "out.txt");
      if (r.args[0] == "rm") {
        EXPECT_EQ(out, "");
      }
      if (r.args[0] == "trash") {
        EXPECT_TRUE(out.starts_with("purged ")) << out;
      }
    }
    // The next open deletes what the purge had taken; the items left restore whole.
    ASSERT_EQ(RunZar(dir_, {"scan"}).code, 0);
    EXPECT_EQ(stages(), 0u);
    const std::vector<std::string> ids = listed();
    if (r.signal == SIGINT) {
      EXPECT_LT(ids.size(), size_t(kItems));
    }
    if (r.signal == SIGINT) {
      EXPECT_NE(err.find(" " + std::to_string(ids.size()) + (ids.size() == 1 ? " item" : " items")),
                std::string::npos)
          << err;
    }
    for (const std::string& id : ids) {
      ProgramRan restored = RunZar(dir_, {"trash", "restore", id});
      ASSERT_EQ(restored.code, 0) << restored.err;
      const std::string path = restored.out.substr(restored.out.find('@') + 6);
      EXPECT_EQ(tree(dir_ / base::TrimSpace(path)), whole) << restored.out;
    }
    for (int i = 0; i < kItems; i++) std::filesystem::remove_all(dir_ / ("p" + std::to_string(i)));
  }
}

// A move to another volume (another file system where /dev/shm is one) stopped by
// SIGINT or SIGKILL at points through the copy and the commit: after the next open no
// stage is left, the source is whole and the destination absent, or the reverse, or
// both are whole (the recovery then lists its notice); the index lists what is on the
// disk.
TEST_F(EndToEndTest, InterruptedMoveAcrossVolumesIsWholeOrNothing) {
  ASSERT_EQ(RunZar(dir_, {"init"}).code, 0);
  std::error_code ec;
  const bool shm = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
  TempDir ext_dir(shm ? "/dev/shm/zar-e2e-ext-" : "zar-e2e-ext-");
  const std::string ext = ext_dir.Path();
  ASSERT_EQ(RunZar(dir_, {"volume", "add", "ext", ext}).code, 0);
  constexpr int kDirs = 20, kFiles = 100;
  auto make = [&] {
    for (int d = 0; d < kDirs; d++) {
      const std::string folder = dir_ / ("big/d" + std::to_string(d));
      std::filesystem::create_directories(folder);
      for (int i = 0; i < kFiles; i++) std::ofstream(folder + "/f" + std::to_string(i) + ".txt") << std::string(2048, 'a' + d % 26);
    }
  };
  // Every file below a folder with its size, relative to it.
  auto tree = [](const std::string& folder) {
    std::vector<std::string> out;
    std::error_code e;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, e);
         !e && it != std::filesystem::recursive_directory_iterator(); it.increment(e)) {
      if (it->is_regular_file()) {
        out.push_back(std::filesystem::relative(it->path(), folder).string() + " " + std::to_string(it->file_size()));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // The paths `zar files` lists below a volume path, relative to it.
  auto rows = [](const std::string& listing, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.rfind("  " + prefix);
      if (at != std::string::npos) out.push_back(line.substr(at + 2 + prefix.size()));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto paths = [](std::vector<std::string> sized) {
    for (std::string& p : sized) p = p.substr(0, p.rfind(' '));
    std::sort(sized.begin(), sized.end());
    return sized;
  };
  // What the stages hold, apart from their marker and the notices a recovery keeps for
  // the job list beside them.
  auto stageFiles = [&](const std::string& root, bool notices = false) -> size_t {
    size_t n = 0;
    std::error_code e;
    for (auto it = std::filesystem::recursive_directory_iterator(root + "/.zevarizov/file-operations", e);
         !e && it != std::filesystem::recursive_directory_iterator(); it.increment(e)) {
      const std::string name = it->path().filename().string();
      const bool notice = it.depth() == 0 && name.starts_with("recovery-") && name.ends_with(".json");
      n += it->is_regular_file() && name != "OWNER" && notice == notices ? 1 : 0;
    }
    return n;
  };
  auto held = [&] {
    std::error_code e;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_ / ".zevarizov/file-operations", e);
         !e && it != std::filesystem::recursive_directory_iterator(); it.increment(e)) {
      if (it->path().filename() == "held-sources.json") return true;
    }
    return false;
  };
  make();
  const std::vector<std::string> whole = tree(dir_ / "big");
  const std::vector<std::string> listed_whole = paths(whole);
  ASSERT_EQ(whole.size(), size_t(kDirs * kFiles));
  ASSERT_EQ(RunZar(dir_, {"scan"}).code, 0);

  struct Round {
    int signal;
    size_t staged;  // interrupted once this many files are staged; 0: once the sources are held
  } rounds[] = {{SIGINT, 1}, {SIGINT, 900}, {SIGINT, 0}, {SIGKILL, 1}, {SIGKILL, 1500}, {SIGKILL, 0}};
  for (const Round& r : rounds) {
    SCOPED_TRACE(std::string(r.signal == SIGINT ? "SIGINT" : "SIGKILL") + " at " + std::to_string(r.staged));
    std::string err;
    int code = 0;
    InterruptUnderWay({"mv", "big", "@ext/m"}, std::chrono::milliseconds(1),
                      [&] { return r.staged ? stageFiles(ext) >= r.staged : held(); }, r.signal, &err,
                      r.staged ? nullptr : &code);
    if (HasFatalFailure()) return;
    // Before the commit an interrupt takes the stage back; once committing, the move ends.
    if (r.signal == SIGINT && (r.staged || code == 130)) {
      EXPECT_TRUE(err.ends_with("zar: move interrupted; nothing was moved\n")) << err;
    }
    if (r.signal == SIGINT && !r.staged && code != 130) {
      EXPECT_EQ(code, 0) << err;
    }
    // The next open settles what a kill left.
    ProgramRan listed = RunZar(dir_, {"files"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(stageFiles(dir_.Path()) + stageFiles(ext), 0u);
    const bool src = std::filesystem::exists(dir_ / "big"), dest = std::filesystem::exists(ext + "/m");
    EXPECT_TRUE(src || dest);
    if (src && dest) {
      EXPECT_GT(stageFiles(dir_.Path(), true) + stageFiles(ext, true), 0u);
    }
    if (src) {
      EXPECT_EQ(tree(dir_ / "big"), whole);
    }
    if (dest) {
      EXPECT_EQ(tree(ext + "/m"), whole);
    }
    EXPECT_EQ(rows(listed.out, "@home/big/"), src ? listed_whole : std::vector<std::string>{});
    EXPECT_EQ(rows(listed.out, "@ext/m/"), dest ? listed_whole : std::vector<std::string>{});
    // Back to the start for the next round.
    if (dest) {
      ASSERT_EQ(RunZar(dir_, {"rm", "--purge", "@ext/m"}).code, 0);
    }
    if (!src) {
      make();
      ASSERT_EQ(RunZar(dir_, {"scan"}).code, 0);
    }
  }
  // Run through, the move shows its progress and moves every file.
  ProgramRan moved = RunZar(dir_, {"mv", "big", "@ext/m"});
  EXPECT_EQ(moved.code, 0) << moved.err;
  EXPECT_EQ(moved.out, "@ext/m\n");
  EXPECT_NE(moved.err.find("Moving    2,000 / 2,000  100%"), std::string::npos) << moved.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "big"));
  EXPECT_EQ(tree(ext + "/m"), whole);
  EXPECT_EQ(rows(RunZar(dir_, {"files"}).out, "@ext/m/"), listed_whole);
}

// A detached server that cannot come up is reported as soon as it ends: what it said
// itself, said once, with no exit status before it to hide the reason.
TEST_F(EndToEndTest, DetachedStartFailuresAreReported) {
  ASSERT_EQ(RunZar(dir_, {"init"}).code, 0);
  // The first open brings in the included plugin set and says so: not the lines checked.
  ASSERT_EQ(RunZar(dir_, {"info"}).code, 0);
  HeldPort held;
  ASSERT_GT(held.Port(), 0);
  const std::string port = std::to_string(held.Port());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"serve", "-d", "--port", port}, "listen tcp 127.0.0.1:" + port + ": bind: Address already in use"},
      {{"serve", "-d", "--host", "0.0.0.0", "--port", port}, "binding to 0.0.0.0 requires --allow-remote"},
  };
  for (const Case& c : cases) {
    ProgramRan r = RunZar(dir_, c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zar: " + c.message + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / ".zevarizov/serve.pid"));
  }
  // The log keeps its own record of the busy port.
  EXPECT_NE(testing::ReadFile(dir_ / ".zevarizov/log/zar.log").find("error listen"), std::string::npos);
}

// make run's recipe: the port and the demo folder it is given, and a taken port said
// before anything starts.
TEST_F(EndToEndTest, RunDemoTakesPortAndFolder) {
  const std::string script = std::string(ZAR_SOURCE_DIR) + "/scripts/run-demo.sh";
  const std::string demo = dir_ / "demo";
  HeldPort held;
  ASSERT_GT(held.Port(), 0);
  ProgramRan taken = RunProgram(dir_, {"/bin/bash", script, kZar, demo, std::to_string(held.Port())});
  EXPECT_EQ(taken.code, 1);
  EXPECT_EQ(taken.err, "make run: port " + std::to_string(held.Port()) +
                           " on 127.0.0.1 is taken (a server already running?); pick another: make run PORT=" +
                           std::to_string(held.Port() + 1) + "\n");
  EXPECT_FALSE(std::filesystem::exists(demo));

  int port = FreePort();
  ASSERT_GT(port, 0);
  platform::SpawnOptions opts{{"/bin/bash", script, kZar, demo, std::to_string(port)},
                              {"PATH=/usr/bin:/bin"},
                              dir_.Path(),
                              platform::Stdio::Null(),
                              platform::Stdio::File(dir_ / "run-out.txt"),
                              platform::Stdio::File(dir_ / "run-err.txt")};
  auto run = platform::Spawn(std::move(opts));
  ASSERT_TRUE(run) << run.error().Message();
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = HttpStatusLine(port, "/healthz") == "HTTP/1.1 200 OK";
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(up) << testing::ReadFile(dir_ / "run-err.txt");
  auto stopped = run->Terminate(std::chrono::seconds(10));  // the served run's own orderly stop
  EXPECT_TRUE(stopped && stopped->Success()) << testing::ReadFile(dir_ / "run-err.txt");
  EXPECT_TRUE(std::filesystem::exists(demo + "/README.md"));
  EXPECT_TRUE(std::filesystem::exists(demo + "/.zevarizov/config.toml"));
}

}  // namespace
}  // namespace zar::e2e
