// Small record reads of one index store: the most recently indexed files, the canvases,
// one typed-document extension paged with a text filter and its total, and the number
// of broken file references per article. Reads on the store's pooled connections; no
// lock is taken, so every function is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "files/index/record.h"

namespace zar::files {

class Store;
struct RefCheckEnv;

// The part of a document list request a typed-record page reads.
struct TypedListOpts {
  std::string Query;  // filters by name, path or body words when not blank
  int Offset = 0;     // negative counts as 0
  int Limit = 0;      // 0 or less: every row after Offset
};

// One page of typed records with the number of matching rows before paging.
struct TypedPage {
  std::vector<Record> Records;  // paths as stored, without link state
  int64_t Total = 0;
};

// Up to limit records, newest first_seen first (ties by path), as volume paths with link
// state; limit <= 0 gives none without a query.
Result<std::vector<Record>> RecentRecords(const Store& store, int limit);
// The .canvas files (any letter case, no symbolic links) outside the excluded volumes
// ("" excludes home), ordered by path, as volume paths with link state.
Result<std::vector<Record>> CanvasRecords(const Store& store, const std::vector<std::string>& exclude_volumes);
// The records of one typed-document extension ("" is ".article"), newest modified first.
Result<TypedPage> TypedRecords(const Store& store, std::string_view ext, const TypedListOpts& opts);
// The broken-reference counts of the listed articles, keyed by volume-relative path (one
// count for articles of that relative path in every volume). No paths: no query.
Result<std::map<std::string, int>> BrokenArticleCounts(const Store& store, const RefCheckEnv* env,
                                                       const std::vector<std::string>& paths);

// ---- Package-internal statement pieces ----
// The typed-document condition; the extension is written as an SQL string literal.
std::string typedWhere(std::string_view ext);
// The inner statement of a typed list and its parameter values.
std::pair<std::string, std::vector<std::string>> typedListWhere(std::string_view ext, std::string_view query);

}  // namespace zar::files
