// Virtual volume listings through the in-memory folder view.
#include "files/query/virtual_listing.h"

#include "base/unicode.h"
#include "files/index/paths.h"

namespace zar::files {

Record RecordFromVirtual(const VirtualRecord& v) {
  Record r;
  r.Volume = v.Volume;
  r.Path = v.Path;
  r.Name = v.Name;
  r.Extension = v.Extension;
  r.Size = v.Size;
  r.Modified = v.Modified;
  r.Kind = v.Kind;
  r.Mime = v.Mime;
  r.FirstSeen = v.FirstSeen;
  return r;
}

namespace {

// The lower-cased text from the last '.' of the last path element, or "".
std::string nameExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  auto sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > dot) return {};
  return base::ToLowerString(name.substr(dot));
}

}  // namespace

Listing VirtualListingBrowse(const std::vector<VirtualRecord>& records, std::string_view volume,
                             std::string_view dir, BrowseOpts opts) {
  std::string folder = MustSlash(dir);
  std::vector<Record> recs;
  recs.reserve(records.size());
  for (const VirtualRecord& v : records) recs.push_back(RecordFromVirtual(v));
  opts.Volume = std::string(volume);
  return ListingBrowse(recs, KnownDirs{}, folder, std::move(opts));
}

Record LazyVirtualChildToRecord(std::string_view volume, std::string_view /*folder*/, std::string_view name,
                                std::string_view rel, int64_t size, std::string_view mime, bool /*container*/) {
  base::Time now = base::Time::Now();
  Record r;
  r.Volume = std::string(volume);
  r.Path = FormatZarPath(volume, rel);
  r.Name = std::string(name);
  r.Extension = nameExtension(name);
  r.Size = size;
  r.Modified = now;
  r.Kind = std::string(KindBinary);
  r.Mime = std::string(mime);
  r.FirstSeen = now;
  return r;
}

}  // namespace zar::files
