#include "doctypes/view.h"

#include "base/unicode.h"
#include "files/docs/article.h"
#include "doctypes/internal.h"

namespace zar::doctypes {
namespace {

const FieldVal& valueOf(const Doc& doc, const std::string& key) {
  static const FieldVal kEmpty;
  auto it = doc.Fields.find(key);
  return it == doc.Fields.end() ? kEmpty : it->second;
}

void piece(std::string& out, std::string_view s) {
  std::string_view t = base::TrimUnicodeSpace(s);
  if (t.empty()) return;
  out.append(t);
  out.push_back('\n');
}

}  // namespace

DocView View(const Doc& doc, const Type* t, std::string_view type_id, std::string_view path) {
  DocView v;
  v.Type = std::string(type_id);
  v.Path = std::string(path);
  v.Title = doc.Title;
  if (t) {
    for (const FieldDef& f : t->Fields) {
      const FieldVal& fv = valueOf(doc, f.Key);
      if (f.Kind == "file-list") {
        if (!fv.Files.empty()) v.Fields.Set(f.Key, FilesJSON(fv.Files));
      } else if (f.Kind == "intervals") {
        if (!fv.Intervals.empty()) v.Fields.Set(f.Key, IntervalsJSON(fv.Intervals));
      } else if (f.Kind == "string-list") {
        if (!fv.List.empty()) {
          json::Value list = json::Value::MakeArray();
          for (const std::string& s : fv.List) list.Push(s);
          v.Fields.Set(f.Key, std::move(list));
        }
      } else if (f.Kind == "geometry") {
        json::Value g;
        if (!fv.Geometry.Empty() && genericJSON(fv.Geometry.Raw, g)) v.Fields.Set(f.Key, std::move(g));
      } else if (!fv.Text.empty()) {
        v.Fields.Set(f.Key, fv.Text);
      }
    }
    if (!t->BodyField.empty()) v.Body = doc.FieldText(t->BodyField);
  }
  for (const Block& b : doc.Blocks) {
    v.Blocks.push_back(BlockView{b.ID, b.Type, b.Text, b.File, b.Alt, b.Caption, b.Credit, std::nullopt});
  }
  if (const auto* files = doc.FileList()) {
    for (const FileRef& f : *files) {
      v.Files.push_back(BlockView{"", "file", "", f.File, f.Alt, f.Caption, f.Credit, std::nullopt});
    }
  }
  return v;
}

std::vector<files::ArticleRef> FileRefs(const std::string& root, std::string_view doc_path, const Type* t,
                                        const Doc& doc) {
  std::vector<files::ArticleRef> out;
  for (size_t i = 0; i < doc.Blocks.size(); ++i) {
    const Block& b = doc.Blocks[i];
    if (b.Type != "file") continue;
    if (auto target = files::ResolveArticleFile(root, doc_path, b.File)) {
      out.push_back({b.ID.empty() ? "#" + std::to_string(i) : b.ID, *target});
    }
  }
  if (const auto* files = doc.FileList()) {
    for (size_t j = 0; j < files->size(); ++j) {
      if (auto target = files::ResolveArticleFile(root, doc_path, (*files)[j].File)) {
        out.push_back({"file#" + std::to_string(j), *target});
      }
    }
  }
  if (t) {
    for (const FieldDef& f : t->Fields) {
      if (f.Kind != "file-ref") continue;
      std::string text(base::TrimUnicodeSpace(doc.FieldText(f.Key)));
      if (text.empty()) continue;
      if (auto target = files::ResolveArticleFile(root, doc_path, text)) out.push_back({f.Key, *target});
    }
  }
  return out;
}

std::string IndexText(const Doc& doc, const Type* t) {
  std::string out;
  piece(out, doc.Title);
  if (t) {
    for (const FieldDef& f : t->Fields) {
      if (f.Key == t->TitleField) continue;
      const FieldVal& fv = valueOf(doc, f.Key);
      if (f.Kind == "file-list") {
        for (const FileRef& e : fv.Files) {
          piece(out, e.Caption);
          piece(out, e.Alt);
          piece(out, e.Credit);
          piece(out, e.File);
        }
      } else if (f.Kind == "intervals") {
        for (const Interval& iv : fv.Intervals) {
          piece(out, iv.Start);
          piece(out, iv.End);
        }
      } else if (f.Kind == "string-list") {
        for (const std::string& s : fv.List) piece(out, s);
      } else if (f.Kind == "geometry") {
        // The centroid is written even without a geometry, as two "0" lines.
        piece(out, fv.Geometry.Type);
        piece(out, formatCoord(fv.Geometry.CentroidLon));
        piece(out, formatCoord(fv.Geometry.CentroidLat));
      } else {
        piece(out, fv.Text);
      }
    }
  }
  for (const Block& b : doc.Blocks) {
    if (b.Type == "file") {
      piece(out, b.Caption);
      piece(out, b.Alt);
      piece(out, b.Credit);
    } else if (b.Type == "text") {
      piece(out, b.Text);
    }
  }
  return out;
}

}  // namespace zar::doctypes
