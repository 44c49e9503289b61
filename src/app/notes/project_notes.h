// The notes room: `.note` documents edited through the project's CRDT engine instead of
// by rewriting the file. A note is opened as a document (from its sidecar, or made from
// the file), its body changed by splices and its title by assignment, and a commit writes
// the document's JSON back through the content save and refreshes the sidecar. Three
// replicas of a note merge through scratch documents of the same engine.
//
// Document ids inside the engine are namespaced: a note's is "note/" + its key, a
// merge's scratch documents "merge/<random>/anc|left|right", so no folder name can make
// a note share an id with other documents, and two merges never share scratch ones.
// Sidecar keys are the note keys themselves.
//
// Thread-safe: the room keeps no state; each engine request is serialised by the CRDT
// engine's own lock, but a sequence (open, splice, export) is not, so concurrent calls
// for one note interleave request by request. Sidecar files are written outside any
// lock, each replaced whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/save/project_saves.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace zar::crdt {
class Engine;
}

namespace zar::app {

class Core;

// What open, splice and title answer.
struct NoteCRDT {
  std::string Path;   // open: the note's key; splice and title: the normalised path given
  std::string Title;  // trimmed
  std::string Body;
  json::Raw JSON;     // the document's whole export
  bool Imported = false;  // this open re-imported a file changed outside the CRDT path
  bool Created = false;   // this open made the document from the file

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(Field("path", &NoteCRDT::Path), Field("title", &NoteCRDT::Title),
                        Field("body", &NoteCRDT::Body), Field("json", &NoteCRDT::JSON, OmitEmpty),
                        Field("imported", &NoteCRDT::Imported, OmitEmpty),
                        Field("created", &NoteCRDT::Created, OmitEmpty));
  }
};

// Where a note lies and what it is called inside the CRDT engine and its sidecars.
struct NotePath {
  std::string key;      // document key and sidecar key
  std::string abs;      // the note file
  std::string display;  // what open answers as its path
};

// The document id of a note key inside the engine.
std::string noteDocID(std::string_view key);

class ProjectNotes {
 public:
  ProjectNotes(Core& core, ProjectSaves& saves) : core_(core), saves_(saves) {}

  Result<NoteCRDT> OpenNoteCRDT(const base::Context& ctx, std::string_view path);
  // index and del are passed to the engine unchecked (it refuses what is out of range).
  Result<NoteCRDT> SpliceNoteBody(const base::Context& ctx, std::string_view path, int64_t index, int64_t del,
                                  std::string_view insert);
  Result<NoteCRDT> PutNoteTitle(const base::Context& ctx, std::string_view path, std::string_view title);
  // Saves the document's JSON to the note under pre; once the file is saved the answer
  // is the saved record, and a later failure to refresh the sidecar is only logged (the
  // old stamp then makes the next open import the file).
  Result<SaveResult> CommitNoteCRDT(const base::Context& ctx, std::string_view path, Precondition pre);
  // The three-way merge of note objects; the merged note's JSON as the engine exports it.
  Result<std::string> MergeNoteReplicas(const base::Context& ctx, std::string_view ancestor, std::string_view left,
                                        std::string_view right);
  // Writes the held document of path to its sidecar, stamped with the note file as it is
  // now: a process that ends after a splice keeps it for the next open.
  Status KeepNoteCRDT(const base::Context& ctx, std::string_view path);

  // ---- Package interface ----
  Result<NotePath> resolveNotePath(std::string_view path);
  // Opens the note unless its document is held.
  Status ensureNoteOpen(const base::Context& ctx, std::string_view path);
  // The JSON a live session holds for the note, when one does.
  Result<std::optional<std::string>> exportNoteJSONForCommit(const base::Context& ctx, std::string_view path);
  // The project's CRDT engine.
  std::shared_ptr<crdt::Engine> crdt();

 private:
  Core& core_;
  ProjectSaves& saves_;
};

// The view of the document named by view.Path, with view's path and flags.
Result<NoteCRDT> finishNote(const base::Context& ctx, crdt::Engine& eng, NoteCRDT view);
// Saves the key's document into its sidecar with the note file's stamp.
Status persistSidecar(const base::Context& ctx, crdt::Engine& eng, std::string_view root, std::string_view key,
                      int64_t size, base::Time modified);
// The note file's bytes: keys sorted by byte order at every level, two spaces of
// indentation, "<", ">" and "&" escaped, a final line feed; numbers keep their text.
Result<std::string> prettyNoteJSON(std::string_view json);

}  // namespace zar::app
