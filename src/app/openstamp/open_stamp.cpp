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

namespace {

constexpr std::string_view kIndexFactsHead = "zar index facts 1\n";
constexpr size_t kMaxIndexFactsBytes = size_t{64} << 10;

}  // namespace

std::string IndexFactsStamp::Path(const std::string& root) {
  return base::Join(project::Dir(root), "cache", "index-facts");
}

IndexFactsStamp::IndexFactsStamp(std::string root, std::string store, const OpenStamp::Program& program)
    : root_(std::move(root)), store_(std::move(store)) {
  std::string user = userLine();
  if (program.Build.empty() || program.Executable.empty() || user.empty()) return;
  for (const std::string* name : std::initializer_list<const std::string*>{&program.Executable, &root_, &store_}) {
    if (name->find('\n') != std::string::npos || name->find('\t') != std::string::npos) return;
  }
  head_ = std::string(kIndexFactsHead) + "build " + program.Build + "\nexecutable " + program.Executable +
          "\nroot " + root_ + "\nstore " + store_ + "\n" + user;
}

// The lines of the index file and its log; nullopt when either cannot be looked at.
// Their change times are left out: a reader of the index, run by root, hands the log
// to its owner afresh, which stamps a change time without changing a byte. Every write
// of SQLite's stamps the modification time, and a mode changed shows in the mode.
std::optional<std::string> IndexFactsStamp::factsOfIndex(int64_t since, bool* settled) const {
  std::string lines;
  bool all_settled = true;
  for (const std::string& path : {store_, store_ + "-wal"}) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      lines += std::string(kMissing) + "\t" + path + "\n";
      continue;
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    lines += std::to_string(st.st_mode) + " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
             std::to_string(st.st_size) + " " + std::to_string(mtime) + "\t" + path + "\n";
    // As base::SettledBefore, on the modification time.
    const int64_t margin = st.st_mtim.tv_nsec == 0 ? int64_t{2000000000} : 1000;
    if (mtime >= since - margin || base::LocalDevice(path) != st.st_dev) all_settled = false;
  }
  if (settled) *settled = all_settled;
  return lines;
}

std::optional<IndexFactsStamp::Facts> IndexFactsStamp::Load() const {
  if (head_.empty()) return std::nullopt;
  auto text = base::ReadFileLimited(Path(root_), kMaxIndexFactsBytes);
  if (!text || !text->starts_with(head_)) return std::nullopt;
  auto now = factsOfIndex(0, nullptr);
  if (!now) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(head_.size());
  if (!rest.starts_with(*now)) return std::nullopt;
  rest.remove_prefix(now->size());
  Facts f;
  if (rest == "scanned -\ninterrupted 0\n") return f;
  if (rest == "scanned -\ninterrupted 1\n") {
    f.ScanInterrupted = true;
    return f;
  }
  // "scanned <seconds> <nanoseconds>", both in decimal.
  constexpr std::string_view kScanned = "scanned ", kEnd = "\ninterrupted 0\n";
  if (!rest.starts_with(kScanned) || !rest.ends_with(kEnd)) return std::nullopt;
  std::string_view numbers = rest.substr(kScanned.size(), rest.size() - kScanned.size() - kEnd.size());
  auto number = [](std::string_view digits) -> std::optional<int64_t> {
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const size_t blank = numbers.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto sec = number(numbers.substr(0, blank));
  auto nsec = number(numbers.substr(blank + 1));
  if (!sec || !nsec || *nsec >= 1'000'000'000) return std::nullopt;
  f.ScannedAt = base::Time::FromUnix(*sec, *nsec);
  return f;
}

void IndexFactsStamp::TakeBefore() {
  if (head_.empty()) return;
  // As for the open stamp: taken before the first look, so that a change at any time
  // after it shows as a change time later than any the second look records as settled.
  since_ = base::FsClockNow();
  before_ = factsOfIndex(0, nullptr);
}

void IndexFactsStamp::Record(const Facts& facts) const {
  if (!before_) return;
  // A scan time before 1970 is no time a scan wrote; it is read afresh every time.
  if (facts.ScannedAt && facts.ScannedAt->Unix() < 0) return;
  bool settled = false;
  auto after = factsOfIndex(since_, &settled);
  if (!after || !settled || *after != *before_) return;
  std::string text = head_ + *after + "scanned " +
                     (facts.ScannedAt ? std::to_string(facts.ScannedAt->Unix()) + " " +
                                            std::to_string(facts.ScannedAt->Nanosecond())
                                      : std::string("-")) +
                     "\ninterrupted " + (facts.ScanInterrupted ? "1" : "0") + "\n";
  const std::string path = Path(root_);
  if (auto kept = base::ReadFileLimited(path, kMaxIndexFactsBytes); kept && *kept == text) return;
  if (!base::MkdirAll(base::Dir(path))) return;
  (void)base::WriteFileAtomic(path, text);
}

}  // namespace zar::app
