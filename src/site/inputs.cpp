#include "site/inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/fsutil.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/sqlite.h"
#include "base/sync.h"
#include "base/unicode.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "files/index/shards.h"
#include "site/assets.h"
#include "site/catalog.h"

namespace zar::site {
namespace {

namespace sql = base::sqlite;

// How much of the typed-document index's text is gathered before it is fed to its digest.
constexpr size_t kDigestChunk = 64 * 1024;

bool missing(const Error& err) {
  int code = base::OsCode(err);
  return err.Is(files::ErrNotFound) || err.Is(base::ErrNotExist) || code == ENOENT || code == ENOTDIR;
}

// A reference the page compile refuses to read never puts content into an export, so it
// is recorded like a missing file rather than failing the whole compile.
bool refused(const Error& err) { return err.Is(files::ErrReservedPath) || err.Is(files::ErrPathEscapes); }

std::string normalInput(std::string_view path) {
  std::string_view t = base::TrimUnicodeSpace(path);
  if (t.empty() || t.front() == '@') return std::string(t);
  return files::MustSlash(t);
}

Result<std::string> fileDigest(const std::string& abs) {
  // Never blocks on a named pipe, and never follows a link put in place of the checked path.
  int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return Fail(base::OsErr("open", abs, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(base::OsErr("stat", abs, errno));
  if (!S_ISREG(st.st_mode)) return Fail(files::ErrNotRegular);
  auto digest = base::Sha256File(fd, std::numeric_limits<int64_t>::max());
  if (!digest) return Fail(base::OsErr("read", abs, base::OsCode(digest.error())));
  return digest;
}

}  // namespace

inputSet::inputSet(std::string root, PathResolver resolve) : root_(std::move(root)), resolve_(std::move(resolve)) {}

inputSet::~inputSet() { await(); }

Status inputSet::add(std::string_view path) {
  std::string p = normalInput(path);
  if (p.empty()) return {};
  {
    std::lock_guard lk(mu_);
    if (inputs_.contains(p) || ahead_.contains(p)) return {};
  }
  auto digest = inputDigest(root_, p, resolve_);
  if (!digest) return Fail(Errorf("site input %s: %w", p, digest.error()));
  std::lock_guard lk(mu_);
  inputs_.emplace(std::move(p), std::move(*digest));
  return {};
}

namespace {

// The digest of each path, taken on a few threads; each answer in its path's place.
std::vector<Result<std::string>> digestAll(std::string_view root, const std::vector<std::string>& paths,
                                           const PathResolver& resolve, size_t threads) {
  std::vector<Result<std::string>> out(paths.size(), std::string());
  base::ForEachOnThreads(paths.size(), threads, [&](size_t i) { out[i] = inputDigest(root, paths[i], resolve); });
  return out;
}

}  // namespace

std::vector<std::string> inputSet::freshOf(const std::vector<std::string>& paths) const {
  std::vector<std::string> fresh;
  std::set<std::string> queued;
  std::lock_guard lk(mu_);
  for (const std::string& raw : paths) {
    std::string p = normalInput(raw);
    if (p.empty() || inputs_.contains(p) || !queued.insert(p).second) continue;
    fresh.push_back(std::move(p));
  }
  return fresh;
}

Status inputSet::record(std::vector<std::string> fresh) {
  std::vector<Result<std::string>> digests = digestAll(root_, fresh, resolve_, kDigestThreads);
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (!digests[i]) return Fail(Errorf("site input %s: %w", fresh[i], digests[i].error()));
    inputs_.emplace(std::move(fresh[i]), std::move(*digests[i]));
  }
  return {};
}

Status inputSet::addAll(const std::vector<std::string>& paths) {
  await();
  return record(freshOf(paths));
}

void inputSet::addAllAhead(std::vector<std::string> paths) {
  await();
  std::vector<std::string> fresh = freshOf(paths);
  {
    std::lock_guard lk(mu_);
    ahead_.insert(fresh.begin(), fresh.end());
  }
  ahead_thread_ = std::jthread([this, fresh = std::move(fresh)]() mutable {
    Status got = record(std::move(fresh));
    std::lock_guard lk(mu_);
    ahead_.clear();
    // A failure not settled yet stays the first.
    if (ahead_result_) ahead_result_ = std::move(got);
  });
}

void inputSet::await() const {
  std::lock_guard lk(await_mu_);
  if (ahead_thread_.joinable()) ahead_thread_.join();
}

Status inputSet::settle() {
  await();
  std::lock_guard lk(mu_);
  return std::exchange(ahead_result_, Status{});
}

Status inputSet::addTree(std::string_view tree_path, const files::SiteTree& tree) {
  ZAR_CHECK(add(tree_path));
  if (tree.Nodes) {
    for (const files::SiteTreeNode& node : *tree.Nodes) {
      pageLayout layout = loadPageLayout(root_, node);
      ZAR_CHECK(add(layout.path));
      if (layout.layout && layout.layout->Assets) {
        for (const files::LayoutAsset& asset : *layout.layout->Assets) ZAR_CHECK(add(asset.File));
      }
      if (node.When) ZAR_CHECK(add(node.When->File));
      for (const auto& [name, slot] : node.Slots) {
        ZAR_CHECK(add(slot.File));
        if (slot.Files) {
          for (const files::SiteTreeFileRef& f : *slot.Files) ZAR_CHECK(add(f.File));
        }
      }
    }
  }
  if (tree.Edges) {
    for (const files::SiteTreeEdge& edge : *tree.Edges) {
      if (edge.When) ZAR_CHECK(add(edge.When->File));
    }
  }
  return {};
}

std::vector<Input> inputSet::list() const {
  await();
  std::lock_guard lk(mu_);
  std::vector<Input> out;
  out.reserve(inputs_.size());
  for (const auto& [path, digest] : inputs_) out.push_back({path, digest});
  return out;
}

Result<bool> inputSet::unchanged() const {
  await();
  std::vector<std::string> paths;
  std::vector<std::string> recorded;
  {
    std::lock_guard lk(mu_);
    paths.reserve(inputs_.size());
    recorded.reserve(inputs_.size());
    for (const auto& [path, digest] : inputs_) {
      paths.push_back(path);
      recorded.push_back(digest);
    }
  }
  std::vector<Result<std::string>> now = digestAll(root_, paths, resolve_, kDigestThreads);
  for (size_t i = 0; i < paths.size(); ++i) {
    const Result<std::string>& d = now[i];
    if (!d) return Fail(Errorf("site input %s: %w", paths[i], d.error()));
    if (*d != recorded[i]) return false;
  }
  return true;
}

Result<std::string> inputDigest(std::string_view root, std::string_view path, const PathResolver& resolve) {
  std::string p = normalInput(path);
  if (p == kTypeStoreInput) return typeStoreDigest(root, base::Join(root, p));
  // The project's own files under ".zevarizov" are never a volume's.
  bool reserved = p.starts_with(".zevarizov/");
  auto abs = resolveAssetAbs(root, p, reserved ? PathResolver() : resolve);
  if (!abs) {
    if (missing(abs.error()) || refused(abs.error())) return std::string();
    return Fail(abs.error());
  }
  return fileDigest(*abs);
}

namespace {

// Whether the typed documents at paths (the index's own, sorted) lie inside compile
// outputs. A file's answer is its folder's, asked once per folder, as the search for a
// stamp starts at the folder; whether a path is a folder is asked through its parent
// folder, held open while paths of that folder follow one another. A folder that does
// not exist holds no stamp, so its answer is the same.
class exportedDocs {
 public:
  explicit exportedDocs(std::string_view root) : root_(root) {}
  exportedDocs(const exportedDocs&) = delete;
  exportedDocs& operator=(const exportedDocs&) = delete;
  ~exportedDocs() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }

