// The records of the index's source-change feed and of catalogue source pages: one
// change of a `files` row as the triggers logged it, and one current source file.
// The store methods are on Store (store.h). Plain values; thread-safe to copy.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/timefmt.h"

namespace zar::files {

// One feed row: the file's values at the time of the change.
struct SourceChange {
  int64_t Sequence = 0;  // ascending, never reused
  std::string Volume;
  std::string Path;
  std::string Extension;
  std::string Hash;
  int64_t Size = 0;
  base::Time Modified;
  bool Present = false;  // false: the file is gone (deleted, or the old side of a move)

  bool operator==(const SourceChange&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("sequence", &SourceChange::Sequence), Field("volume", &SourceChange::Volume),
                        Field("path", &SourceChange::Path), Field("extension", &SourceChange::Extension),
                        Field("hash", &SourceChange::Hash), Field("size", &SourceChange::Size),
                        Field("modified", &SourceChange::Modified), Field("present", &SourceChange::Present));
  }
};

// One current source file of a catalogue page.
struct CatalogSource {
  std::string Volume;
  std::string Path;
  std::string Extension;
  std::string Hash;
  int64_t Size = 0;
  base::Time Modified;

  bool operator==(const CatalogSource&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("volume", &CatalogSource::Volume), Field("path", &CatalogSource::Path),
                        Field("extension", &CatalogSource::Extension), Field("hash", &CatalogSource::Hash),
                        Field("size", &CatalogSource::Size), Field("modified", &CatalogSource::Modified));
  }
};

}  // namespace zar::files
