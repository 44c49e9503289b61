// The record of the index's `virtual_files` side table: one child listed by a virtual
// volume's provider under an expanded folder. The store methods are on Store (store.h).
// Plain value; thread-safe to copy.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/timefmt.h"

namespace zar::files {

// One child of an expanded virtual folder; key (Volume, ParentZar, Path).
struct VirtualRecord {
  std::string Volume;     // "home" when empty on input
  std::string ParentZar;  // stored volume path of the expanded folder
  std::string Path;       // stored volume path of the child: @<Volume> or below
  std::string Name;
  std::string Extension;
  int64_t Size = 0;
  base::Time Modified;
  std::string Kind;
  std::string Mime;
  base::Time FirstSeen;

  bool operator==(const VirtualRecord&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("volume", &VirtualRecord::Volume), Field("parentZar", &VirtualRecord::ParentZar),
                        Field("path", &VirtualRecord::Path), Field("name", &VirtualRecord::Name),
                        Field("extension", &VirtualRecord::Extension), Field("size", &VirtualRecord::Size),
                        Field("modified", &VirtualRecord::Modified), Field("kind", &VirtualRecord::Kind),
                        Field("mime", &VirtualRecord::Mime, json::OmitEmpty),
                        Field("firstSeen", &VirtualRecord::FirstSeen));
  }
};

}  // namespace zar::files
