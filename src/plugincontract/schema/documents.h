// JSON and TOML documents read into the decoded form every plugin-contract check works
// on, with numbers normalised so that a value compares the same whatever its source
// (the JSON number 3.0 and the TOML integer 3 are both the integer 3). Pure functions,
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "plugincontract/schema/jsonschema/document.h"

namespace zar::plugincontract::schema {

using jsonschema::Document;

// Exactly one JSON value, normalised; anything after it fails with "parse JSON: ...".
Result<Document> DecodeJSONDocument(std::string_view bytes);
// The JSON file at path, normalised.
Result<Document> LoadJSONDocument(const std::string& path);
// META-INF/inventory.json below the package tree dir; its root must be an object.
Result<Document> LoadInventoryJSON(const std::string& dir);

// A TOML document as a generic tree: integers as 64-bit integers, floats as 64-bit
// floats, dates and times as DateTime, arrays as lists, tables as objects. Not
// normalised. A decoding failure carries the reader's message with its position.
Result<Document> DecodeTOMLDocument(std::string_view bytes);

// A new tree in which every integral number is a 64-bit integer: JSON number texts
// and whole floats in the 64-bit range become integers, other numbers floats, and a
// JSON number beyond the range of a 64-bit float keeps its text. Everything else
// (texts, booleans, null, dates and times) is unchanged.
Document NormalizeDocument(const Document& value);

// A value the program's JSON reader already parsed, as the normalised document that
// DecodeJSONDocument gives for its text, so one parse serves both readers.
Document DocumentFromJSON(const json::Value& value);

}  // namespace zar::plugincontract::schema
