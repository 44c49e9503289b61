// Generic JSON that keeps every number exactly as it was written: the form in which
// bulk field edits and reference repairs rewrite whole documents, so that no number
// changes on the way (a decoded json::Value keeps only 64-bit integers and doubles, so
// 1.50, 1e3 or an integer beyond 64 bits would come back altered). Objects keep their
// members sorted by name in byte order, the last duplicate winning. Plain values, safe
// to share read-only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zar::doctypes {

struct Tree {
  json::Kind Kind = json::Kind::Null;
  bool Bool = false;
  std::string Text;  // a number's original text, or a string's decoded value
  std::vector<Tree> Elements;
  std::map<std::string, Tree> Members;

  static Tree Str(std::string s);
  static Tree Object();
  static Tree Array();
  bool IsObject() const { return Kind == json::Kind::Object; }
  bool IsArray() const { return Kind == json::Kind::Array; }
  bool IsString() const { return Kind == json::Kind::String; }
  // The member named key of an object, or null.
  const Tree* Get(std::string_view key) const;
  Tree* Get(std::string_view key);
};

// Decodes one whole JSON text; syntax errors as json::CheckSyntax reports them.
Result<Tree> ParseTree(std::string_view text);
// Writes t, every number with its original text.
void WriteTree(json::Writer& w, const Tree& t);
// t as JSON, indented by two spaces when asked, without a final newline.
Result<std::string> EncodeTree(const Tree& t, bool indent);
// A decoded value as a tree; its numbers in the house writer's form.
Tree TreeFromValue(const json::Value& v);

}  // namespace zar::doctypes
