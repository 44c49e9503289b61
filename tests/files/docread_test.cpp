// Unknown members of the project documents: written back as the user wrote them, at
// every level, whatever precision their numbers carry.
#include "files/docs/docread.h"

#include <gtest/gtest.h>

#include <functional>

#include "files/docs/article.h"
#include "files/docs/canvas.h"
#include "files/docs/layout.h"
#include "files/docs/sitetree.h"

namespace zar::files {
namespace {

template <class Doc>
std::function<std::string(std::string_view)> roundTrip(Result<Doc> (*parse)(std::string_view)) {
  return [parse](std::string_view bytes) -> std::string {
    auto doc = parse(bytes);
    if (!doc) return "unreadable: " + doc.error().Message();
    return json::Encode(*doc).value_or("unwritable");
  };
}

size_t occurrences(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string withUnknown(std::string doc) {
  // Integers past 2^53 and past int64, a trailing zero, a negative zero, an exponent and
  // members out of name order: none may change on the way back.
  const std::string value = R"({"b": 9007199254740993, "a": [12345678901234567890, 1.50, -0.0, 1e2]})";
  for (size_t at = doc.find("$U"); at != std::string::npos; at = doc.find("$U", at + value.size())) {
    doc.replace(at, 2, value);
  }
  return doc;
}

TEST(DocumentUnknownMembers, KeepTheirOriginalTextAtEveryLevel) {
  struct Case {
    const char* format;
    std::function<std::string(std::string_view)> round_trip;
    std::string doc;
    size_t places;
  };
  const std::vector<Case> cases{
      {"article", roundTrip(&ParseArticle),
       R"({"n": 9007199254740993, "u": $U, "title": "T",
           "blocks": [{"type": "text", "text": "x", "u": $U}, {"type": "file", "file": "a.png", "u": $U}]})",
       3},
      {"canvas", roundTrip(&ParseCanvas),
       R"({"n": 9007199254740993, "u": $U,
           "nodes": [{"id": "a", "type": "text", "text": "x", "u": $U}, {"id": "b", "type": "group"}],
           "edges": [{"fromNode": "a", "toNode": "b", "u": $U}]})",
       3},
      {"layout", roundTrip(&ParseLayout),
       R"({"n": 9007199254740993, "u": $U,
           "views": [{"id": "v", "u": $U, "regions": [{"id": "r", "u": $U}]}],
           "slots": [{"id": "s", "u": $U}], "assets": [{"file": "t.html", "u": $U}], "each": [{"id": "e", "u": $U}]})",
       6},
      {"sitetree", roundTrip(&ParseSiteTree),
       R"({"n": 9007199254740993, "u": $U, "root": "h",
           "nodes": [{"id": "h", "type": "page", "title": "H", "u": $U,
                      "layout": {"file": "l.layout", "u": $U}, "when": {"file": "w.json", "u": $U},
                      "collect": {"u": $U, "nav": {"u": $U}}, "place": {"u": $U},
                      "slots": {"main": {"u": $U, "files": [{"file": "a.md", "u": $U}],
                                         "query": {"u": $U}, "pick": {"u": $U}}}},
                     {"id": "c", "type": "gate", "parent": "h"}],
           "edges": [{"id": "e", "from": "h", "to": "c", "u": $U, "when": {"file": "x.json", "u": $U}}]})",
       13},
  };
  const std::string written = R"("u":{"b":9007199254740993,"a":[12345678901234567890,1.50,-0.0,1e2]})";
  for (const Case& c : cases) {
    std::string out = c.round_trip(withUnknown(c.doc));
    EXPECT_EQ(occurrences(out, written), c.places) << c.format << ": " << out;
    EXPECT_EQ(occurrences(out, R"("n":9007199254740993)"), 1u) << c.format << ": " << out;
  }
}

}  // namespace
}  // namespace zar::files
