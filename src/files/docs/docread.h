// The reading rules every project JSON document shares (.article, .note, .canvas,
// .layout, .sitetree): the contained, size-bounded file read with each format's fixed
// errors, the inspectors' bounded byte source, the index-text cap, and the decoding
// of document objects that keeps unknown keys in a record's Extra. Package-private;
// pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "files/index/inspector.h"
#include "files/index/record.h"

namespace zar::files {

// Readers refuse files above this size; one byte more is read to notice growth.
inline constexpr int64_t kDocReadLimit = 4194304;
// Inspectors read at most this much themselves (they reuse longer texts the scan holds).
inline constexpr int64_t kDocInspectLimit = 524288;
// Index texts of documents are cut to this many bytes.
inline constexpr size_t kDocIndexTextLimit = 524288;

// A format as the reading rules see it: its extension test and its two fixed errors.
struct DocKind {
  bool (*matches)(std::string_view path);
  const Sentinel* not_kind;    // "not a canvas"...
  const Sentinel* unreadable;  // "could not read canvas"...
};

// The bytes of the document at rel under root, by the document reading rules:
// ErrPathEscapes, the kind's errors, ErrNotFound, ErrIsDirectory, or the OS error.
Result<std::string> readDocumentFile(std::string_view root, std::string_view rel, const DocKind& kind);

// The bytes a document inspector works on: held (the text the scan already gathered)
// when it is the whole file of size bytes, "" for an empty file, else the file at abs
// when it holds at most kDocInspectLimit bytes; nothing when none of these applies.
std::optional<std::string> inspectedDocBytes(const std::string* held, int64_t size, const std::string& abs);

// The inspection shared by layouts and site trees: parse the bytes, index their text
// and record their file references. The references are marked done even when the file
// is unreadable or broken, so the store does not come back to it on every scan.
template <class Parse, class IndexText, class FileRefs>
Status inspectStructuredDoc(FileContext& ctx, Record& rec, Parse parse, IndexText index_text, FileRefs file_refs) {
  if (rec.Symlink) return {};
  rec.StructuredRefs.clear();
  rec.StructuredRefsOK = true;
  auto bytes = inspectedDocBytes(ctx.Text ? &*ctx.Text : nullptr, rec.Size, ctx.AbsPath);
  if (!bytes) {
    ctx.Text.reset();
    return {};
  }
  auto doc = parse(*bytes);
  if (!doc) {
    ctx.Text = std::string();
    return {};
  }
  ctx.Text = index_text(*doc);
  rec.StructuredRefs = file_refs(*doc);
  return {};
}

// text cut to kDocIndexTextLimit bytes, not ending inside a UTF-8 sequence.
void capIndexText(std::string& text);
// Appends value and a line feed when value is not empty (the index-text line rule).
inline void appendIndexLine(std::string& out, std::string_view value) {
  if (value.empty()) return;
  out.append(value);
  out.push_back('\n');
}

// True when the first significant byte of bytes opens a JSON object.
bool startsObject(std::string_view bytes);

// How a record matches the keys of its JSON object to its fields: exactly, or (for
// the nested records of canvases, layouts and site trees) exactly first and then
// ignoring ASCII letter case. A key that fills a field, in either way, stays out of
// Extra: a second copy there would come back on the next read in place of the value
// a later key of the same field gave, so a save would not write what was read.
enum class KeyMatch { Exact, Fold };

// One member of a document object, in document order.
struct DocMember {
  std::string name;
  json::Raw value;
};

// The members of the next value, which must be an object (a repeated key appears twice).
Status readDocMembers(json::Parser& p, std::vector<DocMember>& out);

namespace docdetail {

template <class F>
struct IsFieldDesc : std::false_type {};
template <class C, class M>
struct IsFieldDesc<json::FieldDesc<C, M>> : std::true_type {};

// Decodes m into the field f of rec when f's name matches (exactly, or folded).
template <class T, class F>
void decodeIfNamed(const F& f, const DocMember& m, T& rec, bool fold, bool& handled, Status& st) {
  if constexpr (IsFieldDesc<F>::value) {
    if (handled) return;
    bool named = fold ? base::EqualFoldAscii(f.name, m.name) : f.name == m.name;
    if (!named) return;
    handled = true;
    st = json::Decode(m.value.Text(), rec.*(f.member));
  }
}

}  // namespace docdetail

// Decodes members into rec, whose JsonFields() name its known keys and whose Extra
// takes every member that fills no field, as its original text: a value this system
// does not know is written back as the user wrote it, so numbers beyond double
// precision keep every digit. A repeated key, in any spelling that match accepts,
// counts with its later value. rec is reset first.
template <class T>
Status decodeDocMembers(const std::vector<DocMember>& members, T& rec, KeyMatch match) {
  rec = T{};
  static constexpr auto fields = T::JsonFields();
  for (const DocMember& m : members) {
    bool handled = false;
    Status st;
    std::apply([&](const auto&... f) { (docdetail::decodeIfNamed(f, m, rec, false, handled, st), ...); },
               fields.items);
    if (!handled && match == KeyMatch::Fold) {
      std::apply([&](const auto&... f) { (docdetail::decodeIfNamed(f, m, rec, true, handled, st), ...); },
                 fields.items);
    }
    if (!st) return st;
    if (!handled) rec.Extra[m.name] = m.value;
  }
  return {};
}

// The JsonDecode body of a document record: null leaves rec empty, anything but an
// object fails, an object is decoded by decodeDocMembers.
template <class T>
Status decodeDocObject(json::Parser& p, T& rec, KeyMatch match) {
  if (p.SkipNull()) {
    rec = T{};
    return {};
  }
  std::vector<DocMember> members;
  ZAR_CHECK(readDocMembers(p, members));
  return decodeDocMembers(members, rec, match);
}

}  // namespace zar::files
