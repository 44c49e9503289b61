// The template engine of display roles: a small mustache-style subset ("{{name}}",
// "{{#section}}...{{/section}}", "{{.}}", dotted names) filled from a tree of slots.
// Whether a value is escaped is the model's choice, never the template's. Rendering
// never fails and is a pure function: safe on any number of threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zar::doctypes {

// One node of a model: text to insert, named children and list items, any of them at once.
struct Slot {
  std::string Text;
  bool Raw = false;  // insert Text unescaped
  std::map<std::string, Slot, std::less<>> Kids;
  std::vector<Slot> List;
};

// Renders template with model as the outermost scope.
std::string Apply(std::string_view tmpl, const Slot& model);
// A slot whose text is HTML-escaped when inserted.
Slot TextSlot(std::string text);
// A slot whose text is inserted as it is.
Slot HTMLSlot(std::string html);
// A list of text slots, one per item that is not blank after trimming (kept untrimmed, in order).
Slot ListSlot(const std::vector<std::string>& items);

// "&", "'", "<", ">" and '"' replaced by "&amp;", "&#39;", "&lt;", "&gt;" and "&#34;".
std::string EscapeHTML(std::string_view s);

}  // namespace zar::doctypes
