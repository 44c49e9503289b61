// Package-private: the line tests and pure text patches shared by the writers of
// config.toml (keys and tables, the default file's checks, volume rows and
// multiplayer bindings). Pure functions on text; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zar::config::internal {

// The text split at line feeds, one final line feed dropped first.
std::vector<std::string> splitLines(std::string_view text);
// The table name of a plain [header] line, or empty for any other line.
std::string tableName(std::string_view line);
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
