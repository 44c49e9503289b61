// .note documents, the smallest project document: a title and a body, other keys kept.
// Reading only (the live-note code writes notes), the starter bytes and the index
// text. Pure functions on plain records; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zar::files {

// The one error of a note that cannot be read (shared with typed documents' wording).
inline const Sentinel ErrReadNote{"could not read document"};
// A path that must name a .note document and does not.
inline const Sentinel ErrUnsupportedDoc{"not a supported document"};

// One .note document.
struct Note {
  std::string Title;  // trimmed, never empty after a successful parse
  std::string Body;
  std::map<std::string, json::Raw> Extra;  // every key other than title and body

  static constexpr auto JsonFields() {
    return json::SortedFields(json::Field("body", &Note::Body), json::Field("title", &Note::Title),
                              json::Extra(&Note::Extra));
  }
};
Status JsonDecode(json::Parser& p, Note& n);

// True when the lower-cased extension of path is ".note".
bool IsNote(std::string_view path);
// Decodes and checks note bytes; any failure is ErrReadNote.
Result<Note> ParseNote(std::string_view bytes);
// The bytes of a new .note file.
std::string DefaultNote();
// The title and a line feed, then the body and a line feed when it is not blank; capped.
std::string noteIndexText(const Note& n);

}  // namespace zar::files
