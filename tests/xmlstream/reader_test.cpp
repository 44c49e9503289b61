#include "xmlstream/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zar::xmlstream {
namespace {

// Writes the walk back as text: <{ns}local a=v>, text, </local>.
class recorder : public Handler {
 public:
  std::string out;
  Status StartElement(const Name& name, std::span<const Attribute> attrs) override {
    out += "<";
    if (!name.Space.empty()) out += "{" + std::string(name.Space) + "}";
    out += name.Local;
    for (const Attribute& a : attrs) out += " " + std::string(a.Name.Local) + "=" + std::string(a.Value);
    out += ">";
    return {};
  }
  Status EndElement(const Name& name) override {
    out += "</" + std::string(name.Local) + ">";
    return {};
  }
  Status Text(std::string_view t) override {
    out += t;
    return {};
  }
};

std::string walkOf(std::string_view doc) {
  recorder r;
  auto st = Read(doc, r);
  return st ? r.out : "error: " + st.error().Message();
}

TEST(XMLStreamRead, EventsWithNamespacesAndText) {
  EXPECT_EQ(walkOf("<?xml version='1.0' encoding='utf-8'?><r xmlns:c='urn:c' a='1'><c:e x='&amp;'>"
                   "t&lt;<![CDATA[<b>]]>&#233;</c:e></r>"),
            "<r a=1><{urn:c}e x=&>t<<b>\xc3\xa9</e></r>");
}

TEST(XMLStreamRead, HandlerFailureEndsTheWalk) {
  class failing : public Handler {
   public:
    int starts = 0;
    Status StartElement(const Name&, std::span<const Attribute>) override {
      return ++starts == 2 ? Status(Fail("stop here")) : Status();
    }
    Status EndElement(const Name&) override { return {}; }
  } h;
  auto st = Read("<a><b/><c/><d/></a>", h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stop here");
  EXPECT_EQ(h.starts, 2);
}

// Only the five predefined entities and character references are known, and nothing
// outside the document is ever read.
TEST(XMLStreamRead, StrictDocuments) {
  const std::string bomb =
      "<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
      "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>]><r>&c;</r>";
  struct Case {
    const char* name;
    std::string doc;
    std::string want;  // the walk, or the start of its error
  } cases[] = {
      {"declared latin-1", "<?xml version='1.0' encoding='ISO-8859-1'?><r/>",
       "error: document declares encoding \"ISO-8859-1\"; only UTF-8 is read"},
      {"latin-1 bytes", "<r>caf\xe9</r>", "error: not well-formed (invalid token) at line 1"},
      {"named html entity", "<r>a&nbsp;b</r>", "error: undefined entity at line 1"},
      {"nested entity declarations", bomb, "error: entity declaration \"a\" is not allowed"},
      {"external entity", "<!DOCTYPE r [<!ENTITY x SYSTEM 'file:///etc/hostname'>]><r>&x;</r>",
       "error: entity declaration \"x\" is not allowed"},
      {"reference left to an external subset", "<!DOCTYPE r SYSTEM 'http://example.invalid/r.dtd'><r>&nbsp;</r>",
       "error: undefined entity \"nbsp\""},
      {"external DTD never read", "<!DOCTYPE r SYSTEM '/nonexistent/r.dtd'><r>&amp;</r>", "<r>&</r>"},
      {"syntax error after content", "<r><a>1</a></r><", "error: "},
      {"two roots", "<r/><r/>", "error: junk after document element at line 1"},
  };
  for (const Case& c : cases) {
    std::string got = walkOf(c.doc);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
  }
}

// A document fed one byte at a time walks as it does whole; the reader's refusal says
// whether it stopped at an end tag.
TEST(XMLStreamStream, PiecesWalkAsTheWholeDocument) {
  const std::string doc = "<r xmlns:c='urn:c' a='1'><!-- note --><c:e x='&amp;'>t&lt;&#233;</c:e><f/></r>";
  recorder r;
  Stream s(r);
  for (char c : doc) ASSERT_TRUE(s.Feed(std::string_view(&c, 1)).has_value());
  ASSERT_TRUE(s.Finish().has_value());
  EXPECT_EQ(r.out, walkOf(doc));

  struct Case {
    std::string doc;
    bool at_end_tag;
  };
  for (const Case& c : std::vector<Case>{{"<a></a></a>", true}, {"</a>", true}, {"<a><b></a>", false},
                                         {"<a></a><b/>", false}, {"<a>&x;</a>", false}}) {
    SCOPED_TRACE(c.doc);
    recorder sink;
    Stream bad(sink);
    Status fed = bad.Feed(c.doc.substr(0, c.doc.size() / 2));
    if (fed) fed = bad.Feed(c.doc.substr(c.doc.size() / 2));
    if (fed) fed = bad.Finish();
    ASSERT_FALSE(fed.has_value());
    EXPECT_EQ(bad.FailedAtEndTag(), c.at_end_tag);
    // Every call after a refusal answers it again.
    EXPECT_EQ(bad.Finish().error().Message(), fed.error().Message());
  }
}

}  // namespace
}  // namespace zar::xmlstream
