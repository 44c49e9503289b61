// Lenient reads of a manifest's generic table: a member of the wrong type counts as
// absent, so a contribution listing never fails on one odd entry. The strict checks ran
// once, when the package was validated. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugincontract/schema/registry.h"

namespace zar::plugins::contrib {

// The member's text, or "" when item is null, has no such member or it is not a text.
std::string manifestText(const plugincontract::schema::Document* item, std::string_view member);
// A whole number from an integer or a floating value (truncated toward zero); any other
// type, and a value outside 64 bits, is 0.
int64_t manifestWholeNumber(const plugincontract::schema::Document* item, std::string_view member);
// The text elements of the member's list in order, empty ones left out unless
// keep_empty; other elements and a member that is not a list give nothing.
std::vector<std::string> manifestTexts(const plugincontract::schema::Document* item, std::string_view member,
                                       bool keep_empty = false);
// The list under contributions.<kind>, or null.
const plugincontract::jsonschema::List* contributionItems(const plugincontract::schema::Document& manifest,
                                                          std::string_view kind);

}  // namespace zar::plugins::contrib
