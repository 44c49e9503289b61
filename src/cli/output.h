// Package-private operations most commands share: the check of a --json-only argument
// list and the JSON writer of command results. Pure apart from the writes they are given.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zar::cli {

// True when args holds at least one "--json" and nothing else; the first other word
// gives "unknown flag <word>".
Result<bool> flagJSON(std::span<const std::string> args);
// Splits args into the --json switch and the positional words; any other word starting
// with "-" is reported on err ("zar: unknown flag F") and gives false, the usage exit.
bool jsonAndWords(std::ostream& err, std::span<const std::string> args, bool& json, std::vector<std::string>& words);
// The words of args with every "--json" taken out, wherever it stands; json is set when
// there was one. Every other word is kept as it is, flags included.
std::vector<std::string> withoutJSONSwitch(std::span<const std::string> args, bool& json);
// Writes "zar: <message>" and a line feed to err; returns code, the command's exit status.
int failWith(std::ostream& err, const Error& e, int code = 1);
// Writes encoded (JSON text ending in a line feed) to out: 0, or 1 after "zar: %v" on err.
int writeEncoded(std::ostream& out, std::ostream& err, const Result<std::string>& encoded);

// Writes v as indented JSON with a final line feed: 0, or 1 after printing the failure.
// The whole value is encoded first, so a failure to encode writes nothing to out.
template <class T>
int writeJSON(std::ostream& out, std::ostream& err, const T& v) {
  return writeEncoded(out, err, json::EncodeIndentedLine(v));
}

}  // namespace zar::cli
