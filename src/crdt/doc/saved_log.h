// The log of a saved document in columns: each field of every change goes to a stream
// of its own (actors as indexes into one table, sequence numbers and start counters as
// their distance from what the log before predicts, dependencies as distances back to
// earlier changes, references relative to the op's own counter), so deflate finds the
// repetition that a change's own encoding hides. The change bytes come out of the
// columns exactly as they went in, and their hashes are recomputed from them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zar::crdt::doc {

struct LoggedChange {
  std::string_view bytes;
  std::string_view hash;  // 32 raw bytes
};

// changes: each after every change of the log it depends on.
std::string EncodeLog(const std::vector<LoggedChange>& changes);

// Calls take with each change's bytes and hash in the log's order; false when the
// columns are damaged, do not end together, or the rebuilt log's heads are not the
// heads it was saved with. take returning false stops the decoding with false.
bool DecodeLog(std::string_view raw, const std::function<bool(std::string_view bytes, std::string_view hash)>& take);

}  // namespace zar::crdt::doc
