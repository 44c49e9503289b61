#include "app/agent/work_packages.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "app/binary/binary_transactions.h"
#include "app/core/core.h"
#include "app/core/fingerprint.h"
#include "app/errors.h"
#include "app/index/file_index.h"
#include "app/moves/project_moves.h"
#include "app/reads/project_reads.h"
#include "app/save/project_saves.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/index/paths.h"

namespace zar::app {

namespace {

constexpr std::string_view kArticleSchema = R"json({
  "title": "string (required)",
  "blocks": [
    {
      "type": "text",
      "text": "markdown"
    },
    {
      "type": "file",
      "path": "volume path (@volume/path) of an image or media file"
    }
  ]
}
File block paths MUST be volume paths (@volume/path) exactly as listed below.
Optional metadata keys may be omitted.)json";

constexpr std::string_view kOperationsShape = R"json({
  "operations": [
    {
      "op": "rename",
      "from": "@volume/path",
      "to": "@volume/path"
    }
  ]
}
Each from path MUST exist in the source list. to paths MUST stay inside the source folder, in the volume of their from path.
Only op \"rename\" is supported.)json";

constexpr std::string_view kNaiveInstructions =
    "- Use one file block per image in a sensible reading order.\n"
    "- Keep title short and descriptive.\n"
    "- Do not invent paths outside the source list unless the operator asked.";

constexpr std::string_view kOperationsInstructions =
    "- Propose renames that fix inconsistent naming while preserving extensions.\n"
    "- from and to paths are volume paths (@volume/path) as listed, not absolute paths.";

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

bool knownRecipe(std::string_view recipe) { return recipe == "naive" || recipe == "operations"; }

Error unknownRecipe(std::string_view recipe) { return Errorf("unknown work package recipe %q", recipe); }

// A folder the operator named that holds nothing to work on; told apart from a failing
// index so a preview can refuse it.
const Sentinel errNoIndexedFiles{"no indexed files under"};
const Sentinel errFolderRequired{"folder path required"};

// A refusal of what the operator sent, under its own text.
std::unexpected<Error> refuse(const Error& e) { return Fail(Error::Of(WorkPackageRefusal{e.Message()})); }
std::unexpected<Error> refuse(std::string text) { return Fail(Error::Of(WorkPackageRefusal{std::move(text)})); }

std::string defaultQuestion(std::string_view recipe) {
  if (recipe == "naive") return "Create an Article JSON 0.1 document that presents these files in reading order.";
  return "Propose a bulk rename plan for the files in this folder.";
}

// Leading and trailing slashes dropped, then the canonical slash form.
std::string normalFolder(std::string_view folder) {
  size_t b = folder.find_first_not_of('/');
  if (b == std::string_view::npos) return "";
  size_t e = folder.find_last_not_of('/');
  return files::MustSlash(folder.substr(b, e - b + 1));
}

std::string projectName(Core& core) {
  std::string name;
  {
    auto lk = core.lock();
    name = trimmed(core.cfgLocked().Project.Name);
  }
  return name.empty() ? "zar project" : name;
}

// True when rel lies strictly below folder (every new file of a package goes there).
bool belowFolder(std::string_view folder, std::string_view rel) {
  return rel.size() > folder.size() && files::InsideTree(folder, rel);
}

struct articlePaste {
  std::string title;
  std::optional<std::vector<json::Raw>> blocks;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("title", &articlePaste::title), json::Field("blocks", &articlePaste::blocks));
  }
};

struct blockType {
  std::string type;
  static constexpr auto JsonFields() { return json::Fields(json::Field("type", &blockType::type)); }
};

struct fileBlockPaste {
  std::string type;
  std::string file;
  std::string path;
  static constexpr auto JsonFields() {
    using F = fileBlockPaste;
    return json::Fields(json::Field("type", &F::type), json::Field("file", &F::file), json::Field("path", &F::path));
  }
};

struct operationRow {
  std::string op;
  std::string from;
  std::string to;
  static constexpr auto JsonFields() {
    using O = operationRow;
    return json::Fields(json::Field("op", &O::op), json::Field("from", &O::from), json::Field("to", &O::to));
  }
};

struct operationsPaste {
  std::vector<operationRow> operations;
  static constexpr auto JsonFields() { return json::Fields(json::Field("operations", &operationsPaste::operations)); }
};

}  // namespace

WorkPackageContract workPackageReturnContract(std::string_view recipe) {
  if (recipe == "naive") {
    return {"Return one Article JSON 0.1 document only (no markdown fence).", trimmed(kArticleSchema), "",
            trimmed(kNaiveInstructions)};
  }
  if (recipe == "operations") {
    return {"Return one JSON object with an operations array only (no markdown fence).", "", trimmed(kOperationsShape),
            trimmed(kOperationsInstructions)};
  }
  return {};
}

