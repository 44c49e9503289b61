// The agent room: work packages, self-contained Markdown prompts that the operator
// carries to a language model of their choosing (the program calls no model). A
// package names one folder, lists its indexed files by their volume paths, asks a
// question and fixes the shape of the answer: one article ("naive") or a rename plan
// ("operations"). A pasted reply is previewed and applied; applying only touches the
// package's own files and new files inside its folder, each path in its own volume.
// Everything is rebuilt from the index on every call; only a saved prompt is stored.
//
// Thread-safe, with no lock of its own: reads, resolution, creates, moves and saves
// take the main lock inside the rooms they call; the renames of a plan are separate
// relocations, so other writes may run between them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace zar::app {

class BinaryTransactions;
class Core;
class FileIndex;
class ProjectMoves;
class ProjectReads;
class ProjectSaves;

// "naive" or "operations".
using WorkPackageRecipe = std::string;

struct WorkPackage {
  WorkPackageRecipe Recipe;
  std::string Folder;
  std::string Question;
  std::string Prompt;
  std::string PromptDigest;  // SHA-256 of Prompt, lower-case hex
  std::vector<std::string> Files;  // volume paths, sorted, never empty
  std::string ReturnContract;
  std::string ArticleSchema;
  std::string OperationsShape;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using W = WorkPackage;
    return json::Fields(Field("recipe", &W::Recipe), Field("folder", &W::Folder),
                        Field("question", &W::Question, OmitEmpty), Field("prompt", &W::Prompt),
                        Field("promptDigest", &W::PromptDigest), Field("files", &W::Files),
                        Field("returnContract", &W::ReturnContract),
                        Field("articleSchema", &W::ArticleSchema, OmitEmpty),
                        Field("operationsShape", &W::OperationsShape, OmitEmpty));
  }
};

struct SavedWorkPackage {
  std::string Path;
  int64_t Size = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &SavedWorkPackage::Path), json::Field("size", &SavedWorkPackage::Size));
  }
};

struct WorkPackageRename {
  std::string From;  // volume paths
  std::string To;

  bool operator==(const WorkPackageRename&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("from", &WorkPackageRename::From), json::Field("to", &WorkPackageRename::To));
  }
};

struct WorkPackagePreview {
  WorkPackageRecipe Recipe;
  std::string Summary;
  std::string ArticleDest;
  std::string ArticleTitle;
  std::vector<WorkPackageRename> Renames;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using P = WorkPackagePreview;
    return json::Fields(Field("recipe", &P::Recipe), Field("summary", &P::Summary),
                        Field("articleDest", &P::ArticleDest, OmitEmpty),
                        Field("articleTitle", &P::ArticleTitle, OmitEmpty), Field("renames", &P::Renames, OmitEmpty));
  }
};

struct WorkPackageApplyResult {
  WorkPackageRecipe Recipe;
  std::string Path;  // the written article
  std::vector<WorkPackageRename> Renames;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using A = WorkPackageApplyResult;
    return json::Fields(Field("recipe", &A::Recipe), Field("path", &A::Path, OmitEmpty),
                        Field("renames", &A::Renames, OmitEmpty));
  }
};

// The four texts that fix a recipe's answer; all empty for an unknown recipe.
struct WorkPackageContract {
  std::string ReturnLine;
  std::string ArticleSchema;
  std::string OperationsShape;
  std::string Instructions;
};

// Why a preview refused a reply: the pasted text, its recipe or its destination, all
// the operator's to correct, told apart from failures of the project. The message is
// the refusal's own text.
struct WorkPackageRefusal {
  std::string Text;
  std::string Message() const { return Text; }
};

// The folder that saved prompts go to.
inline constexpr std::string_view kWorkPackagesFolder = "@home/Work packages";

class WorkPackages {
 public:
  WorkPackages(Core& core, FileIndex& index, ProjectReads& reads, ProjectMoves& moves, BinaryTransactions& binary,
               ProjectSaves& saves)
      : core_(core), index_(index), reads_(reads), moves_(moves), binary_(binary), saves_(saves) {}

  // The package of folder for recipe; an empty question takes the recipe's default.
  Result<WorkPackage> AssembleWorkPackage(const base::Context& ctx, std::string_view folder, std::string_view recipe,
                                          std::string_view question);
  // Saves the prompt under "Work packages" when digest is still the package's digest.
  Result<SavedWorkPackage> SaveWorkPackage(const base::Context& ctx, std::string_view folder,
                                           std::string_view recipe, std::string_view question,
                                           std::string_view digest);
  // Validates a pasted reply and sums it up; writes nothing. What the reply, recipe or
  // destination gets wrong carries a WorkPackageRefusal.
  Result<WorkPackagePreview> PreviewWorkPackagePaste(const base::Context& ctx, std::string_view folder,
                                                     std::string_view recipe, std::string_view dest,
                                                     std::string_view reply);
  // Previews the reply again, then writes the article or performs the renames in order
  // (no rollback: renames done before a failure stay done).
  Result<WorkPackageApplyResult> ApplyWorkPackagePaste(const base::Context& ctx, std::string_view folder,
                                                       std::string_view recipe, std::string_view dest,
                                                       std::string_view reply);

 private:
  // The package's files and its folder: all that an apply may touch.
  struct allowedPaths {
    std::set<std::string> files;  // volume paths
    std::string folder;           // normalised, volume-relative
  };
  Result<allowedPaths> workPackageAllowedPaths(const base::Context& ctx, std::string_view folder);
  Result<WorkPackagePreview> previewArticlePaste(const base::Context& ctx, std::string_view folder,
                                                 std::string_view dest, std::string_view reply);
  Result<WorkPackagePreview> previewOperationsPaste(const base::Context& ctx, std::string_view folder,
                                                    std::string_view reply);
  // Writes bytes as the content of the article at dest, creating it first when absent.
  Result<std::string> writeArticleAt(const base::Context& ctx, std::string_view dest, std::string_view bytes);
  // True when path is the index's record of a file (the implicit first scan may run).
  bool knownFile(const base::Context& ctx, std::string_view path);

  Core& core_;
  FileIndex& index_;
  ProjectReads& reads_;
  ProjectMoves& moves_;
  BinaryTransactions& binary_;
  ProjectSaves& saves_;
};

WorkPackageContract workPackageReturnContract(std::string_view recipe);
// The prompt text of pkg for the project called name.
std::string renderWorkPackagePrompt(std::string_view name, const WorkPackage& pkg);
// The JSON of a pasted reply: the text itself, or what lies inside its closing fence.
Result<std::string> stripWorkPackagePaste(std::string_view reply);
// "work-package-<UTC time>-<hex>.md" for the instant and 12 lower-case hex digits.
std::string workPackageFileName(int64_t unix_nano, std::string_view hex12);

}  // namespace zar::app
