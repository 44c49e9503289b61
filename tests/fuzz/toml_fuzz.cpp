// libFuzzer target: config.toml bytes through the configuration loader (the TOML
// reader, the decoding of every table and the checks after it). A file that loads
// loads again the same way.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "config/config.h"
#include "config/writer.h"
#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = zar::fuzz::EmptyFolder("zar-fuzz-toml-");
  const std::string path = zar::config::ConfigPath(root);
  static const bool made = zar::base::MkdirAll(zar::base::Dir(path), 0755).has_value();
  if (!made) std::abort();
  if (!zar::base::WriteFileAtomic(path, std::string(reinterpret_cast<const char*>(data), size), 0644)) std::abort();
  auto first = zar::config::Load(root);
  auto second = zar::config::Load(root);
  if (first.has_value() != second.has_value()) zar::fuzz::Broken("a file loads once but not twice", path);
  return 0;
}
