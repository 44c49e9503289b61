// The files whose inspector call ran out of time, each with the size and modification
// time it had then. A row left incomplete by such a call is taken as current by later
// scans while the file keeps both, so an inspector that hangs on a file costs one
// deadline per change of that file rather than one per scan; a rebuild does not look
// here and tries again. Kept in `.zevarizov/plugins/inspector-timeouts.json`, at most
// kMaxInspectorTimeouts entries (the oldest go first), replaced whole through a
// temporary file. Two processes writing at once may lose an entry, which only means
// one more try. Safe from any thread.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::files {
struct Record;
}  // namespace zar::files

namespace zar::plugins::contrib {

struct InspectorContribution;

inline constexpr size_t kMaxInspectorTimeouts = 4096;

// `.zevarizov/plugins/inspector-timeouts.json`.
std::string inspectorTimeoutsPath(std::string_view root);
// The remembered calls as one scan reads them once.
class InspectorTimeouts {
 public:
  explicit InspectorTimeouts(std::string root);
  // Whether the inspector's call on the file ran out of time while the file had its
  // present size and modification time.
  bool TimedOutOnUnchanged(const InspectorContribution& inspector, const files::Record& file) const;
  // Remembers that the inspector's call on the file ran out of time, in the file too.
  Status Remember(const InspectorContribution& inspector, const files::Record& file);

 private:
  std::string root_;
  std::set<std::string> keys_;
};

}  // namespace zar::plugins::contrib
