#include "hub/events.h"

#include <string_view>

#include "base/strings.h"

namespace zar::hub {

namespace {

// A member as trimmed text: absent and not-a-string are told apart by the caller's texts.
Result<std::string> trimmedString(const json::Value& message, std::string_view key, std::string_view absent,
                                  std::string_view not_string) {
  const json::Value* v = message.Get(key);
  if (v == nullptr) return Fail(Error(std::string(absent)));
  if (!v->IsString()) return Fail(Error(std::string(not_string)));
  return std::string(base::TrimSpace(v->AsString()));
}

Result<int64_t> optionalInteger(const json::Value& message, std::string_view key, std::string_view refusal) {
  const json::Value* v = message.Get(key);
  if (v == nullptr) return int64_t{0};
  auto n = v->AsInt64();
  if (!n) return Fail(Error(std::string(refusal)));
  return *n;
}

}  // namespace

Result<std::string> parseEventType(const json::Value& message) {
  return trimmedString(message, "type", "event type required", "invalid event type");
}

Result<std::string> parseLiveDocPath(const json::Value& message) {
  return trimmedString(message, "path", "path required", "invalid path");
}

Result<AnchorHead> parseAnchorHead(const json::Value& message) {
  AnchorHead out;
  out.Anchor = ZAR_TRY(optionalInteger(message, "anchor", "invalid anchor"));
  out.Head = ZAR_TRY(optionalInteger(message, "head", "invalid head"));
  return out;
}

}  // namespace zar::hub
