#include "site/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/paths.h"
#include "site/listing.h"

namespace zar::site {
namespace {

// Far above any fragment or chrome the compiler writes; a runaway file is refused.
constexpr size_t kBundleReadLimit = size_t{16} << 20;

std::string lastElement(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

const files::LayoutAsset* firstAsset(const files::Layout& layout, std::string_view role) {
  if (!layout.Assets) return nullptr;
  for (const files::LayoutAsset& a : *layout.Assets) {
    if (base::EqualFoldAscii(a.Role, role)) return &a;
  }
  return nullptr;
}

std::string layoutKey(std::string_view layout_path) { return files::MustSlash(homeRel(layout_path)); }

}  // namespace

std::string chromeRel(std::string_view layout_path) {
  std::string name = lastElement(files::MustSlash(layout_path));
  if (size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  if (name.empty()) name = "default";
  return "_bundle/chrome/" + name + ".html";
}

std::string fragmentRel(std::string_view id) {
  std::string p(trimSlashes(files::MustSlash(id)));
  if (p.empty()) p = "index";
  return "_bundle/fragments/" + p + ".json";
}

namespace {

// writeExportFile in a folder that exists.
Status createExportFile(const std::string& abs, std::string_view data) {
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(abs.c_str(), kCreate, 0644);
  if (fd < 0 && errno == EEXIST) {
    if (::unlink(abs.c_str()) != 0 && errno != ENOENT) return Fail(base::OsErr("unlink", abs, errno));
    fd = ::open(abs.c_str(), kCreate, 0644);
  }
  if (fd < 0) return Fail(base::OsErr("open", abs, errno));
  Status st;
  for (size_t done = 0; done < data.size();) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      st = Fail(base::OsErr("write", abs, errno));
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0 && st) st = Fail(base::OsErr("close", abs, errno));
  return st;
}

}  // namespace

Status writeExportFile(const std::string& abs, std::string_view data) {
  ZAR_CHECK(base::MkdirAll(base::Dir(abs), 0755));
  return createExportFile(abs, data);
}

namespace {

// A few threads are enough to keep the file system busy; more only queue in the kernel.
// One of them makes the folders.
constexpr unsigned kExportWriters = 4;
// Queued files wait in memory; a page and its fragment are a few kilobytes each.
constexpr size_t kMaxQueuedFiles = 256;
// A sleeping writer is woken once this many of its files wait (the folder thread once
// this many folders do), or the tree is done: waking a thread costs the compile's
// thread about as much as writing a small file.
constexpr size_t kWakeDepth = 8;
// A writer takes up to this many of its files at once: the lock all writers and the
// compile's threads share is taken once for them, not twice for each.
constexpr size_t kLaneBatch = 16;

}  // namespace

namespace {

// The permission bits a file created with mode 0644 gets in this process.
std::optional<mode_t> createdFileMode() {
  auto mask = creationMask();
  if (!mask) return std::nullopt;
  return static_cast<mode_t>(0644 & ~*mask);
}

// Gives abs (whose folder exists) the file at previous as a second name when that file
// holds exactly data and is what writeExportFile would make (a regular file of this user
// with its mode). The name is made from the descriptor the bytes were read through, and
// the file is looked at again afterwards, so a file replaced or written meanwhile is
// never taken.
bool linkUnchanged(const std::string& previous, const std::string& abs, std::string_view data) {
  const std::optional<mode_t> mode = createdFileMode();
  if (!mode) return false;
  int fd = ::open(previous.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || before.st_uid != ::geteuid() ||
      (before.st_mode & 07777) != *mode || static_cast<size_t>(before.st_size) != data.size()) {
    return false;
  }
  std::string held(data.size() + 1, '\0');
  size_t got = 0;
  while (got < held.size()) {
    ssize_t n = ::read(fd, held.data() + got, held.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != data.size() || std::string_view(held.data(), got) != data) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, abs.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  struct stat after {};
  if (::fstat(fd, &after) != 0 || after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    ::unlink(abs.c_str());
    return false;
  }
  return true;
}

}  // namespace

exportWriter::exportWriter() : exportWriter(std::string(), std::string()) {}

exportWriter::exportWriter(std::string stage_abs, std::string previous_abs, std::string root)
    : stage_(std::move(stage_abs)), previous_(std::move(previous_abs)) {
  if (!root.empty() && !stage_.empty()) folders_ = std::make_unique<stageFolders>(std::move(root), stage_);
  // The folder thread and at least one writer, even on a single processor.
  const unsigned threads = std::min(kExportWriters, std::max(2u, std::thread::hardware_concurrency()));
  for (unsigned i = 1; i < threads; ++i) lanes_.push_back(std::make_unique<lane>());
  threads_.emplace_back([this](std::stop_token stop) { runFolders(stop); });
  for (const std::unique_ptr<lane>& l : lanes_) {
    threads_.emplace_back([this, l = l.get()](std::stop_token stop) { runLane(*l, stop); });
  }
}

Result<bool> exportWriter::write(const std::string& abs, std::string_view data) const {
  if (!previous_.empty() && !stage_.empty() && abs.size() > stage_.size() && base::HasPrefix(abs, stage_) &&
      abs[stage_.size()] == '/') {
    if (linkUnchanged(previous_ + abs.substr(stage_.size()), abs, data)) return true;
  }
  ZAR_CHECK(createExportFile(abs, data));
  return false;
}

std::vector<std::string> exportWriter::kept() {
  std::lock_guard lk(mu_);
  return kept_;
}

exportWriter::~exportWriter() {
  (void)finish();
  for (std::jthread& t : threads_) t.request_stop();
  {
    std::lock_guard lk(mu_);
    folders_wanted_.notify_all();
    for (const std::unique_ptr<lane>& l : lanes_) l->ready.notify_all();
  }
  threads_.clear();
}

exportWriter::route& exportWriter::folderLocked(const std::string& dir) {
  auto [at, fresh] = routes_.try_emplace(dir);
  if (fresh) {
    at->second.folder = folders_made_.size();
    folders_made_.push_back(folder{dir});
  }
  return at->second;
}

std::pair<size_t, exportWriter::lane*> exportWriter::routeLocked(const std::string& dir) {
  route& r = folderLocked(dir);
  if (!r.writer) {
    lane* least = lanes_.front().get();
    for (const std::unique_ptr<lane>& l : lanes_) {
      if (l->files < least->files) least = l.get();
    }
    r.writer = least;
  }
  return {r.folder, r.writer};
}

void exportWriter::expect(const std::vector<std::string>& files) {
  std::unique_lock lk(mu_);
  for (const std::string& abs : files) folderLocked(base::Dir(abs));
  const bool wake = folders_idle_ && next_folder_ < folders_made_.size();
  lk.unlock();
  if (wake) folders_wanted_.notify_one();
}

void exportWriter::announceTo(std::function<void(const std::string&, const std::string&)> fn) {
  announce_ = std::move(fn);
}

void exportWriter::put(std::string abs, std::string data, std::string label, std::string announce) {
  std::string dir = base::Dir(abs);
  std::unique_lock lk(mu_);
  settled_.wait(lk, [&] { return queued_ < kMaxQueuedFiles; });
  auto [f, l] = routeLocked(dir);
  l->queue.push_back(item{next_seq_++, std::move(abs), std::move(data), std::move(label), std::move(announce), f});
  ++l->files;
  ++queued_;
  const bool wake_lane = l->idle && l->queue.size() >= kWakeDepth;
  const bool wake_folders = folders_idle_ && folders_made_.size() - next_folder_ >= kWakeDepth;
  lk.unlock();
  if (wake_lane) l->ready.notify_one();
  if (wake_folders) folders_wanted_.notify_one();
}

std::optional<exportWriter::failure> exportWriter::finish() {
  std::unique_lock lk(mu_);
  draining_ = true;
  folders_wanted_.notify_all();
  for (const std::unique_ptr<lane>& l : lanes_) l->ready.notify_all();
  settled_.wait(lk, [&] { return queued_ == 0 && busy_ == 0; });
  draining_ = false;
  if (!failed_) return std::nullopt;
  return failed_->second;
}

void exportWriter::runFolders(const std::stop_token& stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    // Like a writer: on while folders wait, then asleep until enough do, or until a
    // writer or finish waits for one.
    if (next_folder_ == folders_made_.size()) {
      folders_idle_ = true;
      folders_wanted_.wait(lk, stop, [&] {
        const size_t wanted = folders_made_.size() - next_folder_;
        return wanted >= kWakeDepth || (wanted > 0 && (draining_ || awaiting_ > 0));
      });
      folders_idle_ = false;
    }
    if (next_folder_ == folders_made_.size()) return;  // stopped
    const size_t k = next_folder_++;
    const std::string dir = folders_made_[k].dir;
    lk.unlock();
    Status st = folders_ ? folders_->make(dir) : base::MkdirAll(dir, 0755);
    lk.lock();
    folders_made_[k].made = true;
    if (!st) folders_made_[k].error = st.error();
    if (awaiting_ > 0) {
      for (const std::unique_ptr<lane>& l : lanes_) {
        if (l->awaits == k) l->ready.notify_one();
      }
    }
  }
}

void exportWriter::runLane(lane& l, const std::stop_token& stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    // A writer goes on while files wait, and once it ran out sleeps until enough wait.
    if (l.queue.empty()) {
      l.idle = true;
      l.ready.wait(lk, stop, [&] { return l.queue.size() >= kWakeDepth || (draining_ && !l.queue.empty()); });
      l.idle = false;
    }
    if (l.queue.empty()) return;  // stopped
    const size_t f = l.queue.front().folder;
    if (!folders_made_[f].made) {
      l.awaits = f;
      ++awaiting_;
      if (folders_idle_) folders_wanted_.notify_one();
      l.ready.wait(lk, stop, [&] { return folders_made_[f].made; });
      --awaiting_;
      l.awaits = kNoFolder;
      if (!folders_made_[f].made) return;  // stopped
    }
    // The files that follow whose folders are made go with the first.
    std::vector<item> batch;
    std::vector<std::optional<Error>> unmade;
    while (!l.queue.empty() && batch.size() < kLaneBatch && folders_made_[l.queue.front().folder].made) {
      unmade.push_back(folders_made_[l.queue.front().folder].error);
      batch.push_back(std::move(l.queue.front()));
      l.queue.pop_front();
    }
    queued_ -= batch.size();
    busy_ += batch.size();
    lk.unlock();
    settled_.notify_all();
    std::vector<Result<bool>> written;
    written.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      const item& it = batch[i];
      Result<bool> st = unmade[i] ? Result<bool>(Fail(*unmade[i])) : write(it.abs, it.data);
      if (st && !*st && announce_ && !it.announce.empty()) announce_(it.announce, it.abs);
      written.push_back(std::move(st));
    }
    lk.lock();
    busy_ -= batch.size();
    for (size_t i = 0; i < batch.size(); ++i) {
      item& it = batch[i];
      const Result<bool>& st = written[i];
      if (st && *st) kept_.push_back(std::move(it.abs));
      if (!st && (!failed_ || it.seq < failed_->first)) {
        failed_ = std::make_pair(it.seq, failure{std::move(it.label), st.error()});
      }
    }
    settled_.notify_all();
  }
}

