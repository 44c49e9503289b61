// The generated table behind embedded.h: one row per data file, sorted by path.
#pragma once

#include <cstddef>

namespace zar::embedded {

struct Entry {
  const char* path;
  const char* begin;
  const char* end;
};

extern const Entry kEntries[];
extern const size_t kEntryCount;

}  // namespace zar::embedded
