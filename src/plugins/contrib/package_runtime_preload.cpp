// Preload hints of a package runtime's documents: the scripts and stylesheets a
// document names, the runtime's worker and its WebAssembly files, so the browser can
// fetch them while the document loads.
#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "plugincontract/archive/archive.h"
#include "plugins/contrib/package_runtimes.h"

namespace zar::plugins::contrib {

namespace {

constexpr std::string_view kOccupancyThemeScript = "/runtime/plugin-bootstrap/v1/occupancy-theme.js";

std::string preloadDocumentPath(std::string_view document) {
  return std::string(base::TrimUnicodeSpace(base::ToSlash(document)));
}

// The quoted value of attr= inside [from, to) of text (lower-cased as lower), or none.
std::optional<std::string> quotedAttribute(std::string_view text, std::string_view lower, size_t from, size_t to,
                                           std::string_view attr) {
  size_t at = lower.find(attr, from);
  if (at == std::string_view::npos || at >= to) return std::nullopt;
  size_t q = at + attr.size();
  if (q >= to || (text[q] != '"' && text[q] != '\'')) return std::nullopt;
  size_t end = text.find(text[q], q + 1);
  if (end == std::string_view::npos || end >= to) return std::nullopt;
  return std::string(text.substr(q + 1, end - q - 1));
}

// Each tag that opens with name: the offsets just after the name and of its ">".
template <class Fn>
void eachTag(std::string_view lower, std::string_view name, Fn&& fn) {
  for (size_t at = lower.find(name); at != std::string_view::npos; at = lower.find(name, at + name.size())) {
    size_t start = at + name.size();
    size_t end = lower.find('>', start);
    if (end == std::string_view::npos) end = lower.size();
    fn(start, end);
  }
}

}  // namespace

std::vector<PackageRuntimePreloadAsset> PackageRuntimeDocumentPreloads(const std::string& cache_dir,
                                                                       std::string_view document) {
  std::string doc = preloadDocumentPath(document);
  if (doc.empty() || doc.find("..") != std::string::npos) return {};
  auto text = base::ReadFileLimited(base::Join(cache_dir, doc), static_cast<size_t>(plugincontract::kMaxMemberBytes));
  if (!text) return {};
  const std::string lower = base::ToLowerAscii(*text);

  std::vector<PackageRuntimePreloadAsset> offered;
  // The attribute must follow the tag name after at least one character.
  eachTag(lower, "<script", [&](size_t start, size_t end) {
    if (auto src = quotedAttribute(*text, lower, start + 1, end, "src=")) offered.push_back({*src, "script", ""});
  });
  eachTag(lower, "<link", [&](size_t start, size_t end) {
    auto rel = quotedAttribute(lower, lower, start, end, "rel=");
    auto href = quotedAttribute(*text, lower, start, end, "href=");
    if (rel && *rel == "stylesheet" && href) offered.push_back({*href, "style", ""});
  });
  if (auto worker = base::Lstat(base::Join(cache_dir, "worker.js")); worker && worker->IsRegular()) {
    offered.push_back({"worker.js", "worker", ""});
  }
  if (auto entries = base::ReadDir(cache_dir)) {
    std::vector<std::string> wasm;
    for (const base::DirEntry& e : *entries) {
      if (e.type != base::FileType::Directory && base::HasSuffix(base::ToLowerAscii(e.name), ".wasm")) {
        wasm.push_back(e.name);
      }
    }
    std::sort(wasm.begin(), wasm.end());
    for (std::string& name : wasm) offered.push_back({std::move(name), "fetch", "anonymous"});
  }

  std::vector<PackageRuntimePreloadAsset> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (PackageRuntimePreloadAsset& a : offered) {
    a.Href = std::string(base::TrimUnicodeSpace(a.Href));
    // Only the runtime's own files: nothing absolute, nothing from another origin.
    if (a.Href.empty() || base::HasPrefix(a.Href, "http://") || base::HasPrefix(a.Href, "https://") ||
        a.Href.front() == '/') {
      continue;
    }
    if (!seen.emplace(a.As, a.Href).second) continue;
    out.push_back(std::move(a));
  }
  return out;
}

std::map<std::string, std::vector<PackageRuntimePreloadAsset>> PackageRuntimePreloadByDocument(
    const std::string& cache_dir, const std::vector<std::string>& documents) {
  std::map<std::string, std::vector<PackageRuntimePreloadAsset>> out;
  if (cache_dir.empty()) return out;
  for (const std::string& raw : documents) {
    std::string doc = preloadDocumentPath(raw);
    if (doc.empty()) continue;
    std::vector<PackageRuntimePreloadAsset> list{{std::string(kOccupancyThemeScript), "script", ""},
                                                 {doc, "document", ""}};
    for (PackageRuntimePreloadAsset& a : PackageRuntimeDocumentPreloads(cache_dir, doc)) list.push_back(std::move(a));
    out[doc] = std::move(list);
  }
  return out;
}

}  // namespace zar::plugins::contrib