std::string renderWorkPackagePrompt(std::string_view name, const WorkPackage& pkg) {
  std::string out = fmt::format("# Work package \xE2\x80\x94 {}\n\n", name);
  out += fmt::format("## Source folder\n\n`{}`\n\n## Files\n\n", pkg.Folder);
  for (const auto& f : pkg.Files) out += fmt::format("- {}\n", f);
  out += fmt::format("\n## Question\n\n{}\n", pkg.Question);
  out += fmt::format("\n## Return contract\n\n{}\n", pkg.ReturnContract);
  if (!pkg.ArticleSchema.empty()) out += fmt::format("\n{}\n", pkg.ArticleSchema);
  if (!pkg.OperationsShape.empty()) out += fmt::format("\n{}\n", pkg.OperationsShape);
  const std::string instructions = workPackageReturnContract(pkg.Recipe).Instructions;
  if (!instructions.empty()) out += fmt::format("\n## Instructions\n\n{}\n", instructions);
  out +=
      "\n## Apply back in zar\n\n"
      "Paste the model response into Prepare for agent on the same page, review, then confirm apply.\n"
      "zar does not call a model; you are the courier.\n";
  return out;
}

Result<std::string> stripWorkPackagePaste(std::string_view reply) {
  std::string_view text = base::TrimUnicodeSpace(reply);
  if (text.empty()) return Fail("paste is empty");
  if (!base::HasPrefix(text, "```")) return std::string(text);
  std::vector<std::string> lines = base::Split(text, "\n");
  if (lines.size() < 2) return Fail("paste fence is incomplete");
  size_t last = 0;
  for (size_t i = lines.size(); i-- > 1;) {
    if (!base::TrimUnicodeSpace(lines[i]).empty()) {
      last = i;
      break;
    }
  }
  if (last < 1 || !base::HasPrefix(base::TrimUnicodeSpace(lines[last]), "```")) {
    return Fail("paste fence is not closed");
  }
  std::vector<std::string> inner(lines.begin() + 1, lines.begin() + static_cast<ptrdiff_t>(last));
  return trimmed(base::JoinStrings(inner, "\n"));
}

std::string workPackageFileName(int64_t unix_nano, std::string_view hex12) {
  int64_t sec = unix_nano / 1'000'000'000;
  int64_t nsec = unix_nano % 1'000'000'000;
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("work-package-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}Z-{}.md", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nsec, hex12);
}

Result<WorkPackage> WorkPackages::AssembleWorkPackage(const base::Context& ctx, std::string_view folder_in,
                                                      std::string_view recipe, std::string_view question) {
  ZAR_CHECK(ctx.Err());
  if (!knownRecipe(recipe)) return Fail(unknownRecipe(recipe));
  const std::string folder = normalFolder(folder_in);
  if (folder.empty()) return Fail(errFolderRequired);
  if (auto rp = core_.resolveIO(folder); !rp) return Fail(rp.error());

  auto all = ZAR_TRY(index_.allIndexedRecords(ctx));
  std::vector<std::string> listed;
  for (const auto& rec : all.first) {
    std::string rel = files::MustSlash(files::VolumeRelPath(rec));
    if (rel.empty() || !files::InsideTree(folder, rel)) continue;
    // Listed by the full volume path, so that a reply names each file in its own volume.
    listed.push_back(files::FormatZarPath(rec.Volume.empty() ? "home" : rec.Volume, rel));
  }
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  if (listed.empty()) return Fail(Errorf("%w %s", errNoIndexedFiles, folder));

  WorkPackage pkg;
  pkg.Recipe = std::string(recipe);
  pkg.Folder = folder;
  pkg.Question = trimmed(question);
  if (pkg.Question.empty()) pkg.Question = defaultQuestion(recipe);
  pkg.Files = std::move(listed);
  WorkPackageContract c = workPackageReturnContract(recipe);
  pkg.ReturnContract = c.ReturnLine;
  pkg.ArticleSchema = c.ArticleSchema;
  pkg.OperationsShape = c.OperationsShape;
  pkg.Prompt = renderWorkPackagePrompt(projectName(core_), pkg);
  pkg.PromptDigest = base::Sha256Hex(pkg.Prompt);
  return pkg;
}

