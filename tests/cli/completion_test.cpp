#include "cli/commands/completion.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/strings.h"
#include "doctypes/registry.h"
#include "test_util.h"

namespace zar::cli {
namespace {

using testing::Chdir;
using testing::TempDir;

std::vector<std::string> Complete(std::string_view line) {
  std::ostringstream out;
  completeTo(out, line);
  std::string text = out.str();
  if (text.empty()) return {};
  EXPECT_TRUE(text.ends_with("\n"));
  auto lines = base::Split(std::string_view(text).substr(0, text.size() - 1), "\n");
  return lines;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<std::string> kAll = {
    "init",    "info",       "config",   "volume", "scan", "stats",   "activity",   "files", "media",  "search",
    "catalog", "llms",       "agent",    "serve",  "cp",   "link",    "mv",         "rm",    "mkdir",  "create",
    "convert", "compile",    "assemble", "play",   "live", "plugin",  "trash",      "crdt",  "canvas", "type",
    "maps",    "executable", "sync",     "user",   "host", "version", "completion", "help"};
const std::vector<std::string> kSyncOptions = {
    "--json",        "--name",          "--endpoint",       "--provider",   "--region",   "--bucket",
    "--public-base", "--path-style",    "--access-key",     "--secret-key", "--username", "--password",
    "--auth",        "--identity-file", "--key-passphrase", "--secret-key-stdin", "--password-stdin",
    "--key-passphrase-stdin", "--prefix", "--path", "--help"};
const std::vector<std::string> kServeOptions = {"--host", "--port", "--allow-remote", "--read-only", "--open-browser",
                                                "-d",     "-D",     "--detach",       "--help"};
const std::vector<std::string> kTypeWords = {"list",    "check", "show", "props", "recategorize",
                                             "rewrite", "apply", "on",   "off"};

class CompletionTest : public ::testing::Test {
 protected:
  TempDir dir_;  // no project here
  Chdir cd_{dir_.Path()};
};

TEST_F(CompletionTest, CandidatesOutsideAProject) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", kAll},
      {"zar", kAll},
      {"zar ", kAll},
      {"zar\t", kAll},
      {"zar se", {"search", "serve"}},
      {"zar  \t se", {"search", "serve"}},
      {"zar -", {"--root", "--help", "--version"}},
      {"zar --v", {"--version"}},
      {"zar --root ", {}},
      {"zar --root P ", {"--help"}},
      {"zar --root P s", {}},
      {"zar trash ", {"list", "restore", "purge", "--json", "--all", "--help"}},
      // Where a word may be a path: options for a word that begins with "-" only.
      {"zar trash restore ", {}},
      {"zar trash restore -", {"--json", "--all", "--help"}},
      {"zar cp ", {}},
      {"zar cp no", {}},
      {"zar cp --", {"--help"}},
      {"zar rm --p", {"--purge"}},
      {"zar mv a ", {}},
      {"zar create ", {}},
      {"zar live --p", {"--path", "--prefix", "--port"}},
      {"zar grab ", {"--help"}},
      {"zar grab validate ", {}},
      {"zar refs x ", {}},
      {"zar maps add ", {}},
      {"zar maps ", {"list", "add", "rm", "place", "move", "--json", "--lon", "--lat", "--hint", "--dir", "--help"}},
      {"zar type note list ", {}},
      {"zar type note list -", {"--json", "--help"}},
      {"zar trash trash ", {"list", "restore", "purge", "--json", "--all", "--help"}},
      {"zar trash --json ", {"list", "restore", "purge", "--json", "--all", "--help"}},
      {"zar sync remote ", Join({{"add", "rm", "test"}, kSyncOptions})},
      {"zar sync listener r", {"rotate", "rm"}},
      {"zar sync push ", kSyncOptions},
      {"zar config keys l", {"layoutCycle"}},
      {"zar config maps ", {"packs", "live", "hosted", "--json", "--help"}},
      {"zar config menus ", {"reset", "--json", "--help"}},
      {"zar config name ", {"--json", "--help"}},
      {"zar serve stop ", {"--help"}},
      {"zar serve ", Join({{"stop"}, kServeOptions})},
      {"zar serve 9000 ", kServeOptions},
      {"zar serve --port 9000 -", kServeOptions},
      {"zar completion ", {"bash", "zsh", "fish"}},
      {"zar completion f", {"fish"}},
      {"zar completion bash ", {"bash", "zsh", "fish", "--help"}},
      {"zar hub ", {"--help"}},
      {"zar nosuch --", {"--help"}},
      {"zar mkdir -", {"-p", "--parents", "--help"}},
      {"zar mkdir ", {}},
      {"zar user passwd ", {"--admin", "--allow", "--password-stdin", "--help"}},
      {"zar type note ", Join({kTypeWords, {"--json", "--help"}})},
      {"zar type note r", {"recategorize", "rewrite"}},
      {"/usr/local/bin/zar info --", {"--json", "--help"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Complete(c.line), c.want) << base::Quote(c.line);
}

TEST_F(CompletionTest, TypeOffersTheTypeIdsFirst) {
  // Outside a project these are the built-in ids.
  std::vector<std::string> ids = doctypes::DefaultIDs();
  EXPECT_EQ(completeTypeIDs(), ids);
  EXPECT_EQ(Complete("zar type "), Join({ids, kTypeWords, {"--json", "--help"}}));
}

TEST_F(CompletionTest, GatedOffCommandsAreNotOffered) {
  TempDir proj;
  testing::MakeProject(proj.Path(), "[features]\ncanvases = false\n");
  Chdir in(proj.Path());
  EXPECT_EQ(Complete("zar ca"), (std::vector<std::string>{"catalog"}));
  EXPECT_EQ(Complete("zar ").size(), kAll.size() - 1);
  // Behind the word itself the options are still offered.
  EXPECT_EQ(Complete("zar canvas s"), (std::vector<std::string>{"show"}));
}

TEST_F(CompletionTest, FlagsForUnknownWordIsHelpAlone) {
  EXPECT_EQ(flagsFor("frob").size(), 1u);
  EXPECT_EQ(flagsFor("frob")[0], "--help");
  EXPECT_EQ(flagsFor("sync").size(), 21u);
  EXPECT_EQ(flagsFor("plugin").size(), 12u);
}

std::string Script(std::string_view shell, std::string_view program) {
  std::ostringstream out;
  auto st = writeCompletionScript(out, shell, program);
  EXPECT_TRUE(st) << shell;
  return out.str();
}

TEST_F(CompletionTest, HookScripts) {
  EXPECT_EQ(Script("bash", "/usr/local/bin/zar"), "complete -o default -C \"/usr/local/bin/zar\" zar\n");
  EXPECT_EQ(Script("bash", "/opt/my \"x\"/z\tar"), "complete -o default -C \"/opt/my \\\"x\\\"/z\\tar\" z\tar\n");
  EXPECT_EQ(Script("bash", "/opt/zär/zar\x01"), "complete -o default -C \"/opt/zär/zar\\x01\" zar\x01\n");
  EXPECT_EQ(Script("zsh", "/bin/zar"),
            "#compdef zar\n"
            "_zar() {\n"
            "  local -a opts\n"
            "  opts=(\"${(@f)$(COMP_LINE=\"${words[*]}\" COMP_POINT=$#BUFFER \"/bin/zar\")}\")\n"
            "  opts=(${opts:#})\n"
            "  if (( ${#opts} )); then compadd -- $opts; else _files; fi\n"
            "}\n"
            "compdef _zar zar\n");
  EXPECT_EQ(Script("fish", "C:\\tools\\zar.exe"),
            "function __zar_exe_complete\n"
            "    set -l offered (env COMP_LINE=(commandline -cp) 'C:\\\\tools\\\\zar.exe')\n"
            "    if set -q offered[1]\n"
            "        printf '%s\\n' $offered\n"
            "    else\n"
            "        __fish_complete_path (commandline -ct)\n"
            "    end\n"
            "end\n"
            "complete -c 'zar.exe' -f -a '(__zar_exe_complete)'\n");
  // One underscore per character, also for a letter outside ASCII.
  EXPECT_TRUE(Script("fish", "./zä-r").starts_with("function __z__r_complete\n"));

  std::ostringstream out;
  for (std::string_view bad : {"ksh", "Bash", ""}) {
    auto st = writeCompletionScript(out, bad, "zar");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "unknown shell " + base::Quote(bad) + " (want bash, zsh, or fish)");
  }
  EXPECT_EQ(out.str(), "");
}

TEST_F(CompletionTest, FishQuote) {
  EXPECT_EQ(fishQuote(""), "''");
  EXPECT_EQ(fishQuote("it's a\\b"), "'it\\'s a\\\\b'");
  EXPECT_EQ(fishQuote("\\'"), "'\\\\\\''");
}

TEST_F(CompletionTest, CompletionCommand) {
  std::ostringstream out, err;
  std::vector<std::string> args = {"bash", "ignored"};
  EXPECT_EQ(cmdCompletion(out, err, "zar", args), 0);
  EXPECT_EQ(out.str(), "complete -o default -C \"zar\" zar\n");
  EXPECT_EQ(err.str(), "");

  std::ostringstream out2, err2;
  args = {"ksh"};
  EXPECT_EQ(cmdCompletion(out2, err2, "zar", args), 2);
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(err2.str(), "zar: unknown shell \"ksh\" (want bash, zsh, or fish)\n");
}

}  // namespace
}  // namespace zar::cli
