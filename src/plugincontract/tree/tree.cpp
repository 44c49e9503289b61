#include "plugincontract/tree/tree.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/icon/icon.h"
#include "plugincontract/manifest/events.h"
#include "plugincontract/manifest/manifest.h"
#include "plugincontract/manifest/semantics.h"
#include "plugincontract/manifest/settings.h"
#include "plugincontract/manifest/static_player.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/registry.h"

namespace zar::plugincontract::tree {
namespace treecheck {
namespace {

namespace fs = std::filesystem;
using schema::Document;

constexpr std::string_view kTamperedCode = "plugin.member_tampered";

std::unexpected<Error> mismatch(std::string_view path) {
  return FailIssue(std::string(kTamperedCode), "member " + base::Quote(path) + " does not match inventory");
}

std::unexpected<Error> notInventoried(std::string_view path) {
  return FailIssue(std::string(kTamperedCode), "member " + base::Quote(path) + " is not in inventory");
}

// What the walk saw at a path: only a regular file can be a member; anything else that
// is not a folder (a link, a FIFO, a device) is still a file of the tree that must be
// accounted for.
struct TreeEntry {
  bool Regular = false;
};

// Every non-folder entry below dir by its '/'-separated relative path, links not followed.
Result<std::map<std::string, TreeEntry, std::less<>>> walkTree(const std::string& dir) {
  std::map<std::string, TreeEntry, std::less<>> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return Fail(base::OsErr("read package tree", dir, ec.value()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(base::OsErr("read package tree", dir, ec.value()));
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return Fail(base::OsErr("read package tree", it->path().string(), ec.value()));
    if (st.type() == fs::file_type::directory) continue;
    out.emplace(it->path().lexically_relative(dir).generic_string(),
                TreeEntry{.Regular = st.type() == fs::file_type::regular});
  }
  if (ec) return Fail(base::OsErr("read package tree", dir, ec.value()));
  return out;
}

// Closes the descriptor it holds on every way out.
struct TreeFd {
  int fd = -1;
  explicit TreeFd(int f) : fd(f) {}
  TreeFd(const TreeFd&) = delete;
  TreeFd& operator=(const TreeFd&) = delete;
  ~TreeFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The walk has already seen path as a regular file reached without links; the kernel is
// asked to keep it so, in case the tree changes between the walk and the open.
int openMember(const std::string& dir, const std::string& path) {
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  TreeFd root(::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (root.fd < 0) return -1;
  // EAGAIN: a rename or mount anywhere on the machine raced the kernel's check of the
  // walk, and the call may be made again.
  int fd = -1;
  for (int attempt = 0; attempt < 64; ++attempt) {
    fd = static_cast<int>(::syscall(SYS_openat2, root.fd, path.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != EAGAIN) break;
  }
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    fd = ::openat(root.fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  }
  return fd;
}

// True when the file at path holds exactly size bytes whose SHA-256 is sha256 (lower hex).
// Reads at most size + 1 bytes, so a file growing under the check cannot keep it reading.
Result<bool> memberMatches(const std::string& dir, const std::string& path, int64_t size, std::string_view sha256) {
  TreeFd fd(openMember(dir, path));
  if (fd.fd < 0) return false;
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return Fail(base::OsErr("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size != size) return false;
  base::Sha256 hash;
  std::string buf(size_t{1} << 20, '\0');
  int64_t seen = 0;
  while (seen <= size) {
    const ssize_t n = ::read(fd.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", path, errno));
    }
    if (n == 0) break;
    seen += n;
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return seen == size && hash.FinalHex() == sha256;
}

bool isSignatureFile(std::string_view path) {
  const std::string prefix = std::string(kSignaturesFolder) + "/";
  return path.starts_with(prefix) && path.find('/', prefix.size()) == std::string_view::npos;
}

// Each ".json" file of the signatures folder, by name, against its contract document.
Status validateSignatureShapes(std::string_view schema_root, const std::string& dir) {
  const std::string folder = dir + "/" + std::string(kSignaturesFolder);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return Fail(Errorf("read signatures dir: %w", base::OsErr("open", folder, ec.value())));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (st.type() != fs::file_type::regular) continue;
    std::string name = it->path().filename().string();
    if (name.ends_with(".json")) names.push_back(std::move(name));
  }
  if (ec) return Fail(Errorf("read signatures dir: %w", base::OsErr("read", folder, ec.value())));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Document doc = ZAR_TRY(schema::LoadJSONDocument(folder + "/" + name));
    if (auto valid = schema::Validate(schema_root, "zar.plugin.signature/v1", doc); !valid) {
      return FailIssue("plugin.signature_invalid", valid.error().Message());
    }
  }
  return {};
}

}  // namespace
}  // namespace treecheck

Status validateTreeMembership(const std::string& dir, const schema::Document& inventory) {
  auto tree = ZAR_TRY(treecheck::walkTree(dir));
  std::set<std::string, std::less<>> inventoried;
  const schema::Document* members = inventory.Get("members");
  if (members != nullptr && members->AsList() != nullptr) {
    for (const schema::Document& m : *members->AsList()) {
      const schema::Document* path = m.Get("path");
      const schema::Document* bytes = m.Get("bytes");
      const schema::Document* sha = m.Get("sha256");
      const std::string* path_text = path ? path->AsText() : nullptr;
      if (path_text == nullptr) return treecheck::mismatch("");
      if (bytes == nullptr || bytes->AsInt() == nullptr || sha == nullptr || sha->AsText() == nullptr) {
        return treecheck::mismatch(*path_text);
      }
      auto found = tree.find(*path_text);
      if (found == tree.end() || !found->second.Regular) return treecheck::mismatch(*path_text);
      if (!ZAR_TRY(treecheck::memberMatches(dir, *path_text, *bytes->AsInt(), *sha->AsText()))) {
        return treecheck::mismatch(*path_text);
      }
      inventoried.insert(*path_text);
    }
  }
  for (const auto& [path, entry] : tree) {
    if (path == kInventoryMember || inventoried.contains(path)) continue;
    if (entry.Regular && treecheck::isSignatureFile(path)) continue;
    return treecheck::notInventoried(path);
  }
  return {};
}

Status ValidatePackageTree(std::string_view schema_root, const std::string& dir) {
  const schema::Document decl = ZAR_TRY(manifest::LoadManifestTOML(dir));
  if (auto valid = schema::Validate(schema_root, "zar.plugin/v1", decl); !valid) {
    return FailIssue("plugin.manifest_invalid", valid.error().Message());
  }
  const schema::Document inventory = ZAR_TRY(schema::LoadInventoryJSON(dir));
  if (auto valid = schema::Validate(schema_root, "zar.plugin.inventory/v1", inventory); !valid) {
    return FailIssue("plugin.inventory_invalid", valid.error().Message());
  }
  // The content digest and the signatures cover the inventory only; this binds them to
  // every byte of the tree that will later run or be served.
  ZAR_CHECK(validateTreeMembership(dir, inventory));
  const manifest::InventorySet paths = manifest::InventoryMemberSet(inventory);
  ZAR_CHECK(manifest::ValidateManifestSemantics(decl, paths));
  ZAR_CHECK(manifest::ValidateStaticPlayerPackageFiles(schema_root, dir, decl, inventory));
  ZAR_CHECK(icon::validatePackageIcon(dir, decl));
  ZAR_CHECK(manifest::validateEventFilterSchemas(dir, decl));
  ZAR_CHECK(manifest::validateSettingsSchemaFile(dir, decl, inventory));
  return treecheck::validateSignatureShapes(schema_root, dir);
}

}  // namespace zar::plugincontract::tree