Result<SavedWorkPackage> WorkPackages::SaveWorkPackage(const base::Context& ctx, std::string_view folder,
                                                       std::string_view recipe, std::string_view question,
                                                       std::string_view digest) {
  WorkPackage pkg = ZAR_TRY(AssembleWorkPackage(ctx, folder, recipe, question));
  if (digest.empty() || digest != pkg.PromptDigest) {
    return Fail(Errorf("%w: work package changed; prepare it again", ErrFileChanged));
  }
  if (auto made = moves_.Mkdir(ctx, "@home", "Work packages"); !made && !made.error().Is(ErrDestinationExists)) {
    return Fail(made.error());
  }
  std::string random = ZAR_TRY(base::RandomBytes(6));
  const std::string name = workPackageFileName(base::Time::Now().UnixNano(), base::HexEncode(random));
  BinaryBytesSource source(pkg.Prompt);
  auto [saved, st] = binary_.CreateBinary(ctx, kWorkPackagesFolder, name, &source, 0);
  if (!st) return Fail(st.error());
  return SavedWorkPackage{saved.Path, saved.Size};
}

Result<WorkPackagePreview> WorkPackages::PreviewWorkPackagePaste(const base::Context& ctx, std::string_view folder,
                                                                 std::string_view recipe, std::string_view dest,
                                                                 std::string_view reply) {
  if (recipe == "naive") return previewArticlePaste(ctx, folder, dest, reply);
  if (recipe == "operations") return previewOperationsPaste(ctx, folder, reply);
  return refuse(unknownRecipe(recipe));
}

Result<WorkPackageApplyResult> WorkPackages::ApplyWorkPackagePaste(const base::Context& ctx, std::string_view folder,
                                                                   std::string_view recipe, std::string_view dest,
                                                                   std::string_view reply) {
  WorkPackagePreview preview = ZAR_TRY(PreviewWorkPackagePaste(ctx, folder, recipe, dest, reply));
  WorkPackageApplyResult out;
  out.Recipe = preview.Recipe;
  if (preview.Recipe == "naive") {
    std::string bytes = ZAR_TRY(stripWorkPackagePaste(reply));
    out.Path = ZAR_TRY(writeArticleAt(ctx, preview.ArticleDest, bytes));
    return out;
  }
  for (const auto& r : preview.Renames) {
    auto moved = moves_.relocatePath(ctx, r.From, r.To, "move");
    if (!moved) return Fail(Errorf("rename %s: %w", r.From, moved.error()));
  }
  out.Renames = std::move(preview.Renames);
  return out;
}

Result<WorkPackages::allowedPaths> WorkPackages::workPackageAllowedPaths(const base::Context& ctx,
                                                                         std::string_view folder) {
  // The folder is part of what the operator sent: one that does not resolve or holds
  // no indexed file is refused like a bad reply; a failing index stays a failure.
  if (const std::string f = normalFolder(folder); !f.empty()) {
    if (auto rp = core_.resolveIO(f); !rp) return refuse(rp.error());
  }
  auto pkg = AssembleWorkPackage(ctx, folder, "naive", "");
  if (!pkg) {
    if (pkg.error().Is(errNoIndexedFiles) || pkg.error().Is(errFolderRequired)) return refuse(pkg.error());
    return Fail(pkg.error());
  }
  allowedPaths out;
  out.files.insert(pkg->Files.begin(), pkg->Files.end());
  out.folder = pkg->Folder;
  return out;
}

bool WorkPackages::knownFile(const base::Context& ctx, std::string_view path) {
  return reads_.File(ctx, path).has_value();
}

Result<WorkPackagePreview> WorkPackages::previewArticlePaste(const base::Context& ctx, std::string_view folder,
                                                             std::string_view dest_in, std::string_view reply) {
  auto stripped = stripWorkPackagePaste(reply);
  if (!stripped) return refuse(stripped.error());
  const std::string& text = *stripped;
  articlePaste paste;
  if (auto st = json::Decode(text, paste); !st) return refuse(Errorf("invalid article JSON: %w", st.error()));
  if (base::TrimUnicodeSpace(paste.title).empty()) return refuse("article title is required");
  if (!paste.blocks) return refuse("article blocks are required");

  std::string dest = normalFolder(dest_in);
  if (dest.empty()) {
    std::string f = normalFolder(base::TrimUnicodeSpace(folder));
    dest = f.empty() ? "untitled.article" : f + "/untitled.article";
  }
  if (!base::HasSuffix(base::ToLowerAscii(dest), ".article")) return refuse("destination must be a .article path");

  allowedPaths allowed = ZAR_TRY(workPackageAllowedPaths(ctx, folder));
  for (size_t i = 0; i < paste.blocks->size(); ++i) {
    const std::string& raw = (*paste.blocks)[i].Text();
    blockType kind;
    if (auto st = json::Decode(raw, kind); !st)
      return refuse(Errorf("block %d: %w", static_cast<int64_t>(i), st.error()));
    if (kind.type != "file") continue;
    fileBlockPaste fb;
    if (auto st = json::Decode(raw, fb); !st) {
      return refuse(Errorf("block %d: %w", static_cast<int64_t>(i), st.error()));
    }
    std::string ref = trimmed(fb.file);
    if (ref.empty()) ref = trimmed(fb.path);
    if (ref.empty()) return refuse(Errorf("block %d: file block needs file or path", static_cast<int64_t>(i)));
    ref = files::MustSlash(ref);
    auto rp = core_.resolveIO(ref);
    bool ok = (rp && allowed.files.contains(rp->canonical)) || knownFile(ctx, ref);
    if (!ok) return refuse(Errorf("block %d: unknown file %q", static_cast<int64_t>(i), ref));
  }

  // A reply may replace one of the package's own files or add a new file inside its
  // folder, never overwrite some other file of the project.
  auto resolved = core_.resolveIO(dest);
  if (!resolved) return refuse(resolved.error());
  const resolvedPath& target = *resolved;
  if (!allowed.files.contains(target.canonical)) {
    if (!belowFolder(allowed.folder, target.rel)) {
      return refuse(Errorf("destination %q is outside the package folder %s", dest, allowed.folder));
    }
    if (!target.abs.empty() && base::Lstat(target.abs)) {
      return refuse(Errorf("destination %q already exists and is not one of the package's files", dest));
    }
  }

  WorkPackagePreview out;
  out.Recipe = "naive";
  out.Summary = fmt::format("Write article {} ({} blocks) to {}", base::Quote(paste.title), paste.blocks->size(), dest);
  out.ArticleDest = dest;
  out.ArticleTitle = paste.title;
  return out;
}

