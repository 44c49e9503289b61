// Reference-target checks: the environment of volume roots against which a stored
// reference target is tested, and the broken-article-reference record. An environment
// is built per query and never changed afterwards, so it is safe to share read-only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "files/index/paths.h"

namespace zar::files {

class Store;

// Check states of CheckRefTarget.
inline constexpr const char* kRefMissingFile = "missing_file";
inline constexpr const char* kRefUnknownVolume = "unknown_volume";
inline constexpr const char* kRefVolumeOffline = "volume_offline";

// The volumes whose reference targets can be checked.
struct RefCheckEnv {
  std::vector<VolumeRoot> Roots;

  // The target in stored form (the index row's path when the index knows it) and its
  // state: "" when indexed or present on disk, else one of the kRef* states.
  std::pair<std::string, std::string> CheckRefTarget(const Store* store, std::string_view target) const;
};

// True when the folder can be opened and listed.
bool volumeRootReadable(const std::string& path);

// One broken article reference.
struct BrokenArticleRef {
  std::string Article;  // the article's volume path
  std::string Block;
  std::string Target;  // persisted form
  std::string Reason;

  bool operator==(const BrokenArticleRef&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("article", &BrokenArticleRef::Article), Field("block", &BrokenArticleRef::Block),
                        Field("target", &BrokenArticleRef::Target),
                        Field("reason", &BrokenArticleRef::Reason, json::OmitEmpty));
  }
};

}  // namespace zar::files
