// The frames between the engine and a CRDT module: the magic "ZYRCRD01", a 4-byte
// little-endian body length, then one compact JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "wasm/streams.h"

namespace zar::crdt {

inline constexpr std::string_view kFrameMagic = "ZYRCRD01";
inline constexpr uint32_t kMaxFrameBody = 16777216;
// The input ended before a frame began.
inline const Sentinel ErrEof{"EOF"};

// Collects the bytes written to it, for frames exchanged in process.
class StringOutput : public wasm::OutputStream {
 public:
  Status Write(std::span<const uint8_t> buf, const wasm::StopFn&) override {
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {};
  }
  std::string out;
};

struct Splice {
  int64_t index = 0;
  int64_t del = 0;
  std::string insert;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("index", &Splice::index), json::Field("del", &Splice::del),
                        json::Field("insert", &Splice::insert, json::OmitEmpty));
  }
};

struct request {
  std::string op;
  std::string id;
  std::string dest;
  std::string other;
  std::string peer;
  std::string actor;
  std::string key;
  json::Raw value;
  json::Raw json;
  std::vector<std::string> text;
  std::optional<int64_t> index;
  std::optional<int64_t> del;
  std::string insert;
  std::vector<Splice> ops;
  std::string bin;
  std::string sync;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("op", &request::op), json::Field("id", &request::id, json::OmitEmpty),
        json::Field("dest", &request::dest, json::OmitEmpty), json::Field("other", &request::other, json::OmitEmpty),
        json::Field("peer", &request::peer, json::OmitEmpty), json::Field("actor", &request::actor, json::OmitEmpty),
        json::Field("key", &request::key, json::OmitEmpty), json::Field("value", &request::value, json::OmitEmpty),
        json::Field("json", &request::json, json::OmitEmpty), json::Field("text", &request::text, json::OmitEmpty),
        json::Field("index", &request::index, json::OmitEmpty), json::Field("del", &request::del, json::OmitEmpty),
        json::Field("insert", &request::insert, json::OmitEmpty), json::Field("ops", &request::ops, json::OmitEmpty),
        json::Field("bin", &request::bin, json::OmitEmpty), json::Field("sync", &request::sync, json::OmitEmpty));
  }
};

struct response {
  bool ok = false;
  std::string error;
  std::string bin;
  json::Raw json;
  std::vector<std::string> heads;
  std::string sync;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("ok", &response::ok), json::Field("error", &response::error, json::OmitEmpty),
                        json::Field("bin", &response::bin, json::OmitEmpty),
                        json::Field("json", &response::json, json::OmitEmpty),
                        json::Field("heads", &response::heads, json::OmitEmpty),
                        json::Field("sync", &response::sync, json::OmitEmpty));
  }
};

// Compact JSON of a request, keys in their fixed order, empty ones left out.
Result<std::string> EncodeRequest(const request& req);
Result<request> DecodeRequest(std::string_view body);
Result<std::string> EncodeResponse(const response& resp);
Result<response> DecodeResponse(std::string_view body);

// One whole frame around body.
std::string Frame(std::string_view body);

// Frames written to and read from the session's streams.
Status writeRequest(wasm::OutputStream& w, const request& req, const wasm::StopFn& stop = {});
// stop, when given, ends a wait for the module's answer.
Result<response> readResponse(wasm::InputStream& r, const wasm::StopFn& stop = {});

// The module side of the same frames: a request read from a byte stream; nothing at
// a clean end of input.
Result<std::optional<request>> ReadRequestFrame(wasm::InputStream& r);
Status WriteResponseFrame(wasm::OutputStream& w, const response& resp);

}  // namespace zar::crdt