Result<WorkPackagePreview> WorkPackages::previewOperationsPaste(const base::Context& ctx, std::string_view folder,
                                                                std::string_view reply) {
  auto stripped = stripWorkPackagePaste(reply);
  if (!stripped) return refuse(stripped.error());
  const std::string& text = *stripped;
  operationsPaste paste;
  if (auto st = json::Decode(text, paste); !st) return refuse(Errorf("invalid operations JSON: %w", st.error()));
  if (paste.operations.empty()) return refuse("operations array is empty");
  allowedPaths allowed = ZAR_TRY(workPackageAllowedPaths(ctx, folder));

  WorkPackagePreview out;
  out.Recipe = "operations";
  for (size_t i = 0; i < paste.operations.size(); ++i) {
    const operationRow& row = paste.operations[i];
    const auto n = static_cast<int64_t>(i);
    std::string op = trimmed(row.op);
    if (!op.empty() && op != "rename") return refuse(Errorf("operation %d: unsupported op %q", n, row.op));
    std::string from = normalFolder(row.from);
    std::string to = normalFolder(row.to);
    if (from.empty() || to.empty()) return refuse(Errorf("operation %d: from and to required", n));

    // Only the package's own files may be renamed: an index lookup alone would let a
    // reply move any file of the project.
    auto src = core_.resolveIO(from);
    if (!src || !allowed.files.contains(src->canonical)) {
      return refuse(Errorf("operation %d: unknown source %q", n, from));
    }
    // A bare destination lies in the volume of its source, never in the home volume
    // by default.
    std::string dest_path = to[0] == '@' ? to : files::FormatZarPath(src->volume, to);
    auto dst = core_.resolveIO(dest_path);
    // Resolution checks no existence, so a destination that does not resolve has no
    // parent that would either.
    if (!dst) return refuse(Errorf("operation %d: invalid destination parent for %q", n, to));
    if (dst->volume != src->volume) {
      return refuse(Errorf("operation %d: destination %q is outside the volume of %q", n, to, from));
    }
    if (!belowFolder(allowed.folder, dst->rel)) {
      return refuse(Errorf("operation %d: destination %q is outside the package folder %s", n, to, allowed.folder));
    }
    out.Renames.push_back(WorkPackageRename{src->canonical, dst->canonical});
  }
  out.Summary = fmt::format("Rename {} file(s)", out.Renames.size());
  return out;
}

Result<std::string> WorkPackages::writeArticleAt(const base::Context& ctx, std::string_view dest_in,
                                                 std::string_view bytes) {
  const std::string dest = files::MustSlash(dest_in);
  resolvedPath rp = ZAR_TRY(core_.resolvedMemberFile(dest));
  if (auto info = base::Lstat(rp.abs); !info) {
    if (!info.error().Is(base::ErrNotExist)) return Fail(info.error());
    const std::string parent = files::FormatZarPath(rp.volume, files::ParentDir(rp.rel));
    ZAR_CHECK(moves_.Create(ctx, parent, base::Base(rp.rel)));
  }
  SaveResult saved = ZAR_TRY(saves_.Save(ctx, rp.canonical, bytes, Precondition{}));
  return saved.Path;
}

}  // namespace zar::app
