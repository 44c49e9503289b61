// .meta sidecar documents: typed documents of the built-in meta type that describe
// files, folders or addresses (subjects), with free fields and notes (items). Both
// readers normalise what they read; nothing here fails apart from ParseMeta. Pure
// functions (MetaFileRefs may look at the disk); safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "doctypes/doc.h"
#include "files/index/record.h"

namespace zar::doctypes {

// A file, folder or web address a sidecar describes.
struct MetaSubject {
  std::string Kind;  // "file", "directory" or "url"
  std::string Path;
  std::string Href;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("kind", &MetaSubject::Kind), json::Field("path", &MetaSubject::Path, json::OmitEmpty),
                        json::Field("href", &MetaSubject::Href, json::OmitEmpty));
  }
};

// One note about the subjects.
struct MetaItem {
  std::string ID;
  std::string Type;
  std::string Text;
  std::string Label;
  std::string At;
  std::string Author;
  std::optional<MetaSubject> Ref;
  std::string Source;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &MetaItem::ID, json::OmitEmpty), json::Field("type", &MetaItem::Type),
                        json::Field("text", &MetaItem::Text, json::OmitEmpty),
                        json::Field("label", &MetaItem::Label, json::OmitEmpty),
                        json::Field("at", &MetaItem::At, json::OmitEmpty),
                        json::Field("author", &MetaItem::Author, json::OmitEmpty),
                        json::Field("ref", &MetaItem::Ref, json::OmitEmpty),
                        json::Field("source", &MetaItem::Source, json::OmitEmpty));
  }
};

// One .meta document.
struct MetaDocument {
  std::string Title;
  std::vector<MetaSubject> Subjects;
  std::map<std::string, std::string> Fields;
  std::vector<MetaItem> Items;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("title", &MetaDocument::Title),
                        json::Field("subjects", &MetaDocument::Subjects, json::OmitEmpty),
                        json::Field("fields", &MetaDocument::Fields, json::OmitEmpty),
                        json::Field("items", &MetaDocument::Items, json::OmitEmpty));
  }
};

// The sidecar path of a file ("a.jpg" -> "a.jpg.meta"); empty for the root or a climbing path.
std::string SidecarMetaPath(std::string_view path);
// The strict reader: bytes must decode whole; ErrDocRead otherwise.
Result<MetaDocument> ParseMeta(std::string_view bytes);
// The lenient reader over a Doc read with the meta type; undecodable members are ignored.
MetaDocument ParseMetaFromDoc(const Doc& doc);
// References of a sidecar: subjects ("subject#k"), reference items (id or "item#l"),
// the first quote's source ("quote-source").
std::vector<files::ArticleRef> MetaFileRefs(const std::string& root, std::string_view doc_path,
                                            const MetaDocument& m);
// The full-text body of a sidecar.
std::string MetaIndexText(const Doc& doc, const MetaDocument& m);
// The text of the first item with text or a label, at most limit code points.
std::string MetaExcerpt(const MetaDocument& m, int limit);

}  // namespace zar::doctypes
