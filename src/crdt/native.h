// The built-in module: answers request frames with response frames in process, over
// the document engine. It runs whenever no usable module file is named.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "crdt/doc/document.h"
#include "crdt/frame.h"

namespace zar::crdt {

class NativeModule {
 public:
  response Handle(const request& req);
  // Every request frame in frames answered, the response frames concatenated; a
  // frame that cannot be read ends the answer with that error.
  Result<std::string> Answer(std::string_view frames);

 private:
  std::map<std::string, doc::Document> docs_;
  std::map<std::pair<std::string, std::string>, doc::SyncState> states_;
};

}  // namespace zar::crdt
