// The llms room: a short Markdown guide to the open project for language-model agents
// (its name, an excerpt of its about text, how to search and read files over the HTTP
// API, the document types and an index of the indexed files, typed documents first),
// in a normal and a full size. Nothing is stored: the text is built anew on every call.
//
// Thread-safe and lock-free of its own: collecting the records takes the main lock
// briefly inside the index room, the type list is read under the catalogue's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "doctypes/registry.h"
#include "files/index/record.h"

namespace zar::app {

class Core;
class FileIndex;
class ProjectTypes;

// The limits of the two sizes.
inline constexpr size_t kLlmsBlurbChars = 800;
inline constexpr size_t kLlmsFullBlurbChars = 4000;
inline constexpr int kLlmsFiles = 48;
inline constexpr int kLlmsFullFiles = 400;

class ProjectLlms {
 public:
  ProjectLlms(Core& core, FileIndex& index, ProjectTypes& types) : core_(core), index_(index), types_(types) {}

  // The guide as Markdown bytes; full gives the longer about excerpt and file index.
  Result<std::string> LlmsTxt(const base::Context& ctx, bool full);

 private:
  Core& core_;
  FileIndex& index_;
  ProjectTypes& types_;
};

// The excerpt of the about text: whole up to the size's limit in code points, else cut
// (at the last line feed when it lies past half the limit in bytes) and ended by "…".
std::string llmsBlurb(std::string_view about, bool full);

// The paths to print (typed documents first, each group in byte order) and how many
// were left out; a limit of 0 or less means no limit.
std::pair<std::vector<std::string>, int64_t> llmsFileIndex(const std::vector<files::Record>& records,
                                                           const std::vector<doctypes::TypeInfo>& types,
                                                           int limit);

}  // namespace zar::app
