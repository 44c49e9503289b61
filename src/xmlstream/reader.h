// The one XML reader of the process: a strict streaming walk over a document held in
// memory, handing each start tag, end tag and run of character data to a handler as
// it is read, with no tree built. The document must be well-formed UTF-8 (a declared
// encoding other than UTF-8 is refused); only the five predefined entities and
// numeric character references are known. Entity declarations are refused rather than
// expanded, a reference that an external subset might have defined is an error, and
// no external DTD or entity is ever read. expat does the tokenising; it is opened on
// the first document, so a process that reads no XML never loads it. Safe from any
// thread; a handler belongs to one walk.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace zar::xmlstream {

// An element or attribute name: its namespace URI ("" for none) and local part.
struct Name {
  std::string_view Space;
  std::string_view Local;
};

struct Attribute {
  xmlstream::Name Name;
  std::string_view Value;
};

// The walk's events. A failing event ends the walk with that error.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Status StartElement(const Name& name, std::span<const Attribute> attrs) = 0;
  virtual Status EndElement(const Name& name) = 0;
  // Character data, CDATA sections included, in as many pieces as the reader likes.
  virtual Status Text(std::string_view) { return {}; }
  // The text of a comment, without its delimiters.
  virtual Status Comment(std::string_view) { return {}; }
};

// Walks doc from its start to its end. The reader's own failures read like
// "not well-formed (invalid token) at line 3, column 7"; a handler's failure comes
// back as the handler gave it.
Status Read(std::string_view doc, Handler& handler);

// The same walk over a document that arrives in pieces: the handler sees each piece's
// events before Feed returns, so only the unfinished token is held between pieces.
// Finish says the document ended; the first failure ends the walk and is answered
// again by every call after it.
class Stream {
 public:
  explicit Stream(Handler& handler);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Status Feed(std::string_view piece);
  Status Finish();
  // After the reader itself refused the document: whether it stopped at the start of
  // an end tag, as it does at an end tag outside every element (a mismatched end tag
  // stops it at the name instead).
  bool FailedAtEndTag() const { return at_end_tag_; }

 private:
  Status parse(std::string_view piece, bool last);

  struct state;
  std::unique_ptr<state> s_;
  bool at_end_tag_ = false;
};

}  // namespace zar::xmlstream
