// The data scopes of UI extensions: three small JSON documents per enabled extension
// (its working state, its settings and a disposable cache), each kept in a versioned
// envelope under the project root. A read returns the content digest of the stored file
// as the document's version, and a write must name the version it replaces, so two
// browser tabs never overwrite each other's changes unseen. Nothing else in the system
// interprets the documents.
//
// Thread-safe. Reads take no lock: files are only ever replaced by rename, so a read sees
// an old or a new document whole. Writes and cache clears hold the engine's main lock
// from the precondition read to the rename; the extension list is read before it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zar::base {
class Beneath;
}

namespace zar::app {

class Core;
class ProjectExtensions;

inline constexpr std::string_view kExtensionDataSchema = "zar.extension.data/v1";
inline constexpr int64_t kExtensionDataLimit = 1048576;   // state and settings
inline constexpr int64_t kExtensionCacheLimit = 4194304;  // the cache

// One scope's document as the engine and the HTTP API answer it.
struct ExtensionDataRecord {
  std::string Schema{kExtensionDataSchema};
  std::string Scope;
  int64_t SchemaVersion = 0;
  json::Raw Value{"null"};
  std::string Version;  // "sha256:<hex>" of the stored file; empty when nothing is stored

  static constexpr auto JsonFields() {
    using json::Field;
    using R = ExtensionDataRecord;
    return json::Fields(Field("schema", &R::Schema), Field("scope", &R::Scope),
                        Field("schemaVersion", &R::SchemaVersion), Field("value", &R::Value),
                        Field("version", &R::Version));
  }
};

// Where a scope lives: the folder relative to the project root and the stored file's limit.
struct ExtensionDataPlace {
  std::string Folder;
  int64_t Limit = 0;
};

// "sha256:" and the lower-case hexadecimal SHA-256 of bytes.
std::string extensionDataVersion(std::string_view bytes);
// The folder and limit of scope for the extension id; another scope fails wrapping
// ErrExtensionDataInvalid.
Result<ExtensionDataPlace> extensionDataDir(std::string_view id, std::string_view scope);
// The stored document of scope in folder (relative to the project root), read through
// handles confined beneath the root; a missing folder or file, or a cache of another
// layout version, reads as the default record of current_version.
Result<ExtensionDataRecord> readExtensionData(const base::Beneath& root, const std::string& folder,
                                              std::string_view scope, int64_t limit, int64_t current_version);

class ExtensionDataScopes {
 public:
  ExtensionDataScopes(Core& core, ProjectExtensions& extensions) : core_(core), extensions_(extensions) {}

  // `local` is whether the caller is on this machine: a remote caller never reaches the
  // extension of a development link (the list it acts on is the one it is shown).
  Result<ExtensionDataRecord> ExtensionDataRead(std::string_view id, std::string_view scope, bool local = true);
  // Replaces the scope's document when expected is the version stored now ("" when
  // nothing is); the result carries the value as given.
  Result<ExtensionDataRecord> ExtensionDataWrite(std::string_view id, std::string_view scope, int64_t schema_version,
                                                 std::string_view value, std::string_view expected,
                                                 bool local = true);
  // Removes the stored cache; a missing one is no failure.
  Status ExtensionDataClearCache(std::string_view id, bool local = true);

  // The extension's current data layout version: its manifest's state_schema, at least 1;
  // ErrExtensionDisabled unless the id names an enabled, valid extension.
  Result<int64_t> extensionDataSchema(std::string_view id, bool local = true);

 private:
  Core& core_;
  ProjectExtensions& extensions_;
};

}  // namespace zar::app
