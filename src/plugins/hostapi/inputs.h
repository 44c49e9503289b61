// Whole numbers read from the decoded input of a host call, shared by the capability
// handlers. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace zar::plugins::hostapi {

// The member as a whole number: an integer as it is, any other number truncated toward
// zero (and held within 64 bits); 0 for a missing object or member or another type.
int64_t int64Field(const json::Value* obj, std::string_view name);

// A paging number: the default when the member is absent; else the member's value when
// it is a finite number from 0 to max without fractional part; nothing (invalid) for
// anything else, texts, booleans and null included.
std::optional<int64_t> hashPageNumber(const json::Value* obj, std::string_view name, int64_t def, int64_t max);

}  // namespace zar::plugins::hostapi
