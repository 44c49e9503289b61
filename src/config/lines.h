// Package-private: the line tests and pure text patches shared by the writers of
// config.toml (keys and tables, the default file's checks, volume rows and
// multiplayer bindings). Pure functions on text; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zar::config::internal {

// The text split at line feeds, one final line feed dropped first.
std::vector<std::string> splitLines(std::string_view text);
// The table name of a plain [header] line, or empty for any other line. A "#" inside
// a quoted key of the header does not begin a comment.
std::string tableName(std::string_view line);
// True for a TOML bare key: one or more ASCII letters, digits, '-' and '_'.
bool isBareKey(std::string_view s);
// One key as a header writes it: bare when it can be, else a quoted text.
std::string formatKey(std::string_view key);
// The keys of a dotted name, each bare, "quoted" (escapes undone) or 'literal', with
// blanks allowed around the dots; nothing when the name is not one.
std::optional<std::vector<std::string>> splitDottedKey(std::string_view name);
// Whether a header's table name names table: the same keys, however each is written
// (so [a."b.c"] and [a.'b.c'] are one table); names that are no dotted key compare as text.
bool sameTable(std::string_view name, std::string_view table);
// The name between [[ and ]] of an array-of-tables header, or empty.
std::string volumesTableName(std::string_view line);
// True for a line beginning (after white space) with "[[".
bool isArrayTableHeader(std::string_view line);
// True when line assigns key (a quoted key is unquoted; dotted keys compare whole).
bool isKeyLine(std::string_view line, std::string_view key);
// The run of space, tab, vertical tab, form feed and carriage return at the start.
std::string leadingSpace(std::string_view line);
// text with key = "value" set in the first [table].
std::string patchTableString(std::string_view text, std::string_view table, std::string_view key,
                             std::string_view value);
// text without the first [table] and its section.
std::string removeTable(std::string_view text, std::string_view table);

}  // namespace zar::config::internal
