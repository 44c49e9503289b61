// Package-private helpers of zar::doctypes shared by its units: Unicode trimming,
// the first-letter capital of default labels, the one reader of definition files and
// the generic JSON forms of raw values. Pure functions apart from readTypeFile, which
// reads the project folder; all are safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zar::doctypes {

// s with its first character upper-cased.
std::string upperFirst(std::string_view s);

// One definition file of type id: the project's copy when it holds more than white
// space, else the built-in one; "doctypes <id>: missing <name>" when neither exists.
Result<std::string> readTypeFile(const std::string& root, const std::string& id, const std::string& name);

// raw decoded into a generic value and written compactly with sorted members; false
// when raw does not decode (or is a number out of the double range).
bool genericJSON(std::string_view raw, json::Value& out);

// The plugin widget set as a sorted list, read under its lock.
std::vector<std::string> pluginWidgetSnapshot();

}  // namespace zar::doctypes