Status writeFragmentRecord(std::string_view out_abs, const Fragment& frag) {
  std::string text = ZAR_TRY(json::EncodeIndentedLine(frag));
  return writeExportFile(base::Join(out_abs, fragmentRel(frag.ID)), text);
}

Fragment pageFragment(std::string_view id, std::string_view title, std::string_view kind, std::string_view chrome,
                      const SlotMap& slots, const std::map<std::string, ListingQuery>& queries,
                      const SiblingNav* siblings) {
  Fragment f;
  f.ID = std::string(id);
  f.Title = std::string(title);
  f.Kind = std::string(kind);
  f.Chrome = std::string(chrome);
  f.Slots = slots;
  f.Queries = queries;
  if (siblings) f.Siblings = *siblings;
  return f;
}

Status writeFragment(std::string_view out_abs, std::string_view id, std::string_view title, std::string_view kind,
                     std::string_view chrome, const SlotMap& slots, const std::map<std::string, ListingQuery>& queries,
                     const SiblingNav* siblings) {
  return writeFragmentRecord(out_abs, pageFragment(id, title, kind, chrome, slots, queries, siblings));
}

Result<Fragment> readFragment(std::string_view out_abs, std::string_view rel) {
  std::string text = ZAR_TRY(base::ReadFileLimited(base::Join(out_abs, files::MustSlash(rel)), kBundleReadLimit));
  Fragment f;
  if (auto ok = json::Decode(text, f); !ok) return Fail(ok.error());
  return f;
}

