#include "app/openstamp/open_stamp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string_view>
#include <utility>

#include "base/filefacts.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "config/config.h"
#include "platform/proc.h"
#include "project/project.h"

namespace zar::app {

namespace {

// Raised whenever what a stamp holds, or how its facts are written, changes meaning.
constexpr std::string_view kStampHead = "zar open stamp 1\n";
// An included set holds at most a few thousand files, the plugin and type folders far
// fewer; past these bounds a project opens whole every time rather than keep a stamp
// whose check costs what it saves.
constexpr size_t kMaxEntries = 8192;
constexpr int kMaxDepth = 16;
constexpr size_t kMaxStampBytes = size_t{4} << 20;
// The facts of a place where nothing is.
constexpr std::string_view kMissing = "-";

// The facts of path now, links followed as the parts' reads follow them; nullopt when it
// cannot be looked at.
std::optional<std::string> factsNow(const std::string& path, struct stat& st) {
  if (::stat(path.c_str(), &st) == 0) return base::FactsOf(st, true);
  if (errno == ENOENT || errno == ENOTDIR) return std::string(kMissing);
  return std::nullopt;
}

// One walk of the inputs: a line "<facts>\t<path>" for each place and everything below
// its folders, depth first in byte order of names.
struct factsWalk {
  int64_t since = 0;
  std::string lines;
  size_t entries = 0;
  bool complete = true;  // every place could be looked at within the bounds
  bool settled = true;   // no change time lies too near since, and every place is local
  std::map<dev_t, bool> local;

  void line(std::string_view facts, const std::string& path) {
    lines.append(facts);
    lines.push_back('\t');
    lines.append(path);
    lines.push_back('\n');
  }

  // Nullopt when the place is missing (or the walk already gave up).
  std::optional<struct stat> look(const std::string& path) {
    if (!complete) return std::nullopt;
    if (++entries > kMaxEntries || path.find('\n') != std::string::npos) {
      complete = false;
      return std::nullopt;
    }
    struct stat st;
    auto facts = factsNow(path, st);
    if (!facts) {
      complete = false;
      return std::nullopt;
    }
    line(*facts, path);
    if (*facts == kMissing) return std::nullopt;
    auto [at, fresh] = local.try_emplace(st.st_dev, false);
    if (fresh) at->second = base::LocalDevice(path) == st.st_dev;
    if (!at->second || !base::SettledBefore(st, since)) settled = false;
    return st;
  }

  void place(const std::string& path, int depth) {
    auto st = look(path);
    if (!st || !S_ISDIR(st->st_mode)) return;
    if (depth == kMaxDepth) {
      complete = false;
      return;
    }
    auto names = base::ReadDirNames(path);
    if (!names) {
      complete = false;
      return;
    }
    for (const std::string& name : *names) place(base::Join(path, name), depth + 1);
  }

  void emptied(const std::string& path) {
    if (look(path)) complete = false;
  }
};

// The program's file first, then every input; nullopt when the walk gave up.
std::optional<std::string> walkInputs(const OpenStamp::Program& program, const OpenInputs& inputs, int64_t since,
                                      bool* settled) {
  factsWalk w;
  w.since = since;
  (void)w.look(program.Executable);
  for (const std::string& path : inputs.read()) w.place(path, 0);
  for (const std::string& path : inputs.emptied()) w.emptied(path);
  if (!w.complete) return std::nullopt;
  if (settled) *settled = w.settled;
  return std::move(w.lines);
}

std::string userLine() {
  std::string out = "user " + std::to_string(::geteuid()) + " " + std::to_string(::getegid());
  // What the user may read decides what the open can read; a user in more groups than
  // this is rare enough to open whole every time.
  gid_t groups[256];
  int n = ::getgroups(256, groups);
  if (n < 0) return {};
  for (int i = 0; i < n; ++i) out += (i == 0 ? " " : ",") + std::to_string(groups[i]);
  return out + "\n";
}

}  // namespace

OpenStamp::Program OpenStamp::ThisProgram() {
  Program p;
  p.Build = base::ProgramBuildID();
  if (auto exe = platform::SelfExecutable()) {
    if (auto real = base::EvalSymlinks(*exe)) p.Executable = std::move(*real);
  }
  return p;
}

std::string OpenStamp::Path(const std::string& root) {
  return base::Join(project::Dir(root), "cache", "open-stamp");
}

OpenStamp::OpenStamp(std::string root, const config::Config& cfg, Program program)
    : root_(std::move(root)), program_(std::move(program)) {
  auto config = json::Encode(cfg);
  std::string user = userLine();
  if (program_.Build.empty() || program_.Executable.empty() || !config || user.empty()) return;
  std::string head = std::string(kStampHead) + "build " + program_.Build + "\nexecutable " + program_.Executable +
                     "\nroot " + root_ + "\n" + user + "config " + base::Sha256Hex(*config) + "\n";
  // A name with a line end in it would make a line of its own.
  if (program_.Executable.find('\n') != std::string::npos || root_.find('\n') != std::string::npos) return;
  head_ = std::move(head);
}

bool OpenStamp::Holds() const {
  if (head_.empty()) return false;
  auto text = base::ReadFileLimited(Path(root_), kMaxStampBytes);
  if (!text || !text->starts_with(head_)) return false;
  std::string_view rest = std::string_view(*text).substr(head_.size());
  if (rest.empty()) return false;
  std::string path;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return false;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return false;
    path.assign(line.substr(tab + 1));
    struct stat st;
    auto facts = factsNow(path, st);
    if (!facts || *facts != line.substr(0, tab)) return false;
  }
  return true;
}

void OpenStamp::TakeBefore(const OpenInputs& inputs) {
  if (head_.empty()) return;
  // Taken before the first walk: a change made at any time after it, while the open
  // reads or before the second walk, has a later change time than every fact the
  // second walk may record as settled, so it cannot hide behind equal facts.
  since_ = base::FsClockNow();
  before_ = walkInputs(program_, inputs, 0, nullptr);
}

void OpenStamp::Record(const OpenInputs& inputs) const {
  if (!before_) return;
  bool settled = false;
  auto after = walkInputs(program_, inputs, since_, &settled);
  if (!after || !settled || *after != *before_) return;
  const std::string path = Path(root_);
  std::string text = head_ + *after;
  if (auto kept = base::ReadFileLimited(path, kMaxStampBytes); kept && *kept == text) return;
  if (!base::MkdirAll(base::Dir(path))) return;
  (void)base::WriteFileAtomic(path, text);
}

}  // namespace zar::app
