#include "cli/commands/type.h"

#include <optional>
#include <ostream>

#include "app/engine.h"
#include "app/refs/project_refs.h"
#include "app/types/project_types.h"
#include "base/context.h"
#include "base/strings.h"
#include "cli/commands/canvas.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/not_found.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/format.h"
#include "cli/output.h"

namespace zar::cli {

namespace {

int usage(std::ostream& err, std::string_view line) {
  err << "zar: usage: zar type " << line << "\n";
  return 2;
}

std::string typeNum(int64_t n) { return std::to_string(n); }

bool needsTypeOn(std::string_view sub) {
  return sub == "list" || sub == "show" || sub == "props" || sub == "check" || sub == "apply" || sub == "rewrite" ||
         sub == "recategorize";
}

// The shared end of rewrite and recategorize.
int runTypeRewrite(std::ostream& out, std::ostream& err, app::Engine& eng, const std::string& type_id, bool json,
                   const std::string& field, const std::string& from, const std::string& to) {
  auto [rewrite, st] = eng.Refs().RewriteTypeField(base::Context::Background(), type_id, field, from, to);
  if (!st) return failWith(err, app::BulkEditFailure(st.error(), rewrite.Rewritten));
  if (json) return writeJSON(out, err, rewrite);
  writeTypeRewrite(out, rewrite);
  return 0;
}

}  // namespace

bool typeRefersToFiles(const doctypes::Type& t) { return t.HasFileBlocks() || t.HasFileList() || t.HasFileRef(); }

std::string recategorizeField(const doctypes::Type& t) {
  if (t.RewriteField("categories")) return "categories";
  for (const doctypes::FieldDef& f : t.Fields) {
    if (t.RewriteField(f.Key)) return f.Key;
  }
  return {};
}

void writeTypes(std::ostream& w, const std::vector<doctypes::TypeInfo>& types) {
  if (types.empty()) {
    w << "No document types.\n";
    return;
  }
  w << padRight("ID", 12) << " " << padRight("EXT", 10) << " " << padRight("ON", 4) << "  LABEL\n";
  for (const doctypes::TypeInfo& t : types) {
    w << padRight(t.ID, 12) << " " << padRight(t.Extension, 10) << " " << padRight(t.Enabled ? "on" : "off", 4) << "  "
      << t.Label << "\n";
  }
}

void writeTypeList(std::ostream& w, const doctypes::Type& t, const std::vector<app::DocSummary>& docs) {
  if (docs.empty()) {
    w << "No " << base::ToLowerAscii(t.Label) << ".\n";
    return;
  }
  if (typeRefersToFiles(t)) {
    w << padRight("BLOCKS", 8) << " " << padRight("BROKEN", 8) << "  PATH\n";
    for (const app::DocSummary& d : docs) {
      w << padRight(typeNum(d.Blocks), 8) << " " << padRight(typeNum(d.Broken), 8) << "  " << d.Path << "\n";
    }
    return;
  }
  w << padRight("TITLE", 40) << "  PATH\n";
  for (const app::DocSummary& d : docs) w << padRight(d.Title, 40) << "  " << d.Path << "\n";
}

void writeTypeShow(std::ostream& w, std::string_view path, const doctypes::DocView& view) {
  if (view.Blocks.empty()) {
    w << path << "  " << view.Title << "\n";
    if (!view.Body.empty()) w << firstLine(view.Body) << "\n";
    return;
  }
  w << path << "  " << view.Title << "  " << view.Blocks.size() << " blocks\n";
  for (const doctypes::BlockView& b : view.Blocks) {
    std::string suffix;
    if (b.Type == "file") {
      suffix = "  " + b.File;
      if (b.Target && !b.Target->Exists) suffix += "  missing";
    } else if (b.Type == "text") {
      suffix = "  " + firstLine(b.Text);
    } else {
      suffix = "  " + b.Type;
    }
    w << "  " << padRight(b.ID.empty() ? b.Type : b.ID, 16) << " " << padRight(b.Type, 6) << suffix << "\n";
  }
}

void writeTypeProps(std::ostream& w, const std::vector<doctypes::Field>& fields) {
  if (fields.empty()) {
    w << "No properties.\n";
    return;
  }
  w << padRight("KEY", 32) << " " << padLeft("DOCS", 8) << " " << padLeft("VALUES", 8) << "  LABEL\n";
  for (const doctypes::Field& f : fields) {
    w << padRight(f.Key, 32) << " " << padLeft(typeNum(f.Docs), 8) << " " << padLeft(typeNum(f.Distinct), 8) << "  " << f.Label
      << "\n";
  }
}

void writeTypeCheck(std::ostream& w, const std::vector<files::BrokenArticleRef>& broken) {
  if (broken.empty()) {
    w << "No broken file references.\n";
    return;
  }
  w << padRight("PATH", 24) << " " << padRight("BLOCK", 16) << " " << padRight("REASON", 18) << "  TARGET\n";
  for (const files::BrokenArticleRef& b : broken) {
    w << padRight(b.Article, 24) << " " << padRight(b.Block, 16) << " "
      << padRight(b.Reason.empty() ? "missing_file" : b.Reason, 18) << "  " << b.Target << "\n";
  }
}

void writeTypeApply(std::ostream& w, const app::FieldApply& a) {
  if (a.Value.empty()) {
    w << "Cleared " << a.Key << " on " << a.Applied << " documents.\n";
  } else {
    w << "Set " << a.Key << " to " << base::Quote(a.Value) << " on " << a.Applied << " documents.\n";
  }
}

void writeTypeRewrite(std::ostream& w, const app::FieldRewrite& r) {
  if (r.To.empty()) {
    w << "Removed " << base::Quote(r.From) << " from " << r.Rewritten << " documents.\n";
  } else {
    w << "Moved " << base::Quote(r.From) << " to " << base::Quote(r.To) << " on " << r.Rewritten << " documents.\n";
  }
}

int cmdType(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  bool json = false;
  std::vector<std::string> pos;
  if (!jsonAndWords(err, args, json, pos)) return 2;
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  const base::Context ctx = base::Context::Background();

  if (pos.empty()) {
    std::vector<doctypes::TypeInfo> types = eng->Types().Types();
    if (json) return writeJSON(out, err, types);
    writeTypes(out, types);
    return 0;
  }
  const std::string& id = pos[0];
  auto found = eng->Types().Type(id);
  if (!found) {
    err << "zar: unknown type " << base::Quote(id) << "\n";
    return 2;
  }
  const app::TypeRef type = *found;
  const std::string sub = pos.size() > 1 ? pos[1] : "list";
  const std::span<const std::string> rest = pos.size() > 2 ? std::span(pos).subspan(2) : std::span<const std::string>();

  if (sub == "on" || sub == "off") {
    if (!rest.empty()) return usage(err, id + " " + sub);
    auto set = eng->Types().SetTypeEnabled(id, sub == "on");
    if (!set) return failWith(err, set.error());
    if (!json) {
      out << id << " is " << sub << ".\n";
      return 0;
    }
    auto again = eng->Types().Type(id);
    if (!again) return failWith(err, again.error());
    return writeJSON(out, err, (*again)->Info());
  }
  if (!needsTypeOn(sub)) {
    err << "zar: unknown type command " << base::Quote(sub) << "\n";
    return 2;
  }
  if (!type->Enabled) {
    err << "zar: " << id << " is off\n";
    return 2;
  }

  if (sub == "list") {
    auto listed = eng->Types().ListDocs(ctx, id, "", "", "", 0, 0, {}, {});
    if (!listed.status) return failWith(err, listed.status.error());
    if (json) return writeJSON(out, err, listed.listing.Docs);
    writeTypeList(out, *type, listed.listing.Docs);
    return 0;
  }
  if (sub == "show") {
    if (rest.size() != 1) return usage(err, id + " show PATH");
    auto view = eng->Types().TypeDoc(ctx, id, rest[0]);
    if (!view) return failWith(err, namedNotFound(*eng, view.error(), {&rest[0], 1}));
    if (json) return writeJSON(out, err, *view);
    writeTypeShow(out, rest[0], *view);
    return 0;
  }
  if (sub == "props") {
    auto fields = eng->Types().TypeProps(ctx, id);
    if (!fields) return failWith(err, fields.error());
    if (json) return writeJSON(out, err, *fields);
    writeTypeProps(out, *fields);
    return 0;
  }
  if (sub == "check") {
    auto broken = eng->Refs().BrokenTypeRefs(ctx, id);
    if (!broken) return failWith(err, broken.error());
    if (json) {
      // A type that refers to files and has nothing broken answers null; a type that
      // cannot refer to files answers an empty list.
      std::optional<std::vector<files::BrokenArticleRef>> list;
      if (!broken->empty() || !typeRefersToFiles(*type)) list = *broken;
      if (writeJSON(out, err, list) != 0) return 1;
    } else {
      writeTypeCheck(out, *broken);
    }
    return broken->empty() ? 0 : 1;
  }
  if (sub == "apply") {
    if (rest.size() < 3) return usage(err, id + " apply FIELD VALUE PATH [PATH\xE2\x80\xA6]");
    std::vector<std::string> paths(rest.begin() + 2, rest.end());
    auto [applied, st] = eng->Refs().ApplyTypeField(ctx, id, rest[0], rest[1], paths);
    if (!st) return failWith(err, app::BulkEditFailure(st.error(), applied.Applied));
    if (json) return writeJSON(out, err, applied);
    writeTypeApply(out, applied);
    return 0;
  }
  if (sub == "rewrite") {
    if (rest.size() < 2 || rest.size() > 3) return usage(err, id + " rewrite FIELD FROM [TO]");
    return runTypeRewrite(out, err, *eng, id, json, rest[0], rest[1], rest.size() == 3 ? rest[2] : "");
  }
  // recategorize
  if (rest.empty() || rest.size() > 2) return usage(err, id + " recategorize FROM [TO]");
  std::string field = recategorizeField(*type);
  if (field.empty()) {
    err << "zar: " << id << " has no rewriteable field\n";
    return 2;
  }
  return runTypeRewrite(out, err, *eng, id, json, field, rest[0], rest.size() == 2 ? rest[1] : "");
}

int runType(const Invocation& inv) { return cmdType(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
