// What the vector room's tests share: the sqlite3 shell on an index file, and a record
// of every status the room publishes.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/vectors/project_vectors.h"

namespace zar::app::testing {

// The sqlite3 shell's output for one statement on db.
inline std::string SqliteQuery(const std::string& db, const std::string& sql) {
  std::string out;
  // The shell waits for a lock as the engine's own readers do: a runner that has just
  // reported may still be closing its handles, which checkpoints the log.
  if (FILE* p = ::popen(("sqlite3 -cmd '.timeout 30000' '" + db + "' \"" + sql + "\"").c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Every status the room published since watch, in order.
struct StatusLog {
  std::mutex mu;
  std::vector<VectorStatus> seen;
  void watch(ProjectVectors& v) {
    v.observeVectorStatus([this](const VectorStatus& s) {
      std::lock_guard lk(mu);
      seen.push_back(s);
    });
  }
  std::vector<VectorStatus> all() {
    std::lock_guard lk(mu);
    return seen;
  }
  std::vector<VectorStatus> take() {
    std::lock_guard lk(mu);
    return std::exchange(seen, {});
  }
  int count(std::string_view phase) {
    int n = 0;
    for (const VectorStatus& s : all()) n += s.Phase == phase;
    return n;
  }
};

}  // namespace zar::app::testing
