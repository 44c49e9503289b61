// The refusal value of the browser bridge: a bridge code ("plugin.bridge_bad_nonce"...)
// and a detail, carried inside an Error like a PackageIssue and found with
// err.As<BrowserBridgeIssue>(). A plain value, safe to copy between threads. It depends
// on nothing else of the package, so the problem writer can look for it too.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace zar::plugincontract::bridge {

struct BrowserBridgeIssue {
  std::string Code;
  std::string Detail;

  // "code: detail", as a PackageIssue prints.
  std::string Message() const { return Code + ": " + Detail; }
};

// The issue as an error value.
inline Error BridgeIssue(std::string code, std::string detail) {
  return Error::Of(BrowserBridgeIssue{std::move(code), std::move(detail)});
}

}  // namespace zar::plugincontract::bridge
