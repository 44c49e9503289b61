// The WOPI host's file work beside the HTTP side: the names an editor asks for when it
// saves a new file next to the one it edits (UTF-7 target names, suggested names with
// " (n)" before the extension) and the save under a suggested name, which keeps the
// upload once in a temporary file and replays it for each candidate name. A room over
// the external-editing room.
//
// Thread-safe: it keeps no state; every call goes through the editing room.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "app/binary/binary_transactions.h"
#include "base/context.h"
#include "base/error.h"

namespace zar::app {

class ProjectEditing;

// Candidate names a suggested target tries at most.
inline constexpr int kWopiSuggestedCandidates = 1000;

// A target header's value decoded as WOPI writes names: printable ASCII taken as it is,
// "+...-" runs of unpadded base64 of big-endian UTF-16 ("+-" is "+"). The result is
// valid UTF-8 without NUL.
Result<std::string> decodeWOPIUTF7(std::string_view value);

// The index-th name tried for a suggested name beside base (the edited file's name):
// a suggestion that is only an extension takes base's stem, one without an extension
// takes base's extension; from index 1 on, " (index)" goes before the extension.
std::string suggestedCandidate(std::string_view name, std::string_view base, int index);

class WopiFiles {
 public:
  explicit WopiFiles(ProjectEditing& editing) : editing_(editing) {}

  // Creates a new file beside the session's file under the first free candidate of
  // suggested (beside base, the session file's name). The upload is read once (more
  // than limit bytes: "binary transaction exceeds its size limit") into a private
  // temporary file, removed on every way out. When all candidates exist the error is
  // "destination already exists".
  std::pair<BinarySaveResult, Status> CreateSuggestedEditingFile(const base::Context& ctx, std::string_view token,
                                                                 std::string_view suggested, std::string_view base,
                                                                 BinarySource* source, std::string_view principal,
                                                                 std::string_view service, bool canRead,
                                                                 bool canWrite, int64_t limit);

 private:
  ProjectEditing& editing_;
};

}  // namespace zar::app
