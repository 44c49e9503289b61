#include "virtualvolume/location.h"

#include <algorithm>

#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/paths.h"
#include "virtualvolume/provider.h"

namespace zar::virtualvolume {

namespace {

constexpr std::string_view kHome = "home";
constexpr std::string_view kVirtual = "virtual";

// The first row with the id, as the engine's configuration lookups take it.
const config::Volume* findRow(const std::vector<config::Volume>& volumes, std::string_view id) {
  for (const auto& v : volumes) {
    if (v.ID == id) return &v;
  }
  return nullptr;
}

// chain ends with the volume seen twice.
Error loopError(const std::vector<std::string>& chain) {
  std::vector<std::string> named;
  named.reserve(chain.size());
  for (const auto& id : chain) named.push_back("@" + id);
  return Errorf("%w: %s", ErrSourceLoop, base::JoinStrings(named, " -> "));
}

bool seen(const std::vector<std::string>& chain, std::string_view id) {
  return std::find(chain.begin(), chain.end(), id) != chain.end();
}

}  // namespace

Result<Location> VirtualLocation(std::string_view source, std::string_view volume_id, std::string_view path) {
  std::string src = ZAR_TRY(files::PersistZarPath(source));
  std::string stored = ZAR_TRY(files::PersistZarPath(path));
  std::string root = "@" + std::string(volume_id);
  if (stored == src || stored == root) return Location{std::move(src), {}};

  const std::string by_id = root + "/";
  const std::string by_source = src + "/";
  std::string_view rest;
  if (base::HasPrefix(stored, by_id)) {
    rest = std::string_view(stored).substr(by_id.size());
  } else if (base::HasPrefix(stored, by_source)) {
    rest = std::string_view(stored).substr(by_source.size());
  } else {
    return Fail(ErrInvalidRequest);
  }

  size_t slash = rest.find('/');
  std::string_view first = rest.substr(0, slash);
  std::string_view member = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (first.empty() || first == "." || first == "..") return Fail(ErrInvalidRequest);

  files::ZarPath at = ZAR_TRY(files::ParseZarPath(src));
  std::string container =
      files::FormatZarPath(at.Volume, at.Rel.empty() ? std::string(first) : at.Rel + "/" + std::string(first));
  if (!member.empty() && (member != base::Clean(member) || base::HasPrefix(member, "../"))) {
    return Fail(Errorf("%w: invalid archive member directory", ErrInvalidRequest));
  }
  return Location{std::move(container), std::string(member)};
}

Result<std::string> BackingPath(const std::vector<config::Volume>& volumes, std::string_view path) {
  std::vector<std::string> chain;
  std::string cur(path);
  for (;;) {
    files::ZarPath parsed = ZAR_TRY(files::ParseZarPath(cur));
    if (parsed.Volume == kHome) return cur;
    const config::Volume* row = findRow(volumes, parsed.Volume);
    if (!row || row->Kind != kVirtual) return cur;
    bool again = seen(chain, row->ID);
    chain.push_back(row->ID);
    if (again) return Fail(loopError(chain));
    Location loc = ZAR_TRY(VirtualLocation(row->Source, row->ID, cur));
    cur = std::move(loc.Container);
  }
}

Status CheckSourceChain(const std::vector<config::Volume>& volumes, std::string_view id) {
  std::vector<std::string> chain;
  std::string cur(id);
  for (;;) {
    if (cur == kHome) return {};
    const config::Volume* row = findRow(volumes, cur);
    if (!row || row->Kind != kVirtual) return {};
    bool again = seen(chain, cur);
    chain.push_back(cur);
    if (again) return Fail(loopError(chain));
    files::ZarPath source = ZAR_TRY(files::ParseZarPath(row->Source));
    cur = std::move(source.Volume);
  }
}

Status CheckSourceChains(const std::vector<config::Volume>& volumes) {
  for (const auto& v : volumes) {
    if (v.Kind == kVirtual) ZAR_CHECK(CheckSourceChain(volumes, v.ID));
  }
  return {};
}

Status CheckVirtualSource(const std::vector<config::Volume>& volumes, const config::Volume& candidate) {
  std::vector<config::Volume> rows = volumes;
  auto it = std::find_if(rows.begin(), rows.end(), [&](const config::Volume& v) { return v.ID == candidate.ID; });
  if (it != rows.end()) {
    *it = candidate;
  } else {
    rows.push_back(candidate);
  }
  return CheckSourceChain(rows, candidate.ID);
}

}  // namespace zar::virtualvolume
