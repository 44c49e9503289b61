#include "plugincontract/blobs/blobs.h"

#include <charconv>
#include <utility>

#include "base/ids.h"

namespace zar::plugincontract {

std::optional<json::Value> encodeWorkerBlobPayloads(const Blobs& blobs) {
  if (blobs.empty()) return std::nullopt;
  json::Value::Object members;
  members.reserve(blobs.size());
  for (const auto& [handle, bytes] : blobs) members.emplace_back(std::to_string(handle), base::Base64Encode(bytes));
  return json::Value::MakeObject(std::move(members));
}

std::optional<Blobs> decodeBlobPayloadMap(const json::Value& map) {
  if (!map.IsObject()) return std::nullopt;
  Blobs out;
  for (const auto& [name, value] : map.Members()) {
    int64_t handle = 0;
    const char* first = name.data();
    const char* last = name.data() + name.size();
    // from_chars takes no leading '+', as a strict decimal reader should not.
    auto [ptr, ec] = std::from_chars(first, last, handle);
    if (name.empty() || ec != std::errc() || ptr != last) continue;
    if (!value.IsString()) continue;
    auto bytes = base::Base64Decode(value.AsString());
    if (!bytes) continue;
    out[handle] = std::move(*bytes);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Blobs> decodeWorkerBlobPayloads(const json::Value& doc, std::string_view name) {
  const json::Value* map = doc.Get(name);
  if (!map) return std::nullopt;
  return decodeBlobPayloadMap(*map);
}

}  // namespace zar::plugincontract
