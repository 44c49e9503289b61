#include <algorithm>

#include "base/fsutil.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/timefmt.h"
#include "doctypes/internal.h"
#include "doctypes/registry.h"

namespace zar::doctypes {
namespace {

struct CatalogFile {
  std::string Path;
  int64_t Size = 0;
  std::string Mod;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &CatalogFile::Path), json::Field("size", &CatalogFile::Size),
                        json::Field("mod", &CatalogFile::Mod));
  }
};

struct Catalog {
  std::vector<CatalogFile> Files;
  std::vector<std::string> Widgets;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("files", &Catalog::Files, json::NullIfEmpty),
                        json::Field("widgets", &Catalog::Widgets, json::OmitEmpty));
  }
};

}  // namespace

Result<std::string> CatalogIdentity(const std::string& root) {
  Catalog cat;
  std::string dir = TypesPath(root);
  std::optional<Error> failure;
  base::Walk(dir, [&](const std::string& path, const base::DirEntry& entry, const Error* err) {
    if (err) {
      if (path == dir && err->Is(base::ErrNotExist)) return base::WalkAction::Stop;
      failure = *err;
      return base::WalkAction::Stop;
    }
    if (entry.IsDir()) return base::WalkAction::Continue;
    // Links are described as themselves, never followed.
    auto info = base::Lstat(path);
    if (!info) {
      failure = info.error();
      return base::WalkAction::Stop;
    }
    CatalogFile f;
    f.Path = path.substr(dir.size() + 1);
    f.Size = info->size;
    f.Mod = base::FormatRfc3339Nano(base::Time::FromUnixNano(info->mtime_ns));
    cat.Files.push_back(std::move(f));
    return base::WalkAction::Continue;
  });
  if (failure) return Fail(*failure);
  std::sort(cat.Files.begin(), cat.Files.end(),
            [](const CatalogFile& a, const CatalogFile& b) { return a.Path < b.Path; });
  cat.Widgets = pluginWidgetSnapshot();
  std::string text = ZAR_TRY(json::Encode(cat));
  return base::Sha256Hex(text);
}

}  // namespace zar::doctypes
