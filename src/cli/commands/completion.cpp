#include "cli/commands/completion.h"

#include <array>
#include <cstdlib>
#include <ostream>

#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "cli/dispatch.h"
#include "doctypes/registry.h"
#include "project/project.h"

namespace zar::cli {

namespace {

using Words = std::span<const std::string_view>;

constexpr std::array<std::string_view, 3> kGlobalOptions = {"--root", "--help", "--version"};
constexpr std::array<std::string_view, 3> kShells = {"bash", "zsh", "fish"};
constexpr std::array<std::string_view, 1> kHelpOnly = {"--help"};

struct Row {
  std::string_view word;
  Words words;
};

template <size_t N>
constexpr Words W(const std::array<std::string_view, N>& a) {
  return Words(a);
}

// Subcommand words, in the order offered.
constexpr std::array<std::string_view, 3> kSubTrash = {"list", "restore", "purge"};
constexpr std::array<std::string_view, 3> kSubCanvas = {"list", "check", "show"};
constexpr std::array<std::string_view, 3> kSubLink = {"retarget", "resolve", "check"};
constexpr std::array<std::string_view, 4> kSubCrdt = {"merge", "open", "splice", "commit"};
constexpr std::array<std::string_view, 4> kSubConfig = {"name", "keys", "maps", "menus"};
constexpr std::array<std::string_view, 2> kSubConfigKeys = {"layoutCycle", "screenshot"};
constexpr std::array<std::string_view, 3> kSubConfigMaps = {"packs", "live", "hosted"};
constexpr std::array<std::string_view, 1> kSubConfigMenus = {"reset"};
constexpr std::array<std::string_view, 9> kSubType = {"list",    "check", "show", "props", "recategorize",
                                                      "rewrite", "apply", "on",   "off"};
constexpr std::array<std::string_view, 5> kSubMaps = {"list", "add", "rm", "place", "move"};
constexpr std::array<std::string_view, 9> kSubVolume = {"list", "add", "expand", "set",          "check",
                                                        "scan", "rm",  "rename", "migrate-paths"};
constexpr std::array<std::string_view, 4> kSubExecutable = {"status", "inspect", "extract", "poster"};
constexpr std::array<std::string_view, 19> kSubPlugin = {
    "list",          "catalog",           "stage",      "drop-stage", "install", "inspect",
    "status",        "approve",           "grant",      "enable",  "disable",
    "update",        "rollback",          "quarantine", "remove",  "purge-state",
    "migrate-state", "rebuild-inspector", "run"};
constexpr std::array<std::string_view, 9> kSubSync = {"remotes", "remote", "listeners", "listener", "bind",
                                                      "unbind",  "push",   "pull",      "status"};
constexpr std::array<std::string_view, 3> kSubSyncRemote = {"add", "rm", "test"};
constexpr std::array<std::string_view, 3> kSubSyncListener = {"add", "rotate", "rm"};
constexpr std::array<std::string_view, 4> kSubUser = {"add", "passwd", "rm", "list"};
constexpr std::array<std::string_view, 1> kSubHost = {"open"};
constexpr std::array<std::string_view, 1> kSubServe = {"stop"};

constexpr std::array<Row, 14> kSubcommands = {{
    {"trash", W(kSubTrash)},
    {"canvas", W(kSubCanvas)},
    {"link", W(kSubLink)},
    {"crdt", W(kSubCrdt)},
    {"config", W(kSubConfig)},
    {"type", W(kSubType)},
    {"maps", W(kSubMaps)},
    {"volume", W(kSubVolume)},
    {"executable", W(kSubExecutable)},
    {"plugin", W(kSubPlugin)},
    {"sync", W(kSubSync)},
    {"user", W(kSubUser)},
    {"host", W(kSubHost)},
    {"serve", W(kSubServe)},
}};

// Options behind each command word, in the order offered.
constexpr std::array<std::string_view, 2> kOptRm = {"--purge", "--help"};
constexpr std::array<std::string_view, 21> kOptSync = {
    "--json",           "--name",          "--endpoint",         "--provider",       "--region",
    "--bucket",         "--public-base",   "--path-style",       "--access-key",     "--secret-key",
    "--username",       "--password",      "--auth",             "--identity-file",  "--key-passphrase",
    "--secret-key-stdin", "--password-stdin", "--key-passphrase-stdin", "--prefix",   "--path",
    "--help"};
constexpr std::array<std::string_view, 2> kOptJSON = {"--json", "--help"};
constexpr std::array<std::string_view, 4> kOptUser = {"--admin", "--allow", "--password-stdin", "--help"};
constexpr std::array<std::string_view, 6> kOptMaps = {"--json", "--lon", "--lat", "--hint", "--dir", "--help"};
constexpr std::array<std::string_view, 4> kOptPlay = {"--host", "--port", "--allow-remote", "--help"};
constexpr std::array<std::string_view, 10> kOptLive = {"--path",   "--asof", "--snapshot", "--prefix",       "--json",
                                                       "--listen", "--host", "--port",     "--allow-remote", "--help"};
constexpr std::array<std::string_view, 2> kOptLlms = {"--full", "--help"};
constexpr std::array<std::string_view, 5> kOptCrdt = {"--json", "--at", "--del", "--text", "--help"};
constexpr std::array<std::string_view, 3> kOptHost = {"--json", "--app", "--help"};
constexpr std::array<std::string_view, 9> kOptServe = {
    "--host", "--port", "--allow-remote", "--read-only", "--open-browser", "-d", "-D", "--detach", "--help"};
constexpr std::array<std::string_view, 3> kOptTrash = {"--json", "--all", "--help"};
constexpr std::array<std::string_view, 4> kOptMedia = {"--json", "--kind", "--ext", "--help"};
constexpr std::array<std::string_view, 3> kOptMkdir = {"-p", "--parents", "--help"};
constexpr std::array<std::string_view, 4> kOptAgent = {"--json", "--recipe", "--question", "--help"};
constexpr std::array<std::string_view, 12> kOptPlugin = {
    "--json",   "--verbose", "--digest", "--note", "--scope", "--acknowledge-version-repacked",
    "--reason", "--confirm", "--path",   "--id",   "--query", "--help"};
constexpr std::array<std::string_view, 4> kOptSearch = {"--json", "--meaning", "--both", "--help"};
constexpr std::array<std::string_view, 11> kOptVolume = {"--json",      "--name",    "--path",   "--kind",
                                                         "--provider",  "--source",  "--parent", "--max-children",
                                                         "--max-depth", "--confirm", "--help"};
constexpr std::array<std::string_view, 5> kOptCatalog = {"--json", "--provider", "--scope", "--enable", "--help"};
constexpr std::array<std::string_view, 6> kOptConvert = {"--targets", "--max-edge", "--page",
                                                         "--dpi",     "--json",     "--help"};
constexpr std::array<std::string_view, 4> kOptCompletion = {"bash", "zsh", "fish", "--help"};
constexpr std::array<std::string_view, 6> kOptExecutable = {"--json",    "--entry", "--as",
                                                            "--profile", "--out",   "--help"};

constexpr std::array<Row, 31> kOptions = {{
    {"rm", W(kOptRm)},
    {"sync", W(kOptSync)},
    {"type", W(kOptJSON)},
    {"link", W(kOptJSON)},
    {"info", W(kOptJSON)},
    {"stats", W(kOptJSON)},
    {"files", W(kOptJSON)},
    {"canvas", W(kOptJSON)},
    {"config", W(kOptJSON)},
    {"compile", W(kOptJSON)},
    {"activity", W(kOptJSON)},
    {"assemble", W(kOptJSON)},
    {"user", W(kOptUser)},
    {"maps", W(kOptMaps)},
    {"play", W(kOptPlay)},
    {"live", W(kOptLive)},
    {"llms", W(kOptLlms)},
    {"crdt", W(kOptCrdt)},
    {"host", W(kOptHost)},
    {"serve", W(kOptServe)},
    {"trash", W(kOptTrash)},
    {"media", W(kOptMedia)},
    {"mkdir", W(kOptMkdir)},
    {"agent", W(kOptAgent)},
    {"plugin", W(kOptPlugin)},
    {"search", W(kOptSearch)},
    {"volume", W(kOptVolume)},
    {"catalog", W(kOptCatalog)},
    {"convert", W(kOptConvert)},
    {"completion", W(kOptCompletion)},
    {"executable", W(kOptExecutable)},
}};

// Commands whose words may be paths, and commands whose words after the subcommand
// may be: there the program offers options only for a word that begins with "-", and
// for any other word nothing, so each shell's hook falls back to its file names.
constexpr std::array<std::string_view, 10> kPathCommands = {"cp",      "mv",      "rm",       "mkdir", "create",
                                                            "convert", "compile", "assemble", "play",  "live"};
constexpr std::array<std::string_view, 9> kPathAfterSubcommand = {"link", "crdt",  "canvas", "type", "executable",
                                                                  "maps", "trash", "refs",   "grab"};

bool listed(Words words, std::string_view word) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

void writePathWord(std::ostream& out, std::string_view cur, Words flags) {
  if (cur.starts_with("-")) writeMatches(out, cur, flags);
}

template <size_t N>
const Row* find(const std::array<Row, N>& rows, std::string_view word) {
  for (const Row& r : rows) {
    if (r.word == word) return &r;
  }
  return nullptr;
}

// Words at runs of white space, as Go's strings.Fields splits them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    base::Rune r = base::DecodeRune(line.substr(i));
    bool space = base::IsSpace(r.cp);
    if (space && start != std::string_view::npos) {
      out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.width;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

bool isWord(std::string_view w) { return !w.empty() && w[0] != '-'; }

void append(std::vector<std::string_view>& to, Words from) { to.insert(to.end(), from.begin(), from.end()); }

// The base name of a program path with either separator.
std::string_view programName(std::string_view program) {
  size_t cut = program.find_last_of("/\\");
  return cut == std::string_view::npos ? program : program.substr(cut + 1);
}

}  // namespace

int cmdCompletion(std::ostream& out, std::ostream& err, std::string_view program, std::span<const std::string> args) {
  if (args.empty()) {
    err << "zar: usage: zar completion bash|zsh|fish\n";
    return 2;
  }
  if (auto st = writeCompletionScript(out, args[0], program); !st) {
    err << "zar: " << st.error().Message() << "\n";
    return 2;
  }
  return 0;
}

Status writeCompletionScript(std::ostream& out, std::string_view shell, std::string_view program) {
  std::string_view name = programName(program);
  std::string qprog = base::Quote(program);
  std::string text;
  if (shell == "bash") {
    // -o default: where the program offers nothing (a path being typed), bash falls
    // back to its own file-name completion instead of completing nothing.
    text = "complete -o default -C " + qprog + " " + std::string(name) + "\n";
  } else if (shell == "zsh") {
    text = "#compdef " + std::string(name) + "\n";
    text += "_" + std::string(name) + "() {\n";
    text += "  local -a opts\n";
    text += "  opts=(\"${(@f)$(COMP_LINE=\"${words[*]}\" COMP_POINT=$#BUFFER " + qprog + ")}\")\n";
    // Where the program offers nothing (a path being typed), the shell's file names.
    text += "  opts=(${opts:#})\n";
    text += "  if (( ${#opts} )); then compadd -- $opts; else _files; fi\n";
    text += "}\n";
    text += "compdef _" + std::string(name) + " " + std::string(name) + "\n";
  } else if (shell == "fish") {
    std::string fn = "__";
    for (size_t i = 0; i < name.size();) {
      base::Rune r = base::DecodeRune(name.substr(i));
      bool keep = r.width == 1 && ((r.cp >= '0' && r.cp <= '9') || (r.cp >= 'a' && r.cp <= 'z') ||
                                   (r.cp >= 'A' && r.cp <= 'Z') || r.cp == '_');
      fn.push_back(keep ? static_cast<char>(r.cp) : '_');
      i += r.width;
    }
    fn += "_complete";
    text = "function " + fn + "\n";
    text += "    set -l offered (env COMP_LINE=(commandline -cp) " + fishQuote(program) + ")\n";
    // Where the program offers nothing (a path being typed), the shell's file names.
    text += "    if set -q offered[1]\n";
    text += "        printf '%s\\n' $offered\n";
    text += "    else\n";
    text += "        __fish_complete_path (commandline -ct)\n";
    text += "    end\n";
    text += "end\n";
    text += "complete -c " + fishQuote(name) + " -f -a '(" + fn + ")'\n";
  } else {
    return Fail(Errorf("unknown shell %q (want bash, zsh, or fish)", shell));
  }
  out << text;
  return {};
}

std::string fishQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

bool completeFromEnv(std::ostream& out) {
  const char* line = std::getenv("COMP_LINE");
  if (line == nullptr || *line == '\0') return false;
  completeTo(out, line);
  return true;
}

void completeTo(std::ostream& out, std::string_view line) {
  std::vector<std::string_view> words = fields(line);
  if (!line.empty() && line.back() == ' ') words.emplace_back();
  if (words.size() < 2) {
    for (std::string_view w : listedCommands()) out << w << "\n";
    return;
  }
  const size_t last = words.size() - 1;
  std::string_view cur = words[last];
  std::string_view prev = last == 1 ? std::string_view() : words[last - 1];
  if (prev == "--root") return;
  if (prev == "completion") return writeMatches(out, cur, kShells);

  size_t cmd_at = 0;
  for (size_t i = 1; i < last; ++i) {
    if (isWord(words[i])) {
      cmd_at = i;
      break;
    }
  }
  if (cmd_at == 0) {
    if (cur.starts_with("-")) return writeMatches(out, cur, kGlobalOptions);
    std::vector<std::string_view> cmds = listedCommands();
    return writeMatches(out, cur, cmds);
  }
  std::string_view cmd = words[cmd_at];
  Words flags = flagsFor(cmd);
  if (listed(kPathCommands, cmd)) return writePathWord(out, cur, flags);
  const Row* subs = find(kSubcommands, cmd);

  std::string_view sub;
  for (size_t i = cmd_at + 1; i < last; ++i) {
    if (isWord(words[i]) && words[i] != cmd) {
      sub = words[i];
      break;
    }
  }
  if (listed(kPathAfterSubcommand, cmd)) {
    // A type id may come before the type's subcommand: only a subcommand word counts.
    bool given = !sub.empty();
    if (cmd == "type") {
      given = false;
      for (size_t i = cmd_at + 1; i < last && !given; ++i) given = listed(W(kSubType), words[i]);
    }
    if (given) return writePathWord(out, cur, flags);
  }
  if (subs == nullptr) return writeMatches(out, cur, flags);
  std::vector<std::string_view> cands;
  std::vector<std::string> type_ids;
  if (cmd == "type") {
    if (sub.empty()) {
      type_ids = completeTypeIDs();
      cands.assign(type_ids.begin(), type_ids.end());
    }
    append(cands, subs->words);
    append(cands, flags);
  } else if (sub.empty()) {
    append(cands, subs->words);
    append(cands, flags);
  } else if (cmd == "config" && (sub == "keys" || sub == "maps" || sub == "menus")) {
    append(cands, sub == "keys" ? W(kSubConfigKeys) : sub == "maps" ? W(kSubConfigMaps) : W(kSubConfigMenus));
    append(cands, flags);
  } else if (cmd == "sync" && (sub == "remote" || sub == "listener")) {
    append(cands, sub == "remote" ? W(kSubSyncRemote) : W(kSubSyncListener));
    append(cands, flags);
  } else if (cmd == "serve" && sub == "stop") {
    append(cands, kHelpOnly);
  } else {
    append(cands, flags);
  }
  writeMatches(out, cur, cands);
}

std::span<const std::string_view> flagsFor(std::string_view word) {
  const Row* r = find(kOptions, word);
  return r != nullptr ? r->words : Words(kHelpOnly);
}

void writeMatches(std::ostream& out, std::string_view prefix, std::span<const std::string_view> candidates) {
  for (std::string_view c : candidates) {
    if (c.starts_with(prefix)) out << c << "\n";
  }
}

std::vector<std::string> completeTypeIDs() {
  std::vector<std::string> ids;
  auto wd = base::Abs(".");
  if (wd) {
    if (auto root = project::Discover(*wd, ""); root) {
      if (auto reg = doctypes::Load(*root); reg) {
        for (const doctypes::Type* t : reg->All()) ids.push_back(t->ID);
      }
    }
  }
  return ids.empty() ? doctypes::DefaultIDs() : ids;
}

int runCompletion(const Invocation& inv) { return cmdCompletion(inv.out, inv.err, inv.program, inv.args); }

}  // namespace zar::cli
