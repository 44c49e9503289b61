// What a room that only reads the installed releases asks of the plugin host: its lock,
// its copy of registry.json brought up to the file, and a release's stored archive. The
// host implements it; a room that takes this instead of the host can change nothing else.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "plugins/host/registry.h"

namespace zar::plugins {

// "plugin.not_found" "plugins not loaded": the answer of every host operation where the
// engine has no host.
Error PluginsNotLoaded();

class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  // The host lock; every ...Locked call expects it held.
  virtual base::Mutex& Mutex() const = 0;
  // Reads registry.json anew into the host's copy; on failure the copy stays.
  virtual zar::Status ReloadRegistryLocked() REQUIRES(Mutex()) = 0;
  // The host's copy of registry.json.
  virtual const RegistryFile& RegistryLocked() const REQUIRES(Mutex()) = 0;
  // The stored archive of the release of content_digest in entry (no lock taken; an
  // entry of the host's registry needs the lock held by the caller).
  virtual Result<std::string> archivePathFor(std::string_view content_digest, const RegistryPlugin& entry) const = 0;
};

}  // namespace zar::plugins
