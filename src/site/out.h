// Where a site tree's export goes and how it is replaced: output folder rules, the stage
// folder a compile writes into beside the output folder, the swap that publishes it,
// the settling of a swap a crash interrupted, and the compile stamp ".zar-compile.json"
// that marks a folder as an export. No locking here: the engine runs one compile per
// project at a time, and stage and backup names are unique per creation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "files/docs/sitetree.h"

namespace zar::site {

// One page written into an export.
struct Page {
  std::string ID;
  std::string Path;  // project-relative slash path of the HTML file
  std::string Tree;
  std::string Kind;  // "page", "item", "listing", "facet"

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &Page::ID), Field("path", &Page::Path), Field("tree", &Page::Tree),
                        Field("kind", &Page::Kind, json::OmitEmpty));
  }
};

// One file a compile read.
struct Input {
  std::string Path;
  std::string Digest;  // 64 lower-case hex digits; empty when the input did not exist

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &Input::Path), json::Field("digest", &Input::Digest, json::OmitEmpty));
  }
};

// The content of ".zar-compile.json"; a compile returns the same record.
struct Stamp {
  base::Time WrittenAt;
  std::vector<std::string> Trees;
  std::string Out;
  std::vector<Page> Pages;
  int64_t Items = 0;
  std::vector<std::string> Facets;
  bool Bundle = false;
  std::vector<std::string> Warnings;
  std::vector<Input> Inputs;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::NullIfEmpty;
    using json::OmitEmpty;
    return json::Fields(Field("writtenAt", &Stamp::WrittenAt), Field("trees", &Stamp::Trees, NullIfEmpty),
                        Field("out", &Stamp::Out, OmitEmpty), Field("pages", &Stamp::Pages, NullIfEmpty),
                        Field("items", &Stamp::Items, OmitEmpty), Field("facets", &Stamp::Facets, OmitEmpty),
                        Field("bundle", &Stamp::Bundle, OmitEmpty), Field("warnings", &Stamp::Warnings, OmitEmpty),
                        Field("inputs", &Stamp::Inputs, OmitEmpty));
  }
};

// The tree's own folder joined with its file name without extension ("_site" when
// nothing is left): blog/main.sitetree gives blog/main.
std::string DefaultOut(std::string_view tree_path);
// The project-relative output folder of a tree: override, else the tree's Out, else
// DefaultOut; refused when it is the root, climbs out, lies in .zevarizov or would
// contain the tree file.
Result<std::string> ResolveOut(std::string_view root, std::string_view tree_path, std::string_view override_out,
                               const files::SiteTree& tree);
// The absolute path of the stamp of an output folder.
std::string StampPath(std::string_view root, std::string_view out);
// The stamp of an output folder; the stage marker reads as an empty Stamp.
Result<Stamp> ReadStamp(std::string_view root, std::string_view out);
// True when abs lies in an export, a stage or a backup (a folder holding a stamp, up to the root).
bool UnderExport(std::string_view root, std::string_view abs);

// A fresh stage: its project-relative slash path and the action that removes it.
struct outStage {
  std::string rel;
  std::function<void()> cleanup;
};
// Settles what an earlier compile of out left behind (settleOutSwap), checks that out
// is missing, empty or an export, and makes a stage beside it holding "assets" and the
// marker stamp.
Result<outStage> prepareOutStage(std::string_view root, std::string_view out);
// Removes the previous exports that publishing moved aside, each on a thread of its own,
// so what the caller does next (indexing the new pages) need not wait for the old
// files to go. wait() (and the destructor) returns once every removal has ended. Used
// from one thread.
class backupRemoval {
 public:
  backupRemoval() = default;
  backupRemoval(backupRemoval&&) = default;
  backupRemoval& operator=(backupRemoval&&) = default;
  ~backupRemoval() { wait(); }
  // Starts removing the folder at abs and everything in it, keeping its folders for the
  // next stages of the project at root (removeExportTree); failures are ignored.
  void add(std::string root, std::string abs);
  void wait();

 private:
  std::vector<std::jthread> removals_;  // joined by wait
};
// Moves the previous export aside, the stage into its place, and drops the previous
// export (through removal when given, else at once); a failed move puts the previous
// export back.
Status publishOut(std::string_view root, std::string_view out, std::string_view stage_rel,
                  backupRemoval* removal = nullptr);
// A new folder (0755) in parent named prefix plus random decimal digits; a taken name
// is never reused.
Result<std::string> makeUniqueDir(const std::string& parent, std::string_view prefix);
// Writes the three-byte marker stamp into the folder at abs.
Status markCompileOut(const std::string& abs);
// Writes stamp as the stamp of the folder at abs (indented, one final line feed, mode
// 0644); the text written.
Result<std::string> writeStamp(const std::string& abs, const Stamp& stamp);
// After a crash between the two renames of a swap: when out is missing, the newest
// backup (by its stamp) is renamed back; then every stage and backup folder of out is
// removed. A backup that cannot be put back fails and nothing is removed.
Status settleOutSwap(std::string_view root, std::string_view out);

}  // namespace zar::site
