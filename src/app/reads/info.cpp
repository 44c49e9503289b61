// Project information and health, the keyboard shortcut setting and the per-volume
// figures of the statistics. The configuration copy is read under mu_, the scan state
// under its own lock, never both at once.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "app/reads/project_reads.h"
#include "app/core/core.h"
#include "app/index/file_index.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "config/chords.h"
#include "config/writer.h"
#include "files/index/store.h"
#include "project/project.h"
#include "users/users.h"
#include "version/version.h"

namespace zar::app {

namespace {

// The build facts of the version record: program version, revision, build time,
// compiler and "<os>/<arch>", one per line.
struct BuildFacts {
  std::string version, commit, built, toolchain, os, arch;
};

BuildFacts buildFacts() {
  BuildFacts f;
  std::vector<std::string> lines = base::Split(version::String(), "\n");
  auto after = [&](size_t i, std::string_view prefix) -> std::string {
    if (i >= lines.size()) return {};
    std::string_view line = lines[i];
    if (base::HasPrefix(line, prefix)) line.remove_prefix(prefix.size());
    return std::string(base::TrimSpace(line));
  };
  f.version = after(0, "zar ");
  f.commit = after(1, "commit ");
  f.built = after(2, "built ");
  f.toolchain = after(3, "");
  std::string platform = after(4, "");
  auto slash = platform.find('/');
  f.os = platform.substr(0, slash);
  if (slash != std::string::npos) f.arch = platform.substr(slash + 1);
  return f;
}

}  // namespace

std::pair<int, bool> ProjectReads::workerInfo() const { return core_.workerInfo(); }

namespace {

// Nullopt when the file cannot be looked at (nothing is cached then).
template <class Mark>
std::optional<Mark> markOf(const std::string& path) {
  // stat(2) itself: a missing file is the usual answer here and needs no error text.
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Mark{};
    return std::nullopt;
  }
  base::FileInfo info = base::InfoOf(sb);
  return Mark{true, info.dev, info.ino, info.size, info.mtime_ns};
}

// The index's log is written over from its start again once it was copied back, so a
// commit need not change its length, only its time; and file systems stamp times in
// steps (a clock tick, or whole seconds), so a commit in the same step as the one a mark
// saw would leave the mark as it was. A mark is trusted only once its time lies
// further back than any such step.
constexpr int64_t kSettledMarkNs = int64_t{2'000'000'000};

template <class Mark>
bool settled(const Mark& m, int64_t now_ns) {
  return !m.present || now_ns - m.mtime_ns >= kSettledMarkNs;
}

}  // namespace

bool ProjectReads::authEnabled() {
  const std::string path = users::Path(core_.Root);
  // Taken before the read: a change made while reading shows as a new mark next time.
  std::optional<FileMark> mark = markOf<FileMark>(path);
  {
    std::lock_guard lk(cache_mu_);
    if (mark && auth_mark_ == mark) return auth_on_;
  }
  std::optional<Error> err;
  bool on = users::Enabled(core_.Root, &err) && !err;
  std::lock_guard lk(cache_mu_);
  // A broken file is read again each time, so its repair counts at once.
  auth_mark_ = err ? std::nullopt : mark;
  auth_on_ = on;
  return on;
}

Result<std::optional<base::Time>> ProjectReads::homeScannedAt(const std::shared_ptr<files::Store>& st) {
  const std::string path = core_.storePath();
  std::optional<FileMark> db = markOf<FileMark>(path), wal = markOf<FileMark>(path + "-wal");
  {
    std::lock_guard lk(cache_mu_);
    if (db && wal && scan_kept_ && scan_marks_[0] == *db && scan_marks_[1] == *wal) return scanned_at_;
  }
  auto meta = st->MetaVolume("home");
  if (!meta) return Fail(meta.error());
  std::optional<base::Time> at;
  if (*meta) at = (*meta)->ScannedAt;
  const int64_t now = base::Time::Now().UnixNano();
  std::lock_guard lk(cache_mu_);
  scan_kept_ = db && wal && settled(*db, now) && settled(*wal, now);
  if (scan_kept_) {
    scan_marks_[0] = *db;
    scan_marks_[1] = *wal;
  }
  scanned_at_ = at;
  return at;
}

void ProjectReads::KeepIndexFacts(const OpenStamp::Program& program) {
  index_facts_.emplace(core_.Root, core_.storePath(), program);
}

Result<app::Info> ProjectReads::Info() {
  static const BuildFacts facts = buildFacts();
  app::Info out;
  out.Root = core_.Root;
  out.Config = base::Join(project::Dir(core_.Root), "config.toml");
  out.Store = core_.storePath();
  out.Version = facts.version;
  out.Commit = facts.commit;
  out.Built = facts.built;
  out.Go = facts.toolchain;
  out.OS = facts.os;
  out.Arch = facts.arch;
  std::shared_ptr<files::Store> st;
  std::optional<IndexFactsStamp::Facts> kept;
  {
    auto lk = core_.lock();
    out.Name = core_.cfgLocked().Project.Name;
    out.ReadOnly = core_.cfgLocked().Server.ReadOnly;
    out.Features = {{"tags", core_.cfgLocked().Features.Tags},
                    {"canvases", core_.cfgLocked().Features.Canvases},
                    {"convert", core_.cfgLocked().Features.Convert},
                    {"plugins", core_.cfgLocked().Features.Plugins}};
    auto [layout, shot] = core_.cfgLocked().Keys.Resolved();
    out.Keys.LayoutCycle = std::move(layout);
    out.Keys.Screenshot = std::move(shot);
    out.Plugins.Catalog = std::string(base::TrimSpace(core_.cfgLocked().Plugins.Catalog));
    if (index_facts_) kept = index_facts_->Load();
    if (!kept) {
      if (index_facts_) index_facts_->TakeBefore();
      // In the same hold of the main lock: every page load and probe asks, and each
      // extra turn of that lock is felt by all the server's workers.
      auto opened = core_.ensureStore(false);
      if (!opened) return Fail(opened.error());
      st = std::move(*opened);
    }
  }
  out.Scan = index_.GetScanStatus();
  out.Auth = authEnabled();
  std::tie(out.Workers, out.WorkersLocal) = workerInfo();
  if (kept) {
    out.ScannedAt = kept->ScannedAt;
    if (!out.ScannedAt && !out.Scan.Scanning) out.ScanInterrupted = kept->ScanInterrupted;
    return out;
  }
  if (st) out.ScannedAt = ZAR_TRY(homeScannedAt(st));
  // Only a scan writes rows without the summary, and it writes the summary last: rows of
  // the home volume without one are what an interrupted first scan leaves.
  if (st && !out.ScannedAt && !out.Scan.Scanning) out.ScanInterrupted = ZAR_TRY(st->HasPrefixVolume("home", "@home"));
  if (index_facts_ && st && !out.Scan.Scanning) index_facts_->Record({out.ScannedAt, out.ScanInterrupted});
  return out;
}

app::Health ProjectReads::Health() { return Health(authEnabled()); }

app::Health ProjectReads::Health(bool auth) {
  // The published copy follows the file as the locked one does; a health probe every
  // request need not queue behind the engine's main lock for two fields.
  auto cfg = core_.configView();
  return healthOf(cfg.get(), auth, workerInfo());
}

app::Health ProjectReads::healthOf(const config::Config* cfg, bool auth, std::pair<int, bool> workers) {
  app::Health h;
  if (cfg) {
    h.Name = cfg->Project.Name;
    h.ReadOnly = cfg->Server.ReadOnly;
  } else {
    auto lk = core_.lock();
    h.Name = core_.cfgLocked().Project.Name;
    h.ReadOnly = core_.cfgLocked().Server.ReadOnly;
  }
  h.Auth = auth;
  h.Scan = index_.GetScanStatus();
  std::tie(h.Workers, h.WorkersLocal) = workers;
  return h;
}

std::shared_ptr<const std::string> ProjectReads::HealthText(bool auth, bool read_only) {
  // Taken before the state it vouches for, so a change between the two moves it.
  const uint64_t scan = index_.ScanStatusVersion();
  auto cfg = core_.configView();
  const std::pair<int, bool> workers = workerInfo();
  if (auto k = kept_health_.load(); k && cfg && k->cfg == cfg && k->auth == auth && k->read_only == read_only &&
                                    k->scan == scan && k->workers == workers) {
    return k->text;
  }
  app::Health h = healthOf(cfg.get(), auth, workers);
  if (read_only) h.ReadOnly = true;
  auto text = json::Encode(h);
  if (!text) return nullptr;
  auto out = std::make_shared<const std::string>(std::move(*text));
  // Without a published copy the fields came from the locked one, which has no key.
  if (cfg) {
    kept_health_.store(std::make_shared<const KeptHealth>(KeptHealth{cfg, auth, read_only, scan, workers, out}));
  }
  return out;
}


Result<app::Info> ProjectReads::SetKey(std::string_view name, std::string_view chord) {
  std::string key(base::TrimSpace(name));
  if (key != "layoutCycle" && key != "screenshot") return Fail(Errorf("config: unknown key %q", key));
  auto normal = config::NormalizeChord(chord);
  if (!normal) return Fail(normal.error());
  ZAR_CHECK(config::SetString(core_.Root, "keys", key, *normal));
  {
    auto lk = core_.lock();
    std::string value = *normal;
    if (value.empty()) value = key == "layoutCycle" ? "mod+\\" : "mod+shift+s";
    core_.changeConfigLocked([&](config::Config& cfg) {
      (key == "layoutCycle" ? cfg.Keys.LayoutCycle : cfg.Keys.Screenshot) = std::move(value);
    });
  }
  return Info();
}

}  // namespace zar::app
