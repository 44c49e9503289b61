// Keeping an export that is already what compiling its tree would write, so a compile
// with nothing changed writes only a new stamp. When a tree's export is published whole,
// its record (under .zevarizov/cache/site-current) notes the build of this program, the
// caller's standing (what decides its callbacks' answers besides the project's files),
// the stamp's digest, and the file-system facts (type, mode, device, inode, size and
// times) of every entry of the project outside exports and ignored folders, of every
// entry of the export, and of each input the project's entries leave out (checked by its
// digest when its facts changed). Facts are recorded only when every change time lies
// before the compile began; any later change of an entry gives it a later change time,
// so equal facts mean nothing changed. Only local file systems count (a network file
// system stamps changes by its server's clock); a clock set back is the exception every
// build tool shares.
// Free functions; thread-safe. The engine runs one compile per project at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "site/out.h"
#include "site/records.h"

namespace zar::site {

// An input of an export the project's entries leave out, with its facts.
struct currentInput {
  std::string Path;   // as the stamp lists it
  std::string Facts;  // "" when absent
  bool Settled = false;  // unchanged since the compile began when its facts were taken

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("path", &currentInput::Path), Field("facts", &currentInput::Facts),
                        Field("settled", &currentInput::Settled));
  }
};

// What keeps an export current: everything its tree's compile depended on, as it was
// when the export was published.
struct currentRecord {
  int64_t Version = 0;
  std::string Build;     // this program's build
  std::string Tree;
  std::string Out;
  std::string Standing;  // the engine's, CompileOpts::Standing
  std::string Stamp;     // SHA-256 of the stamp file
  std::string Project;   // digest of the project's entries
  std::string Export;    // digest of the export's entries but the stamp
  std::vector<currentInput> Inputs;

  static constexpr auto JsonFields() {
    using json::Field;
    using R = currentRecord;
    return json::Fields(Field("version", &R::Version), Field("build", &R::Build), Field("tree", &R::Tree),
                        Field("out", &R::Out), Field("standing", &R::Standing), Field("stamp", &R::Stamp),
                        Field("project", &R::Project), Field("export", &R::Export), Field("inputs", &R::Inputs));
  }
};

// The present, by the clock afterTick compares with.
int64_t tickFrom();
// Sleeps until the clock the file system stamps changes with (base::FsClockNow) has
// passed from (one tick of it at most) and answers it: every change made before from
// has an earlier change time than any change made after the answer. 0 when the clock
// stands still.
int64_t afterTick(int64_t from);

// The record of a tree's compile before its input check, its facts taken now: none when
// something changed since the compile began (since, base::FsClockNow then), when an input lies
// on another volume, when this program has no build id, or when the project cannot be
// walked. The standing files are held like inputs the stamp does not list: their facts
// must stay. Export and Stamp stay for recordCurrent.
std::optional<currentRecord> compileFacts(std::string_view root, std::string_view tree, std::string_view out,
                                          std::string standing, const std::vector<std::string>& standing_files,
                                          const std::vector<Input>& inputs, int64_t since);
// Writes the record of the published export at out, its entries' facts taken once the
// clock has moved past every change made so far; nothing when an entry changed since.
Status recordCurrent(std::string_view root, currentRecord record, std::string_view stamp_text);
// Removes the record of out, before anything else is published there.
void forgetCurrent(std::string_view root, std::string_view out);

// An export found current: its stamp and its record with the inputs' facts as now.
struct currentExport {
  Stamp stamp;
  currentRecord record;
};
// The export at out when its record still holds for tree and standing; inputs whose
// facts changed are digested (through resolve) against the stamp. since: base::FsClockNow at
// the start of this compile.
std::optional<currentExport> findCurrent(std::string_view root, std::string_view tree, std::string_view out,
                                         std::string_view standing, const PathResolver& resolve, int64_t since);
// Gives a current export the stamp of this compile (written at now) and records it.
Status keepCurrent(std::string_view root, currentExport& kept, base::Time now);

}  // namespace zar::site
