// Shell completion as a person meets it: bash, zsh and fish started on a
// pseudo-terminal with the hook of `zar completion SHELL` loaded, keys typed into them,
// and the screen read back. Where a word may be a path, the program offers nothing and
// each hook falls back to the shell's own file names; subcommands and options complete
// as before.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "served.h"

namespace zar::e2e {
namespace {

using namespace std::chrono_literals;

// A shell on a pseudo-terminal: keys written to it, its screen's bytes read back with
// the terminal's control sequences dropped.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd) {
    struct winsize size {};
    size.ws_row = 40;
    size.ws_col = 160;
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> args, vars;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      for (const std::string& e : env) vars.push_back(const_cast<char*>(e.c_str()));
      args.push_back(nullptr);
      vars.push_back(nullptr);
      ::execve(args[0], args.data(), vars.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return pid_ > 0; }

  void Type(std::string_view keys) {
    while (!keys.empty()) {
      ssize_t n = ::write(fd_, keys.data(), keys.size());
      if (n <= 0) return;
      keys.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Forgets what was read so far.
  void Clear() {
    Drain(0ms);
    raw_.clear();
  }
  // Reads until the screen since the last Clear shows want; false at the deadline.
  bool Await(const std::string& want, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Screen().find(want) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      Drain(std::min<std::chrono::milliseconds>(left, 500ms));
    }
    return true;
  }
  // What was read since the last Clear, without control sequences.
  std::string Screen() const {
    static const std::regex controls(
        "\x1b\\[[0-9;?<=>]*[ -/]*[@-~]|\x1b\\][^\x07\x1b]*(\x07|\x1b\\\\)|\x1b[()][0-9A-Za-z]|\x1b[=>78MDEc]");
    return std::regex_replace(raw_, controls, "");
  }

 private:
  void Drain(std::chrono::milliseconds wait) {
    struct pollfd p {fd_, POLLIN, 0};
    int timeout = static_cast<int>(wait.count());
    while (::poll(&p, 1, timeout) > 0) {
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      raw_.append(buf, static_cast<size_t>(n));
      timeout = 0;
    }
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string raw_;
};

struct Shell {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> setup;  // typed lines, each ending at the next prompt
  std::string list_keys;           // the keys that list the candidates of an empty word
};

// The prompt each shell is given, typed in a form that does not itself show it.
constexpr const char* kPrompt = "PROMPT> ";

std::vector<Shell> shells() {
  return {
      {"bash",
       {"/bin/bash", "--norc", "--noprofile", "-i"},
       {"PS1='PR''OMPT> '", "source <(zar completion bash)"},
       "\t\t"},
      {"zsh",
       {"/usr/bin/zsh", "-f", "-i"},
       // The slash after a completed folder stays on the line as the screen shows it.
       {"PROMPT='PR''OMPT> '", "unsetopt auto_remove_slash", "autoload -Uz compinit && compinit -u",
        "source <(zar completion zsh)"},
       "\t"},
      {"fish",
       {"/usr/bin/fish", "--no-config", "--interactive"},
       {"function fish_prompt; printf 'PR%s> ' OMPT; end", "set -g fish_autosuggestion_enabled 0",
        "zar completion fish | source"},
       "\t"},
  };
}

class CompletionShells : public ::testing::TestWithParam<Shell> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kServedZar)) GTEST_SKIP() << "build the zar target first: " << kServedZar;
    if (!std::filesystem::exists(GetParam().argv[0])) GTEST_SKIP() << GetParam().argv[0] << " is not installed";
    ASSERT_EQ(RunIn(project_, {"init"}).code, 0);
    std::filesystem::create_directories(project_ / "notes");
    std::filesystem::create_directories(home_ / "config");
    std::filesystem::create_directories(home_ / "data");
  }

  std::unique_ptr<Terminal> Start() {
    const std::string bin = std::filesystem::path(kServedZar).parent_path().string();
    auto t = std::make_unique<Terminal>(
        GetParam().argv,
        std::vector<std::string>{"PATH=" + bin + ":/usr/bin:/bin", "HOME=" + home_.Path(), "TERM=xterm",
                                 "LANG=C.UTF-8", "XDG_CONFIG_HOME=" + (home_ / "config"),
                                 "XDG_DATA_HOME=" + (home_ / "data"), "SHELL=" + GetParam().argv[0]},
        project_.Path());
    EXPECT_TRUE(t->ok());
    for (const std::string& line : GetParam().setup) {
      t->Type(line + "\r");
      Sync(*t);
    }
    return t;
  }

  // Waits until the shell has run everything typed so far: it prints a word that the
  // typed line itself does not show.
  void Sync(Terminal& t) {
    const std::string word = "SYNC" + std::to_string(++syncs_);
    t.Type("echo SY''NC" + std::to_string(syncs_) + "\r");
    ASSERT_TRUE(t.Await(word + "\r")) << t.Screen();
    t.Clear();
  }

  // The line as it stands once the keys have shown what they did on the screen, told
  // by echoing it: the line gets an echo in front and a word after it, and the shell
  // prints what the line had become between the two.
  std::string LineAfter(Terminal& t, const std::string& keys, const std::string& shown) {
    t.Clear();
    t.Type(keys);
    if (!t.Await(shown)) return "not shown: " + t.Screen();
    t.Type("\x01" "echo LI''NE=\x05 EN''D\r");
    if (!t.Await(" END\r")) return "no line: " + t.Screen();
    const std::string screen = t.Screen();
    const size_t at = screen.find("LINE=");
    const size_t end = screen.find(" END\r", at);
    const std::string line = at == std::string::npos ? screen : screen.substr(at + 5, end - at - 5);
    Sync(t);
    return line;
  }

  int syncs_ = 0;
  zar::testing::TempDir project_{"zar-complete-"};
  zar::testing::TempDir home_{"zar-complete-home-"};
};

TEST_P(CompletionShells, PathsFallBackToFileNamesAndWordsCompleteAsBefore) {
  auto t = Start();
  if (HasFatalFailure()) return;
  // A path argument completes to the folder's name.
  EXPECT_EQ(LineAfter(*t, "zar cp no\t", "tes/"), "zar cp notes/");
  EXPECT_EQ(LineAfter(*t, "zar mv no\t", "tes/"), "zar mv notes/");
  EXPECT_EQ(LineAfter(*t, "zar trash restore no\t", "tes/"), "zar trash restore notes/");

  // An empty path word lists the files and never puts an option on the line.
  t->Clear();
  t->Type("zar cp " + GetParam().list_keys);
  EXPECT_TRUE(t->Await("notes/")) << t->Screen();
  EXPECT_TRUE(t->Await("_zar/")) << t->Screen();
  EXPECT_EQ(t->Screen().find("--help"), std::string::npos) << t->Screen();
  t->Type("\x05\x15");  // the line emptied
  Sync(*t);

  // Options, commands and subcommands as the program offers them.
  EXPECT_EQ(LineAfter(*t, "zar rm --p\t", "urge"), "zar rm --purge");
  EXPECT_EQ(LineAfter(*t, "zar tr\t", "ash"), "zar trash");
  t->Clear();
  t->Type("zar trash " + GetParam().list_keys);
  for (const char* word : {"list", "restore", "purge"}) EXPECT_TRUE(t->Await(word)) << word << ":\n" << t->Screen();
  t->Type("\x05\x15");
  Sync(*t);
}

INSTANTIATE_TEST_SUITE_P(Shells, CompletionShells, ::testing::ValuesIn(shells()),
                         [](const ::testing::TestParamInfo<Shell>& info) { return info.param.name; });

}  // namespace
}  // namespace zar::e2e
