// Folder views of virtual volumes: the stored virtual records, or the children a
// provider lists on demand, turned into Records and listed with ListingBrowse. Pure
// functions over the caller's data (apart from reading the clock); safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "files/query/listing.h"
#include "files/index/record.h"
#include "files/index/virtualfiles.h"

namespace zar::files {

// The index record of a virtual row, with its stored path as written.
Record RecordFromVirtual(const VirtualRecord& v);

// The folder view of dir over the stored records of one virtual volume; the volume
// replaces whatever opts carried. Never fails: a folder that does not parse lists empty.
Listing VirtualListingBrowse(const std::vector<VirtualRecord>& records, std::string_view volume,
                             std::string_view dir, BrowseOpts opts);
// The Record of one child listed live by a provider, stamped with the current UTC time.
// The folder and the container flag do not change the result.
Record LazyVirtualChildToRecord(std::string_view volume, std::string_view folder, std::string_view name,
                                std::string_view rel, int64_t size, std::string_view mime, bool container);

}  // namespace zar::files