  bool inside(const std::string& path) {
    if (path.starts_with("@")) return false;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0 || path.find("..") != std::string::npos) {
      return files::UnderCompileOut(root_, path);
    }
    if (slash + 1 == path.size()) {
      auto info = base::Stat(files::AbsFromRel(root_, path));
      if (info && info->IsDir()) return files::UnderCompileOut(root_, path);
    }
    std::string_view folder(path.data(), slash);
    if (folder != folder_) {
      if (dir_fd_ >= 0) ::close(dir_fd_);
      folder_.assign(folder);
      dir_fd_ = ::open(files::AbsFromRel(root_, folder_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      auto it = folder_in_out_.find(folder_);
      if (it == folder_in_out_.end()) it = folder_in_out_.emplace(folder_, files::UnderCompileOut(root_, folder_)).first;
      folder_inside_ = it->second;
    }
    struct stat st;
    if (dir_fd_ >= 0 && ::fstatat(dir_fd_, path.c_str() + slash + 1, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
      return files::UnderCompileOut(root_, path);
    }
    return folder_inside_;
  }

 private:
  std::string root_;
  std::string folder_;
  int dir_fd_ = -1;
  bool folder_inside_ = false;
  std::unordered_map<std::string, bool> folder_in_out_;
};

}  // namespace

Result<std::string> typeStoreDigest(std::string_view root, const std::string& abs) {
  if (auto info = base::Stat(abs); !info) {
    if (info.error().Is(base::ErrNotExist)) return std::string();
    return Fail(info.error());
  }
  sql::OpenOptions o;
  o.mode = sql::OpenMode::ReadOnly;
  sql::Conn conn = ZAR_TRY(sql::Conn::Open(catalogURI(abs) + "?mode=ro", o));
  exportedDocs exported(root);
  // Every document's answer, in path order: the properties come in the same order, so
  // each of theirs is the answer of the document met last.
  std::vector<std::pair<std::string, bool>> answers;
  // Each row is one line, a JSON array of its columns in the types the index stores
  // them with, fed to the digest a few at a time.
  base::Sha256 sha;
  std::string text;
  auto quoted = [&](std::string_view s) {
    json::AppendQuoted(text, s);
    text.push_back(',');
  };
  auto number = [&](int64_t v) {
    char num[24];
    auto r = std::to_chars(num, num + sizeof num, v);
    text.append(num, r.ptr);
    text.push_back(',');
  };
  auto endLine = [&] {
    text.back() = ']';
    text.push_back('\n');
    if (text.size() >= kDigestChunk) {
      sha.Update(text);
      text.clear();
    }
  };
  {
    auto st = ZAR_TRY(conn.Prepare(
        "SELECT type_id, path, name, title, excerpt, cover, blocks, modified FROM docs ORDER BY path"));
    for (;;) {
      if (!ZAR_TRY(st.Step())) break;
      std::string path = st.Text(1);
      const bool skip = exported.inside(path);
      answers.emplace_back(std::move(path), skip);
      if (skip) continue;
      text.push_back('[');
      for (int col = 0; col < 6; ++col) quoted(st.TextView(col));
      number(st.Int64(6));
      quoted(st.TextView(7));
      endLine();
    }
  }
  {
    auto st = ZAR_TRY(conn.Prepare("SELECT path, key, ord, value FROM doc_props ORDER BY path, key, ord"));
    size_t at = 0;
    std::string last;
    bool last_skip = false;
    for (;;) {
      if (!ZAR_TRY(st.Step())) break;
      std::string_view path = st.TextView(0);
      if (path != last) {
        last.assign(path);
        while (at < answers.size() && answers[at].first < last) ++at;
        if (at < answers.size() && answers[at].first == last) {
          last_skip = answers[at].second;
        } else {
          last_skip = exported.inside(last);
        }
      }
      if (last_skip) continue;
      text.push_back('[');
      quoted(last);
      quoted(st.TextView(1));
      number(st.Int64(2));
      quoted(st.TextView(3));
      endLine();
    }
  }
  sha.Update(text);
  return sha.FinalHex();
}

bool inputsStale(std::string_view root, const std::vector<Input>& inputs, const PathResolver& resolve) {
  if (inputs.empty()) return true;
  for (const Input& in : inputs) {
    if (in.Path.empty()) return true;
    auto digest = inputDigest(root, in.Path, resolve);
    if (!digest || *digest != in.Digest) return true;
  }
  return false;
}

}  // namespace zar::site
