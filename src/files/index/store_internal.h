// Package-private pieces of the index store that its own units and the query units of
// the package share: the record row conversions, the LIKE escaping, the full-text and
// reference-table routines that run inside a write transaction (they take the
// writer's Conn as the transaction), and the match-expression builders. Pure
// functions or functions of the Conn they are given; none keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "files/index/ftsprep.h"
#include "files/index/record.h"

namespace zar::files {

using base::sqlite::Conn;
using base::sqlite::Stmt;

// "SELECT " followed by the 23 record columns (append " FROM files ...").
std::string recordSelect();
// The record columns with each name prefixed by alias and '.', for joins.
std::string recordColumnsAs(std::string_view alias);

// "home" for an empty volume, else the volume.
inline std::string_view volumeOrHome(std::string_view v) { return v.empty() ? std::string_view("home") : v; }

// The text with '\' doubled, then '%' and '_' escaped by '\', for LIKE ? ESCAPE '\'.
std::string likeEscape(std::string_view s);
// likeEscape(prefix) + "/%": the pattern of the rows below a prefix.
std::string belowPattern(std::string_view prefix);
// The rows of a path and of everything below it, as a range of the (volume, path) key:
// bind the five values of TreeKeys in order. A LIKE on the path would read every row
// of the volume, once per call, and would match other spellings of the same letters.
inline constexpr std::string_view kTreeRows = "volume = ? AND path >= ? AND path < ? AND (path = ? OR path >= ?)";
struct TreeKeys {
  std::string volume;
  std::string self;   // the path itself
  std::string end;    // the path with '0' (the byte after '/') appended: above the tree
  std::string below;  // the path and '/': where the rows below it begin
};
TreeKeys treeKeys(std::string_view volume, std::string_view prefix);

// The path with '\' as '/', then '%', '?', '#' escaped for a "file:" URI.
std::string uriPath(std::string_view path);

// The UTC RFC 3339 text with nanoseconds of a time (the column encoding).
std::string stamp(const base::Time& t);
// NULL for an absent or zero time, else its stamp.
std::optional<std::string> stampOrNil(const std::optional<base::Time>& t);
// Absent when not_null is false, the text is empty or it does not parse.
std::optional<base::Time> optionalStamp(std::string_view text, bool not_null);

// Reads the 23 record columns starting at column first of the current row.
Result<Record> scanRecord(const Stmt& st, int first = 0);
// Binds the 23 record values to parameters first..first+22.
Status bindRecordArgs(Stmt& st, const Record& rec, int first = 1);

// Attaches the managed-link state of link_refs to each record that has a row.
Status enrichLinks(Conn& conn, std::vector<Record>& recs);
Status enrichLink(Conn& conn, Record& rec);

// Full text (inside a write transaction).
std::string ftsBody(const Record& rec);
std::string pathFTSText(const Record& rec);
Status syncFTS(Conn& tx, int64_t rowid, const Record& rec);

// The marks of every body the full-text table holds (files/index/snippet.h), for an
// index whose bodies were written before marks were kept.
Status backfillBodyMarks(Conn& tx);

// The body table's tokenizer, as its schema names it.
const std::vector<std::string>& bodyTokenizerSpec();
Status syncPathFTS(Conn& tx, int64_t rowid, const Record& rec);
// The row ids as a JSON array, bound as the one parameter of
// `IN (SELECT value FROM json_each(?))` so that a batch needs one statement text.
std::string rowidsJSON(const std::vector<int64_t>& rowids);
// syncFTS and syncPathFTS for a whole batch of (row id, record), one prepared
// statement per table; the last record of a repeated row id wins.
// prepared, when given, holds for each row (in rows' order) the full-text rows made
// ahead for its record.
Status syncFTSBatch(Conn& tx, const std::vector<std::pair<int64_t, const Record*>>& rows,
                    const PreparedFTS* const* prepared = nullptr);
Status syncLinkTargetFTS(Conn& tx, int64_t rowid, const Record& rec);
Status deleteFTSPath(Conn& tx, std::string_view volume, std::string_view path);
Status deletePathFTSPath(Conn& tx, std::string_view volume, std::string_view path);
Status deleteLinkTargetFTSPath(Conn& tx, std::string_view volume, std::string_view path);
Status deleteFTSPrefix(Conn& tx, std::string_view volume, std::string_view prefix);
Status deletePathFTSPrefix(Conn& tx, std::string_view volume, std::string_view prefix);
Status deleteLinkTargetFTSPrefix(Conn& tx, std::string_view volume, std::string_view prefix);
// An FTS5 expression for files_fts: every word quoted, all required; "" without words.
std::string ftsMatchQuery(std::string_view text);
// An FTS5 phrase for the trigram tables; "" for a blank text.
std::string trigramMatchQuery(std::string_view text);
// The rows of files_path_fts a MATCH of phrase finds, ascending: the word search keeps
// them in the store's read memo under kPathHitsKey for the folder search that follows
// it on the same reader, which would otherwise run the same MATCH again.
struct KeptPathHits {
  std::string phrase;
  std::vector<int64_t> ids;
};
inline constexpr std::string_view kPathHitsKey = "path hit ids";
// Fills the trigram tables when empty (run by Open before the store exists).
Status migratePathFTS(base::sqlite::Pool& pool);

// Reference tables (inside a write transaction).
Status syncCanvasRefs(Conn& tx, int64_t rowid, const Record& rec);
Status syncArticleRefs(Conn& tx, int64_t rowid, const Record& rec);
Status syncStructuredRefs(Conn& tx, int64_t rowid, const Record& rec);
Status syncLinkRefs(Conn& tx, int64_t rowid, const Record& rec);
Status deleteCanvasRefsPath(Conn& tx, std::string_view volume, std::string_view path);
Status deleteArticleRefsPath(Conn& tx, std::string_view volume, std::string_view path);
Status deleteStructuredRefsPath(Conn& tx, std::string_view volume, std::string_view path);
Status deleteLinkRefsPath(Conn& tx, std::string_view volume, std::string_view path);
Status deleteCanvasRefsPrefix(Conn& tx, std::string_view volume, std::string_view prefix);
Status deleteArticleRefsPrefix(Conn& tx, std::string_view volume, std::string_view prefix);
Status deleteStructuredRefsPrefix(Conn& tx, std::string_view volume, std::string_view prefix);
Status deleteLinkRefsPrefix(Conn& tx, std::string_view volume, std::string_view prefix);
// Appends a reference unless the target is blank; the target is stored when it can be.
void appendStructuredRef(std::vector<StructuredRef>& refs, std::string_view via, std::string_view location,
                         std::string_view label, std::string_view target);

// Schema and migrations (run by Open). kTrigramSchema creates the two trigram tables;
// migratePathFTS runs it again before its backfills.
extern const std::string_view kTrigramSchema;
Status createSchema(Conn& conn);
Status createFeedSchema(Conn& conn);
// made: the writer of a file just created, inside the transaction its whole schema is
// made in; every step then runs on it, within that transaction.
Status migrateStore(base::sqlite::Pool& pool, Conn* made = nullptr);
// Whether migrateStore (or the feed schema that Open creates after it) would still
// change the file: a recorded migration or the feed is missing. folder_stats: what
// folderStatsPresent answered on this connection.
Result<bool> schemaOutdated(Conn& conn, bool folder_stats);
Result<bool> tableHasColumn(Conn& conn, std::string_view table, std::string_view column);

// The feed compaction every write transaction runs before it commits.
Status compactSourceChanges(Conn& tx);
// What files_catalog_insert does for each new `files` row of the row ids (a JSON
// array, in the order the rows went in), for a writer that inserted them with
// triggers off. With no consumer registered the compaction before the commit removes
// every feed row, so only the sequence the rows would have taken advances.
Status feedNewRows(Conn& tx, const std::string& rowids_json, int64_t count);

// Counts of one "SELECT COUNT(*) ..." statement.
template <class... A>
Result<int64_t> countOf(Conn& conn, std::string_view sql, const A&... args) {
  auto st = ZAR_TRY(conn.Prepare(sql));
  ZAR_CHECK(st.BindAll(args...));
  auto row = ZAR_TRY(st.Step());
  return row ? st.Int64(0) : 0;
}

}  // namespace zar::files
