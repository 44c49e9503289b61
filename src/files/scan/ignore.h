// The ignore rules of a scan: the `ignore` patterns of the [scan] settings tested
// against slash paths relative to a volume root. Purely textual (the disk is never
// consulted). Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zar::files {

// Whether some pattern of the list matches rel; the root ("") is never ignored.
bool Ignored(std::string_view rel, const std::vector<std::string>& patterns);

// Whether one pattern matches rel (exact, "dir/**", whole glob, last segment, "**/").
bool matchIgnore(std::string_view pattern, std::string_view rel);

// Whether an entry of that name is a hidden temporary of the system's own writers,
// which no scan or watch indexes whatever the settings say: an atomic write's
// ".<name>.<16 hex>.tmp" (content saves, conversions, raster and audio files, rewritten
// documents), a link write's ".zar-link-" and six letters or digits, a new interface
// file's ".<name>.new-<16 hex>", and a site compile's stage and backup folders (a name
// beginning with "." that holds ".zar-stage-" or ".zar-backup-"). Ordinary dot-files
// never have these shapes.
bool IsWriterTemporary(std::string_view name);

// One ignore list prepared for the many paths of a walk: Match answers as Ignored does
// with that list, but the patterns are trimmed and sorted into literal folders, literal
// names and globs once, not once per path.
class IgnoreRules {
 public:
  explicit IgnoreRules(const std::vector<std::string>& patterns);
  bool Match(std::string_view rel) const;

 private:
  enum class Kind : uint8_t {
    Below,    // "dir/**" with a literal dir (held in prefix)
    Literal,  // no wildcard: the whole path, or the last segment when it has no slash
    Glob,     // anything else, left to matchIgnore
  };
  struct Rule {
    std::string pattern;  // trimmed; in slash form without its leading slash, except for Glob
    std::string prefix;   // Below: the folder
    Kind kind = Kind::Glob;
    bool has_slash = false;
  };
  std::vector<Rule> rules_;
};

}  // namespace zar::files