Result<std::string> writeChrome(std::string_view root, std::string_view out_abs, std::string_view layout_path,
                                const files::Layout& layout, ChromeMap& chromes) {
  std::string key = layoutKey(layout_path);
  if (auto it = chromes.find(key); it != chromes.end()) return it->second;
  const files::LayoutAsset* tmpl = firstAsset(layout, "template");
  if (!tmpl || tmpl->File.empty()) return Fail("site: layout has no template asset");
  std::string text = ZAR_TRY(readTemplate(root, tmpl->File));
  if (const files::LayoutAsset* css = firstAsset(layout, "stylesheet"); css && !css->File.empty()) {
    text = rewriteStylesheetAbs(text, lastElement(css->File));
  }
  std::set<std::string> taken;
  for (const auto& [k, rel] : chromes) taken.insert(rel);
  std::string base_rel = chromeRel(layout_path);
  std::string stem = base_rel.substr(0, base_rel.size() - std::string_view(".html").size());
  std::string rel = base_rel;
  for (int n = 2; taken.contains(rel) || base::Lstat(base::Join(out_abs, rel)).has_value(); ++n) {
    rel = stem + "-" + std::to_string(n) + ".html";
  }
  ZAR_CHECK(writeExportFile(base::Join(out_abs, rel), text));
  chromes.emplace(std::move(key), rel);
  return rel;
}

