// What a parsed typed document shows and points at: its DocView (the JSON form the
// browser and the templates read), its file references for the article reference
// table, and its full-text index text. Pure functions; FileRefs alone looks at the
// disk (to pick among candidate paths). Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "doctypes/doc.h"
#include "files/docs/canvas.h"
#include "files/index/record.h"

namespace zar::doctypes {

// One block or file entry of a view.
struct BlockView {
  std::string ID;
  std::string Type;
  std::string Text;
  std::string File;
  std::string Alt;
  std::string Caption;
  std::string Credit;
  // What the file resolves to, filled by the engine; View never sets it.
  std::optional<files::CanvasTarget> Target;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &BlockView::ID, json::OmitEmpty), json::Field("type", &BlockView::Type),
                        json::Field("text", &BlockView::Text, json::OmitEmpty),
                        json::Field("file", &BlockView::File, json::OmitEmpty),
                        json::Field("alt", &BlockView::Alt, json::OmitEmpty),
                        json::Field("caption", &BlockView::Caption, json::OmitEmpty),
                        json::Field("credit", &BlockView::Credit, json::OmitEmpty),
                        json::Field("target", &BlockView::Target, json::OmitEmpty));
  }
};

// A typed document as the browser and the templates see it.
struct DocView {
  std::string Type;
  std::string Path;
  std::string Title;
  json::Value Fields = json::Value::MakeObject();  // one member per field with a value, sorted
  std::vector<BlockView> Blocks;
  std::vector<BlockView> Files;
  std::string Body;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &DocView::Type), json::Field("path", &DocView::Path, json::OmitEmpty),
                        json::Field("title", &DocView::Title), json::Field("fields", &DocView::Fields),
                        json::Field("blocks", &DocView::Blocks, json::OmitEmpty),
                        json::Field("files", &DocView::Files, json::OmitEmpty),
                        json::Field("body", &DocView::Body, json::OmitEmpty));
  }
};

// The view of doc; t may be null (then fields is empty and there is no body).
DocView View(const Doc& doc, const Type* t, std::string_view type_id, std::string_view path);
// The file references of doc at doc_path, targets resolved against root: file blocks
// ("#i" or the id), file entries ("file#j"), then file-ref fields (the key).
std::vector<files::ArticleRef> FileRefs(const std::string& root, std::string_view doc_path, const Type* t,
                                        const Doc& doc);
// The full-text index text: one trimmed, non-empty piece per line.
std::string IndexText(const Doc& doc, const Type* t);

}  // namespace zar::doctypes
