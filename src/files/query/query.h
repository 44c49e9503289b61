// The search query language: free words plus the "type:"/"ext:", "size:" and
// "modified:" filters, parsed into a Query that the index search turns into SQL and
// that callers also apply in memory to records that did not come from that SQL.
// A malformed filter fails with a QueryError (err.As<QueryError>()). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zar::files {

struct Record;

// A malformed search query; the text is the whole message. Callers tell a bad
// query from a failure by finding this payload.
struct QueryError {
  std::string Text;
  std::string Message() const { return Text; }
};

// Optional size and modification bounds; an absent bound does not filter.
struct SearchFilters {
  std::optional<int64_t> SizeMin;              // inclusive, bytes
  std::optional<int64_t> SizeMax;              // inclusive, bytes
  std::optional<std::string> ModifiedFrom;     // inclusive, "YYYY-MM-DDT00:00:00"
  std::optional<std::string> ModifiedBefore;   // exclusive, "YYYY-MM-DDT00:00:00"

  // True when any of the four bounds is present.
  bool HasMetadata() const;
  // The in-memory test of the bounds; agrees with the SQL clauses of the search.
  bool Matches(const Record& rec) const;

  bool operator==(const SearchFilters&) const = default;
};

// A parsed query.
struct Query {
  std::string Text;  // free words as typed, joined by single spaces
  std::string Ext;   // ".md", "(none)", or "" for no extension filter
  SearchFilters Filters;

  bool operator==(const Query&) const = default;
};

// Parses the whole query language; every failure is a QueryError.
Result<Query> ParseQuery(std::string_view q);
// The extension normal form: ".pdf" for "PDF", ".Pdf" or ".pdf"; "(none)" for "", "none", "(none)".
std::string NormalizeExt(std::string_view s);
// The records whose extension (lower-cased, "" counting as "(none)") equals ext; ext "" keeps all.
std::vector<Record> FilterExt(const std::vector<Record>& records, std::string_view ext);

// Package-private steps of ParseQuery, exposed for the tests.
// Reads "<min>..<max>" (already lower-cased) into f, merging with earlier bounds.
Status parseSizeRange(std::string_view value, SearchFilters& f);
// "50KB", "1.5mb", "12": exact decimal times a power-of-1024 unit.
Result<int64_t> parseByteSize(std::string_view s);
// Reads "YYYY-MM-DD..YYYY-MM-DD" (either side may be empty) into f.
Status parseModifiedRange(std::string_view value, SearchFilters& f);

}  // namespace zar::files
