#include "plugins/lifecycle/extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "plugincontract/archive/archive.h"
#include "zip/zip.h"
#include "plugincontract/guest/module.h"
#include "plugincontract/manifest/manifest.h"
#include "plugincontract/problem/problem.h"
#include "plugins/lifecycle/staging.h"

namespace zar::plugins {
namespace {

using plugincontract::FailIssue;
using plugincontract::PackageIssue;

// Copies at most kMaxExtractedMemberBytes of member into the new file fd.
Status extractCopyMember(zip::ZipMember& member, int fd, const std::string& target) {
  std::vector<char> buf(1 << 16);
  int64_t left = kMaxExtractedMemberBytes;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    size_t got = ZAR_TRY(member.Read(buf.data(), want));
    if (got == 0) break;
    left -= static_cast<int64_t>(got);
    for (size_t off = 0; off < got;) {
      ssize_t n = ::write(fd, buf.data() + off, got - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(base::OsErr("write", target, errno));
      }
      off += static_cast<size_t>(n);
    }
  }
  return {};
}

Status extractArchiveEntry(const zip::ZipArchive& zip, const zip::ZipEntry& entry,
                    const std::string& tree) {
  const std::string cleaned = base::Clean(entry.Name);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) {
    return FailIssue("plugin.path_invalid", Sprintf("path escapes archive root: %q", entry.Name));
  }
  const std::string target = base::Join(tree, cleaned);
  if (!pathUnder(tree, target)) {
    return FailIssue("plugin.path_invalid", Sprintf("path escapes archive root: %q", entry.Name));
  }
  ZAR_CHECK(base::MkdirAll(base::Dir(target), 0700));
  auto member = zip.Open(entry);
  if (!member) return FailIssue("plugin.bad_archive", member.error().Message());
  // O_EXCL: a second entry of the same name, or anything already there, is an error
  // rather than a silent overwrite; O_NOFOLLOW keeps a planted link from redirecting it.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::OsErr("open", target, errno));
  Status copied = extractCopyMember(*member, fd, target);
  int closed = ::close(fd);
  if (!copied) return copied;
  if (closed != 0) return Fail(base::OsErr("close", target, errno));
  return {};
}

}  // namespace

Status extractStagedTree(const std::string& archive, const std::string& tree) {
  ZAR_CHECK(base::MkdirAll(tree, 0700));
  auto opened = zip::ZipArchive::Open(archive);
  if (!opened) return FailIssue("plugin.bad_archive", opened.error().Message());
  for (const zip::ZipEntry& entry : (*opened)->Entries()) {
    if (entry.Name.ends_with("/")) continue;
    ZAR_CHECK(extractArchiveEntry(**opened, entry, tree));
  }
  return {};
}

Status rejectForbiddenWASMImports(const std::string& tree) {
  auto manifest = plugincontract::manifest::LoadManifestTOML(tree);
  if (!manifest) return Fail(asPackageIssue(manifest.error(), "plugin.manifest_invalid"));
  const plugincontract::schema::Document* runtime = manifest->Get("runtime");
  const plugincontract::schema::Document* module_value = runtime ? runtime->Get("module") : nullptr;
  const std::string* module = module_value ? module_value->AsText() : nullptr;
  if (module == nullptr || base::TrimSpace(*module).empty()) return {};

  const std::string path = base::Join(tree, *module);
  if (!pathUnder(tree, path)) {
    return FailIssue("plugin.path_invalid", Sprintf("module path escapes package: %q", *module));
  }
  auto bytes = base::ReadFileLimited(path, static_cast<size_t>(plugincontract::kMaxMemberBytes));
  if (!bytes) return FailIssue("plugin.wasm_invalid", bytes.error().Message());
  auto surface = plugincontract::guest::ScanGuestWASM(
      std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!surface) return Fail(asPackageIssue(surface.error(), "plugin.wasm_invalid"));
  for (const PackageIssue& issue : plugincontract::guest::ValidateGuestSurface(surface->Exports, surface->Imports)) {
    if (issue.Code == "plugin.wasm_import_invalid") return Fail(Error::Of(issue));
  }
  return {};
}

}  // namespace zar::plugins
