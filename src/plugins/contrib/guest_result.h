// The result envelope a worker-run contribution's guest answers with, checked before its
// output is looked at: guest results are never trusted. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zar::plugins::contrib {

inline constexpr std::string_view kGuestResultSchema = "zar.plugin.result/v1";

struct GuestOutput {
  json::Value Output;
  std::string Encoded;  // Output written again, at most the caller's bound
};

// The "output" of a "zar.plugin.result/v1" envelope ("guest result is not JSON", "guest
// result schema must be zar.plugin.result/v1", "guest result missing output"), refused
// when written again it takes more than max_output_bytes ("guest output exceeds max
// size").
Result<GuestOutput> checkGuestResult(std::string_view result, size_t max_output_bytes);

// The first object of the envelope's "blobs" list whose "name" is name; null when none.
const json::Value* committedBlobEntry(const json::Value& envelope, std::string_view name);
// A committed blob's handle: a positive decimal number, written as a string or a number;
// none for anything else.
std::optional<int64_t> committedBlobHandle(const json::Value* handle);

}  // namespace zar::plugins::contrib
