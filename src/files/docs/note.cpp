#include "files/docs/note.h"

#include "base/pathutil.h"
#include "base/unicode.h"
#include "files/docs/docread.h"

namespace zar::files {

Status JsonDecode(json::Parser& p, Note& n) { return decodeDocObject(p, n, KeyMatch::Exact); }

bool IsNote(std::string_view path) { return base::LowerExt(path) == ".note"; }

Result<Note> ParseNote(std::string_view bytes) {
  if (!startsObject(bytes)) return Fail(ErrReadNote);
  Note n;
  if (!json::Decode(bytes, n)) return Fail(ErrReadNote);
  n.Title = std::string(base::TrimUnicodeSpace(n.Title));
  if (n.Title.empty()) return Fail(ErrReadNote);
  return n;
}

std::string DefaultNote() { return "{\n  \"title\": \"Untitled\",\n  \"body\": \"\"\n}\n"; }

std::string noteIndexText(const Note& n) {
  std::string out;
  appendIndexLine(out, n.Title);
  if (!base::TrimUnicodeSpace(n.Body).empty()) appendIndexLine(out, n.Body);
  capIndexText(out);
  return out;
}

}  // namespace zar::files
