// The record of one file operation inside a changeset. The multiplayer client sends
// it to the hub and the outbound queue of the configuration stores it unchanged, so
// its JSON form is fixed; the configuration owns it and the hub names it
// hub::Operation. Plain data; safe to copy between threads.
#pragma once

#include <string>

#include "base/json.h"

namespace zar::config {

// One create, update, delete or rename of a file inside a bound folder.
struct Operation {
  std::string Op;    // "create", "update", "delete" or "rename"
  std::string Path;  // inside the bound folder, forward slashes
  std::string From;  // source path of a rename
  std::string Hash;  // content hash of the file's blob

  bool operator==(const Operation&) const = default;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("op", &Operation::Op), json::Field("path", &Operation::Path),
                        json::Field("from", &Operation::From, json::OmitEmpty),
                        json::Field("hash", &Operation::Hash, json::OmitEmpty));
  }
};

}  // namespace zar::config
