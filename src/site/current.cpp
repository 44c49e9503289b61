#include "site/current.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/fd.h"
#include "base/filefacts.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/sync.h"
#include "config/config.h"
#include "files/index/paths.h"
#include "files/index/shards.h"
#include "files/scan/ignore.h"
#include "site/inputs.h"

namespace zar::site {
namespace {

// Raised whenever what a record holds, or how facts are written, changes meaning.
constexpr int64_t kRecordVersion = 1;
// A record names a few inputs and three digests; a stamp lists every page and input.
constexpr size_t kRecordLimit = size_t{64} << 20;
constexpr size_t kStampLimit = size_t{1} << 30;
// Waiting for the clock to move on takes one tick of it; far more means it stands still.
constexpr int kTickWaits = 200;
// An export's folder of at least this many folders has them walked side by side, on at
// most this many threads.
constexpr size_t kFoldersSideBySide = 64;
constexpr size_t kWalkThreads = 8;

int64_t nanos(const struct timespec& ts) { return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; }

// A folder's times are left out of its facts, since its entries are listed on their own
// and publishing an export beside them changes them.
std::string factsOf(const struct stat& st) { return base::FactsOf(st, false); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// One walk of a folder: every entry in byte order of names, depth first, links not
// followed, each entry's path and facts fed to one digest.
struct walk {
  int64_t since = 0;
  dev_t dev = 0;  // the walked folder's: an entry on another proves nothing
  // The project: folders the tree search passes over are left out with what they hold
  // (ignored ones, exports, stages and backups). An export: only its stamp is left out.
  bool project = false;
  std::string out;  // the project's export being compiled, whatever it is now: its own walk covers it
  std::vector<std::string> patterns;
  base::Sha256 sha;
  bool settled = true;
  std::set<std::string> files;  // the project's regular files, by relative path

  // Set for the walk of one folder of an export on a thread of its own: what it feeds
  // is kept in order here and fed to the digest by the walk it belongs to.
  std::string* held = nullptr;

  void feed(const std::string& rel, const std::string& facts) {
    if (held) {
      held->append(rel);
      held->push_back('\0');
      held->append(facts);
      held->push_back('\n');
      return;
    }
    sha.Update(rel);
    sha.Update(std::string_view("\0", 1));
    sha.Update(facts);
    sha.Update("\n");
  }

  Status folder(int fd, const std::string& rel, const std::string& abs, const struct stat& self) {
    std::vector<base::DirEntry> entries = ZAR_TRY(base::ReadDirAt(fd, abs));
    if (project) {
      for (const base::DirEntry& e : entries) {
        if (e.name == files::kCompileStamp) return {};
      }
    }
    feed(rel + "/", factsOf(self));
    struct entry {
      const std::string* name;
      std::string child;
      struct stat st {};
      std::string text;  // the walk of a folder walked on a thread of its own
      Status walked;
      bool settled = true;
    };
    std::vector<entry> got;
    got.reserve(entries.size());
    size_t folders = 0;
    for (const base::DirEntry& e : entries) {
      std::string child = rel.empty() ? e.name : rel + "/" + e.name;
      if (project) {
        if (contains(e.name, ".zar-stage-") || contains(e.name, ".zar-backup-")) continue;
        if (rel.empty() && e.name == ".zevarizov") continue;
        if (child == out || files::Ignored(child, patterns)) continue;
      } else if (rel.empty() && e.name == files::kCompileStamp) {
        continue;
      }
      entry g{&e.name, std::move(child)};
      if (::fstatat(fd, e.name.c_str(), &g.st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since the folder was listed: whatever the walk says, it was changing.
        if (errno == ENOENT) {
          settled = false;
          continue;
        }
        return Fail(base::OsErr("stat", base::Join(abs, e.name), errno));
      }
      if (S_ISDIR(g.st.st_mode)) ++folders;
      got.push_back(std::move(g));
    }
    // An export's folder of many folders (a collection's item pages) has them walked
    // side by side, each into a text of its own fed in its turn: the digest is the one
    // of the walk in order, whose stat calls one after another were most of the time a
    // compile waited for its record.
    const bool side_by_side = !project && folders >= kFoldersSideBySide;
    if (side_by_side) {
      std::vector<entry*> dirs;
      for (entry& g : got) {
        if (S_ISDIR(g.st.st_mode)) dirs.push_back(&g);
      }
      base::ForEachOnThreads(dirs.size(), kWalkThreads, [&](size_t k) {
        entry& g = *dirs[k];
        walk sub;
        sub.since = since;
        sub.dev = dev;
        sub.held = &g.text;
        base::Fd dir(::openat(fd, g.name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) {
          g.walked = Fail(base::OsErr("open", base::Join(abs, *g.name), errno));
          return;
        }
        g.walked = sub.folder(dir.Get(), g.child, base::Join(abs, *g.name), g.st);
        g.settled = sub.settled;
      });
    }
    for (entry& g : got) {
      if (S_ISDIR(g.st.st_mode)) {
        if (g.st.st_dev != dev) settled = false;
        if (side_by_side) {
          ZAR_CHECK(std::move(g.walked));
          if (!g.settled) settled = false;
          if (held) {
            held->append(g.text);
          } else {
            sha.Update(g.text);
          }
          continue;
        }
        base::Fd sub(::openat(fd, g.name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return Fail(base::OsErr("open", base::Join(abs, *g.name), errno));
        ZAR_CHECK(folder(sub.Get(), g.child, base::Join(abs, *g.name), g.st));
        continue;
      }
      feed(g.child, factsOf(g.st));
      if (!base::SettledBefore(g.st, since) || g.st.st_dev != dev) settled = false;
      if (project && S_ISREG(g.st.st_mode)) files.insert(g.child);
    }
    return {};
  }
};

Result<walk> walkFolder(const std::string& abs, bool project, int64_t since, std::string_view out = {}) {
  walk w;
  w.since = since;
  w.project = project;
  w.out = std::string(out);
  if (project) w.patterns = config::Defaults().Scan.Ignore;
  if (auto dev = base::LocalDevice(abs)) {
    w.dev = *dev;
  } else {
    w.settled = false;
  }
  // An export is a folder of its own, never a link to one: a compile replaces a link.
  base::Fd fd(::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (project ? 0 : O_NOFOLLOW)));
  if (!fd) return Fail(base::OsErr("open", abs, errno));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Fail(base::OsErr("stat", abs, errno));
  ZAR_CHECK(w.folder(fd.Get(), "", abs, st));
  return w;
}

// The path of an input of the home volume ("@home/a" or "a") inside the project; none
// for another volume's.
std::optional<std::string> homeRel(const std::string& path) {
  if (!path.starts_with("@")) return path;
  auto parsed = files::ParseZarPath(path);
  if (!parsed || parsed->Volume != "home") return std::nullopt;
  return parsed->Rel;
}

std::string recordPath(std::string_view root, std::string_view out) {
  return base::Join(root, ".zevarizov", "cache", "site-current", base::Sha256Hex(out).substr(0, 32) + ".json");
}

// The facts of an input outside the project's entries, links followed as its digest
// follows them; the typed-document index with its write-ahead log, whose frames hold
// what the database file does not yet (an empty log holds nothing).
struct inputNow {
  std::string facts;
  bool settled = true;
};
inputNow inputFacts(std::string_view root, const std::string& path, int64_t since) {
  inputNow out;
  auto one = [&](const std::string& abs, bool log) {
    struct stat st;
    if (::stat(abs.c_str(), &st) != 0) return std::string(errno == ENOENT || errno == ENOTDIR ? "-" : "?");
    if (log && S_ISREG(st.st_mode) && st.st_size == 0) return std::string("-");
    if (!base::SettledBefore(st, since) || !base::LocalDevice(abs)) out.settled = false;
    return factsOf(st);
  };
  const std::string abs = files::AbsFromRel(root, homeRel(path).value_or(path));
  out.facts = one(abs, false);
  if (path.ends_with(".sqlite")) out.facts += " " + one(abs + "-wal", true);
  // A failed look proves nothing.
  if (out.facts.find('?') != std::string::npos) out.settled = false;
  return out;
}

// Written whole under a new name, then renamed over the old: a reader never sees half a
// record. No sync: a record lost in a crash only makes the next compile a full one.
Status writeRecord(std::string_view root, const currentRecord& rec) {
  const std::string path = recordPath(root, rec.Out);
  ZAR_CHECK(base::MkdirAll(base::Dir(path), 0755));
  std::string text = ZAR_TRY(json::EncodeIndentedLine(rec));
  const std::string tmp = base::AtomicTempPath(path, base::AtomicTempSuffix());
  base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return Fail(base::OsErr("open", tmp, errno));
  auto abandon = [&](const char* op, int err) {
    ::unlink(tmp.c_str());
    return Fail(base::OsErr(op, tmp, err));
  };
  for (std::string_view rest = text; !rest.empty();) {
    ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.Release()) != 0) return abandon("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("rename", errno);
  return {};
}

}  // namespace

int64_t tickFrom() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return nanos(ts);
}

int64_t afterTick(int64_t from) {
  for (int i = 0; i < kTickWaits; ++i) {
    int64_t clock = base::FsClockNow();
    if (clock > from) return clock;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return 0;
}

std::optional<currentRecord> compileFacts(std::string_view root, std::string_view tree, std::string_view out,
                                          std::string standing, const std::vector<std::string>& standing_files,
                                          const std::vector<Input>& inputs, int64_t since) {
  if (base::ProgramBuildID().empty() || standing.empty()) return std::nullopt;
  for (const Input& in : inputs) {
    if (!homeRel(in.Path)) return std::nullopt;
  }
  auto w = walkFolder(std::string(root), true, since, out);
  if (!w || !w->settled) return std::nullopt;
  currentRecord rec;
  rec.Version = kRecordVersion;
  rec.Build = base::ProgramBuildID();
  rec.Tree = std::string(tree);
  rec.Out = std::string(out);
  rec.Standing = std::move(standing);
  rec.Project = w->sha.FinalHex();
  for (const Input& in : inputs) {
    if (w->files.contains(*homeRel(in.Path))) continue;
    inputNow now = inputFacts(root, in.Path, since);
    rec.Inputs.push_back({in.Path, std::move(now.facts), now.settled});
  }
  for (const std::string& path : standing_files) {
    inputNow now = inputFacts(root, path, since);
    if (!now.settled) return std::nullopt;
    rec.Inputs.push_back({path, std::move(now.facts), true});
  }
  return rec;
}

Status recordCurrent(std::string_view root, currentRecord record, std::string_view stamp_text) {
  record.Stamp = base::Sha256Hex(stamp_text);
  const int64_t since = afterTick(tickFrom());
  if (since == 0) return {};
  auto w = walkFolder(files::AbsFromRel(root, record.Out), false, since);
  if (!w) return Fail(w.error());
  if (!w->settled) return {};
  record.Export = w->sha.FinalHex();
  return writeRecord(root, record);
}

void forgetCurrent(std::string_view root, std::string_view out) { ::unlink(recordPath(root, out).c_str()); }

std::optional<currentExport> findCurrent(std::string_view root, std::string_view tree, std::string_view out,
                                         std::string_view standing, const PathResolver& resolve, int64_t since) {
  if (base::ProgramBuildID().empty() || standing.empty()) return std::nullopt;
  currentExport found;
  currentRecord& rec = found.record;
  auto text = base::ReadFileLimited(recordPath(root, out), kRecordLimit);
  if (!text || !json::Decode(*text, rec)) return std::nullopt;
  if (rec.Version != kRecordVersion || rec.Build != base::ProgramBuildID() || rec.Tree != tree || rec.Out != out ||
      rec.Standing != standing) {
    return std::nullopt;
  }
  auto stamp_text = base::ReadFileLimited(StampPath(root, out), kStampLimit);
  if (!stamp_text || base::Sha256Hex(*stamp_text) != rec.Stamp) return std::nullopt;
  if (!json::Decode(*stamp_text, found.stamp)) return std::nullopt;
  const Stamp& st = found.stamp;
  if (st.Trees.size() != 1 || st.Trees.front() != tree || st.Out != out || !st.Bundle) return std::nullopt;

  std::map<std::string_view, std::string_view> recorded;
  for (const Input& in : st.Inputs) recorded.emplace(in.Path, in.Digest);
  for (currentInput& in : rec.Inputs) {
    inputNow now = inputFacts(root, in.Path, since);
    if (in.Settled && now.facts == in.Facts) continue;
    auto it = recorded.find(in.Path);
    if (it == recorded.end()) return std::nullopt;
    auto digest = inputDigest(root, in.Path, resolve);
    if (!digest || *digest != it->second) return std::nullopt;
    in.Facts = std::move(now.facts);
    in.Settled = now.settled;
  }
  auto exported = walkFolder(files::AbsFromRel(root, out), false, since);
  if (!exported || exported->sha.FinalHex() != rec.Export) return std::nullopt;
  auto project = walkFolder(std::string(root), true, since, out);
  if (!project || project->sha.FinalHex() != rec.Project) return std::nullopt;
  return found;
}

Status keepCurrent(std::string_view root, currentExport& kept, base::Time now) {
  kept.stamp.WrittenAt = now;
  std::string text = ZAR_TRY(writeStamp(files::AbsFromRel(root, kept.record.Out), kept.stamp));
  kept.record.Stamp = base::Sha256Hex(text);
  // The export is published with its stamp: without a record the next compile is only a
  // full one.
  (void)writeRecord(root, kept.record);
  return {};
}

}  // namespace zar::site
