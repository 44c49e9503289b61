// The references room: bulk field edits over the documents of one type (rename one
// value everywhere, add a value to chosen documents), written back through the
// engine's content save so each changed document keeps its previous version; the
// references questions (which documents, links or any reference point at a path, which
// references are broken); and reference repair, which rewrites exactly the named
// references inside one referring file when it is still the version the caller saw.
//
// Thread-safe. Bulk edits take the main lock only to open stores and for each single
// save; queries hold it only while they take the stores and the reference-check
// environment; a link repair runs under it, a document repair releases it before it
// reads the snapshot. Events are published with the lock released.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/binary/binary_transactions.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "files/refs/backlinks.h"
#include "files/index/refcheck.h"

namespace zar::doctypes {
class Type;
}

namespace zar::app {

class Core;
class FileIndex;
class ProjectTypes;
class ProjectSaves;
class ProjectLinks;

// The result of a rewrite.
struct FieldRewrite {
  std::string Type;
  std::string Key;
  std::string From;
  std::string To;
  int64_t Rewritten = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    using R = FieldRewrite;
    return json::Fields(Field("type", &R::Type), Field("key", &R::Key), Field("from", &R::From),
                        Field("to", &R::To, json::OmitEmpty), Field("rewritten", &R::Rewritten));
  }
};

// The result of an apply.
struct FieldApply {
  std::string Type;
  std::string Key;
  std::string Value;
  std::vector<std::string> Paths;
  int64_t Applied = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    using A = FieldApply;
    return json::Fields(Field("type", &A::Type), Field("key", &A::Key), Field("value", &A::Value, json::OmitEmpty),
                        Field("paths", &A::Paths), Field("applied", &A::Applied));
  }
};

// One reference to rewrite in a repair.
struct RepairRefChange {
  std::string Location;
  std::string ExpectedTarget;
  std::string Target;

  static constexpr auto JsonFields() {
    using json::Field;
    using C = RepairRefChange;
    return json::Fields(Field("location", &C::Location), Field("expectedTarget", &C::ExpectedTarget),
                        Field("target", &C::Target));
  }
};

// The most changes one repair takes, and the largest document it rewrites (4 MiB).
inline constexpr size_t kMaxRepairChanges = 100;
inline constexpr int64_t kMaxRepairBytes = 4194304;

class ProjectRefs {
 public:
  ProjectRefs(Core& core, FileIndex& index, ProjectTypes& types, ProjectSaves& saves, BinaryTransactions& binary,
              ProjectLinks& links)
      : core_(core), index_(index), types_(types), saves_(saves), binary_(binary), links_(links) {}

  // Renames from to to (an empty to removes it) in the rewritable list field of every
  // document of the type that holds it. A failure part-way comes with the count of the
  // documents saved before it, whose index event is published all the same.
  std::pair<FieldRewrite, Status> RewriteTypeField(const base::Context& ctx, std::string_view type_id,
                                                   std::string_view key, std::string_view from, std::string_view to);
  // Adds value to (an empty value clears) the rewritable list field of the documents at
  // paths (relative to the project folder). Failures as for RewriteTypeField.
  std::pair<FieldApply, Status> ApplyTypeField(const base::Context& ctx, std::string_view type_id,
                                               std::string_view key, std::string_view value,
                                               const std::vector<std::string>& paths);
  // The documents whose references name path (the type id is not used).
  Result<std::vector<files::ArticleBacklink>> TypeRefs(const base::Context& ctx, std::string_view type_id,
                                                       std::string_view path);
  // The broken references of the documents of a type.
  Result<std::vector<files::BrokenArticleRef>> BrokenTypeRefs(const base::Context& ctx, std::string_view type_id);

  // What refers to path, from every volume index, sorted by path, via, location.
  Result<std::vector<files::InboundRef>> InboundRefs(const base::Context& ctx, std::string_view path);
  // The references whose state is not "ok", of files at or below scope ("" for all).
  Result<std::vector<files::InboundRef>> BrokenRefs(const base::Context& ctx, std::string_view scope);
  // The link files of the home index whose recorded target is path.
  Result<std::vector<files::LinkBacklink>> LinksReferencing(const base::Context& ctx, std::string_view path);

  // The version a repair of the file at path must present.
  Result<std::string> ReferenceVersion(const base::Context& ctx, std::string_view path);
  // RepairRefs with one change.
  std::pair<BinarySaveResult, Status> RepairRef(const base::Context& ctx, std::string_view source,
                                                std::string_view location, std::string_view expected_target,
                                                std::string_view target, std::string_view version);
  // Points up to 100 references of one file at new targets in one write.
  std::pair<BinarySaveResult, Status> RepairRefs(const base::Context& ctx, std::string_view source,
                                                 std::string_view version,
                                                 const std::vector<RepairRefChange>& changes);

 private:
  // Saves content at a home path under the main lock; appends the saved path to saved.
  Status saveDoc(const base::Context& ctx, const std::string& rel, const std::string& content, IndexEvent& last,
                 std::vector<std::string>& saved);
  // Publishes one event for every document a bulk edit saved (none saved: nothing).
  void publishSaved(IndexEvent last, const std::vector<std::string>& saved);
  // Every index store with the environment, taken under the main lock.
  Result<std::pair<std::vector<std::shared_ptr<files::Store>>, files::RefCheckEnv>> storesAndEnv();

  Core& core_;
  // Not used while constructing: these rooms may be built after this one.
  FileIndex& index_;
  ProjectTypes& types_;
  ProjectSaves& saves_;
  BinaryTransactions& binary_;
  ProjectLinks& links_;
};

// err as a bulk edit that stopped part-way reports it: with the number of documents it
// had already saved, which stay saved, so whoever only shows the error still tells what
// was written. err itself when nothing was saved; err's identity is kept.
Error BulkEditFailure(const Error& err, int64_t saved);

// ---- Repair helpers, without state ----
// The JSON pointer naming the string member that holds the reference at location.
Result<std::string> repairPointer(std::string_view bytes, std::string_view ext, std::string_view location);
// Whether pointer names a file-path field of the type t (null: never).
bool typedRefPointerAllowed(const doctypes::Type* t, std::string_view location, std::string_view pointer);
// bytes with the string at pointer set to target when it still holds expected.
Result<std::string> replaceReferenceField(std::string_view bytes, std::string_view pointer,
                                          std::string_view expected, std::string_view target,
                                          std::string_view root, std::string_view rel, std::string_view volume,
                                          std::string_view ext);
// Both paths have a stored form and the forms are equal.
bool sameRefTarget(std::string_view a, std::string_view b);
// text is prefix followed by a non-negative decimal integer, which n receives.
bool referenceIndex(std::string_view text, std::string_view prefix, size_t& n);

}  // namespace zar::app
