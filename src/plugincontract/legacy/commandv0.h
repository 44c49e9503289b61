// Command-v0 plugins: the folders of a project's `_zar/plugins` that predate packages,
// each a small `manifest.toml` beside one WebAssembly module. They are listed, never run,
// and may claim nothing of the package format (no network, no v1 schema, runtime,
// contributions or browser part). Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zar::plugincontract::legacy {

// The bounds of the two reads a folder costs; a longer file is refused, not cut.
inline constexpr int64_t kMaxCommandV0ManifestBytes = 1048576;
inline constexpr int64_t kMaxCommandV0ModuleBytes = 67108864;

// An accepted plugin. Texts are kept as written; Manifest holds the bytes of
// `manifest.toml`, WASM those of the module (empty until the scan reads it).
struct CommandV0Manifest {
  std::string ID;
  std::string Name;
  std::string Module;
  std::string SHA256;
  bool FS = false;
  bool Net = false;
  int64_t Timeout = 0;
  std::string Manifest;
  std::string WASM;
};

// A refused folder: ID is the folder's name, not the manifest's id.
struct CommandV0Issue {
  std::string ID;
  std::string Code;
  std::string Detail;
};

struct CommandV0Scan {
  std::vector<CommandV0Manifest> Manifests;  // folder-name order
  std::vector<CommandV0Issue> Issues;        // folder-name order
};

// Every sub-folder of `_zar/plugins` under root, each accepted or refused on its own.
// A missing `_zar/plugins` gives empty lists; the error is set only when it exists but
// cannot be listed.
Result<CommandV0Scan> ScanCommandV0(const std::string& root);

// The manifest's fields (WASM left empty). Refusals are "plugin.manifest_invalid".
Result<CommandV0Manifest> DecodeCommandV0Manifest(std::string_view bytes);

// True when the bytes claim any part of the package format; undecodable bytes claim
// nothing.
bool UsesV1Authority(std::string_view bytes);

}  // namespace zar::plugincontract::legacy
