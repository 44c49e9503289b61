// Blob payload maps: binary blobs keyed by signed 64-bit handle, carried inside JSON as
// an object whose member names are the handles in decimal and whose values are the
// bytes in standard base64. Invoke and result frames and host answers all use them.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zar::plugincontract {

// Handle -> bytes.
using Blobs = std::map<int64_t, std::string>;

// The payload map of blobs, or nothing when there are none (writers leave the member out).
std::optional<json::Value> encodeWorkerBlobPayloads(const Blobs& blobs);
// The blobs of doc's member name. Members whose name is not a signed decimal 64-bit
// integer, whose value is not text or whose text is not base64 are skipped; nothing
// when the member is absent, not an object, or yields no blob.
std::optional<Blobs> decodeWorkerBlobPayloads(const json::Value& doc, std::string_view name);
// The same over a payload map itself.
std::optional<Blobs> decodeBlobPayloadMap(const json::Value& map);

}  // namespace zar::plugincontract
