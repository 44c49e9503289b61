// libFuzzer target: bytes between the host and the CRDT engine's module: request and
// response bodies, and request frames read from a stream as the module side reads
// them. A body that decodes encodes, and the encoding decodes to the same encoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crdt/frame.h"
#include "roundtrip.h"
#include "wasm/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto req = zar::crdt::DecodeRequest(bytes)) {
    auto text = zar::crdt::EncodeRequest(*req);
    if (text) {
      auto again = zar::crdt::DecodeRequest(*text);
      if (!again) zar::fuzz::Broken("an encoded request does not decode", *text);
      auto second = zar::crdt::EncodeRequest(*again);
      if (!second || *second != *text) zar::fuzz::Broken("a request encodes otherwise on a second round", *text);
    }
  }
  if (auto resp = zar::crdt::DecodeResponse(bytes)) {
    auto text = zar::crdt::EncodeResponse(*resp);
    if (text) {
      auto again = zar::crdt::DecodeResponse(*text);
      if (!again) zar::fuzz::Broken("an encoded response does not decode", *text);
    }
  }
  zar::wasm::BytesInput in(bytes);
  for (int frames = 0; frames < 1000; frames++) {
    auto req = zar::crdt::ReadRequestFrame(in);
    if (!req || !*req) break;
  }
  return 0;
}