std::string rewriteStylesheetAbs(std::string_view text, std::string_view name) {
  std::string n(name);
  std::string to = "href=\"/assets/" + n + "\"";
  std::string out = replaceAll(text, "href=\"" + n + "\"", to);
  out = replaceAll(out, "href=\"./" + n + "\"", to);
  return replaceAll(out, "href=\"assets/" + n + "\"", to);
}

Result<std::string> readChrome(std::string_view out_abs, std::string_view rel) {
  if (rel.empty()) return Fail("site: missing chrome");
  return base::ReadFileLimited(base::Join(out_abs, files::MustSlash(rel)), kBundleReadLimit);
}

namespace {

// Decoded bundle files by path, each kept while the file is the one it was read from
// (device, inode, size, time): a recompile or an edit is seen at the next read.
template <class T>
class fileMemo {
 public:
  using Load = std::function<Result<T>(const std::string& abs)>;

  Result<std::shared_ptr<const T>> get(const std::string& abs, const Load& load) {
    auto info = base::Stat(abs);
    // A file that cannot be described is read anyway, for the error the read gives.
    if (!info) return std::make_shared<const T>(ZAR_TRY(load(abs)));
    {
      std::lock_guard lk(mu_);
      if (auto it = entries_.find(abs); it != entries_.end() && same(it->second.info, *info)) return it->second.value;
    }
    auto value = std::make_shared<const T>(ZAR_TRY(load(abs)));
    // The file may have changed while it was read: then it is not kept, as what was
    // read may be the newer text under the older identity.
    auto after = base::Stat(abs);
    if (!after || !same(*after, *info)) return value;
    std::lock_guard lk(mu_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[abs] = {*info, value};
    return value;
  }

 private:
  // Enough for the pages of the few exports a process serves; past it the memo starts over.
  static constexpr size_t kMaxEntries = 4096;
  struct entry {
    base::FileInfo info;
    std::shared_ptr<const T> value;
  };
  static bool same(const base::FileInfo& a, const base::FileInfo& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns;
  }
  std::mutex mu_;
  std::map<std::string, entry, std::less<>> entries_;
};

}  // namespace

Result<std::shared_ptr<const std::string>> readChromeShared(std::string_view out_abs, std::string_view rel) {
  if (rel.empty()) return Fail("site: missing chrome");
  static fileMemo<std::string> memo;
  return memo.get(base::Join(out_abs, files::MustSlash(rel)),
                  [](const std::string& abs) { return base::ReadFileLimited(abs, kBundleReadLimit); });
}

Result<std::shared_ptr<const Fragment>> readFragmentShared(std::string_view out_abs, std::string_view rel) {
  static fileMemo<Fragment> memo;
  return memo.get(base::Join(out_abs, files::MustSlash(rel)), [](const std::string& abs) -> Result<Fragment> {
    std::string text = ZAR_TRY(base::ReadFileLimited(abs, kBundleReadLimit));
    Fragment f;
    if (auto ok = json::Decode(text, f); !ok) return Fail(ok.error());
    return f;
  });
}

std::string composeHTML(std::string_view chrome, const std::vector<menuItem>& menu, bool noindex, Fragment frag) {
  bool has_siblings_each = chrome.find("data-each=\"siblings\"") != std::string_view::npos;
  SlotMap slots = frag.Slots ? std::move(*frag.Slots) : SlotMap{};
  if (frag.Siblings && !has_siblings_each) {
    const SiblingNav& s = *frag.Siblings;
    std::string nav = siblingsHTML(s.Prev ? &*s.Prev : nullptr, s.Next ? &*s.Next : nullptr);
    if (!nav.empty()) slots["body"] += nav;
  }
  std::string page = fillEach(fillSlots(chrome, slots), "menu", menu);
  if (frag.Siblings && has_siblings_each) {
    std::vector<menuItem> sib;
    if (frag.Siblings->Prev) sib.push_back({frag.Siblings->Prev->Title, frag.Siblings->Prev->Abs, false});
    if (frag.Siblings->Next) sib.push_back({frag.Siblings->Next->Title, frag.Siblings->Next->Abs, false});
    page = fillEach(page, "siblings", sib);
  }
  if (size_t at = page.find("<title></title>"); at != std::string::npos) {
    const std::string& title = frag.Title.empty() ? frag.ID : frag.Title;
    page.replace(at, std::string_view("<title></title>").size(), "<title>" + htmlEscape(title) + "</title>");
  }
  // The page's own flag decides: a page that merely mentions the word (in its text, a
  // class name, a link) must still be kept out of search engines.
  if (noindex) {
    if (size_t at = page.find("</head>"); at != std::string::npos) {
      page.insert(at, "  <meta name=\"robots\" content=\"noindex\">\n");
    }
  }
  return page;
}

std::vector<menuItem> diskMenu(const std::vector<CatalogPage>& pages, std::string_view current_id,
                               std::string_view home_id) {
  std::vector<menuItem> out;
  out.reserve(pages.size());
  for (const CatalogPage& p : pages) {
    std::string seg = p.Path == "/" ? std::string(home_id) : std::string(trimSlashes(p.ID));
    out.push_back({p.Title, menuHref(current_id, seg, home_id), p.ID == current_id});
  }
  return out;
}

}  // namespace zar::site
