#include "zizozaz/parse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "netfetch/fetch.h"
#include "zizozaz/selector/selector.h"

namespace zar::zizozaz {
namespace {

const std::string kFeeds = std::string(ZAR_SOURCE_DIR) + "/tests/fixtures/feeds/";
const std::optional<net::URL> kBase = *net::ParseURL("https://example.com/news/feed.xml");

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string runCommand(const std::string& cmd, int& status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = pclose(p);
  return out;
}

Source source(std::string type, std::vector<std::string> fields = {}) {
  Source s;
  s.ID = "s";
  s.URL = "https://example.com/news/feed.xml";
  s.Type = std::move(type);
  s.Fields = std::move(fields);
  s.Output = Output{"out/s.json", "json", false, ""};
  return s;
}

std::string rss(std::string_view items) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
         "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
         "<channel><title>News</title><link>https://example.com/</link>" +
         std::string(items) + "</channel></rss>\n";
}

std::string atom(std::string_view entries) {
  return "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>News</title>" + std::string(entries) + "</feed>";
}

// A record's canonical form without its digest member.
std::string shown(Record r) {
  r.Digest.clear();
  std::string s = *CanonicalJSON(r);
  const std::string tail = ",\"digest\":\"\"}";
  return s.substr(0, s.size() - tail.size()) + "}";
}

// Every record, one line each, or the error.
std::string outcome(const Result<Parsed>& p) {
  if (!p) return "error: " + p.error().Message();
  std::string out;
  for (const Record& r : p->Records) out += shown(r) + "\n";
  for (const std::string& w : p->Warnings) out += "warning: " + w + "\n";
  return out;
}

TEST(ZizozazParseFeed, Fields) {
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::string want;
  } cases[] = {
      {"relative link without guid is url and id", "rss", rss("<item><link> ../a/1.html </link></item>"),
       R"({"id":"https://example.com/a/1.html","url":"https://example.com/a/1.html"})"
       "\n"},
      {"guid over link, trimmed", "rss", rss("<item><guid isPermaLink='false'> g1 </guid><link>/x</link></item>"),
       R"({"id":"g1","url":"https://example.com/x"})"
       "\n"},
      {"encoded over description, pubDate over dc:date", "rss",
       rss("<item><guid>a</guid><description>short</description>"
           "<content:encoded><![CDATA[<p>Long <b>text</b></p>]]></content:encoded>"
           "<dc:date>2024-01-02</dc:date><pubDate> Mon, 01 Jan 2024 </pubDate></item>"),
       R"({"id":"a","description":"Long text","published":"Mon, 01 Jan 2024"})"
       "\n"},
      {"encoded and date outside their namespaces are not read", "rss",
       rss("<item><guid>a</guid><description>short</description><encoded>other</encoded>"
           "<date>2024</date></item>"),
       R"({"id":"a","description":"short"})"
       "\n"},
      {"dc:date without pubDate", "rss", rss("<item><guid>a</guid><dc:date> 2024-01-02 </dc:date></item>"),
       R"({"id":"a","published":"2024-01-02"})"
       "\n"},
      {"blank but present elements are taken", "rss",
       rss("<item><guid>a</guid><content:encoded>  </content:encoded><description>fallback</description>"
           "<pubDate> </pubDate><dc:date>2024</dc:date></item>"),
       R"({"id":"a"})"
       "\n"},
      {"later element wins, own text only", "rss",
       rss("<item><guid>a</guid><title>first</title><title>x<i>skipped</i>y</title></item>"),
       R"({"id":"a","title":"xy"})"
       "\n"},
      {"categories cleaned", "rss",
       rss("<item><guid>a</guid><category>News</category><category>news </category><category></category>"
           "<category> Big\n Data</category></item>"),
       R"({"id":"a","tags":["News","Big Data"]})"
       "\n"},
      {"escaped markup in a title", "rss",
       rss("<item><guid>a</guid><title>&lt;p&gt;A &lt;b&gt;bold&lt;/b&gt;word&lt;/p&gt;</title></item>"),
       R"({"id":"a","title":"A bold word"})"
       "\n"},
      {"item without guid and link", "rss", rss("<item><title>t</title></item><item><guid>b</guid></item>"),
       "{\"id\":\"b\"}\nwarning: RSS item missing GUID and URL; skipped\n"},
      {"items beside channel are not seen", "rss",
       "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\">"
       "<channel><title>c</title></channel><item><link>https://e.x/1</link></item></rdf:RDF>",
       ""},
      {"alternate link over self", "atom",
       atom("<entry><link rel='self' href='/self'/><link rel='alternate' href='/alt'/></entry>"),
       R"({"id":"https://example.com/alt","url":"https://example.com/alt"})"
       "\n"},
      {"a link without rel is alternate", "atom",
       atom("<entry><id>e</id><link rel='enclosure' href='/a.mp3'/><link href='p'/></entry>"),
       R"({"id":"e","url":"https://example.com/news/p"})"
       "\n"},
      {"xhtml content without summary gives no description", "atom",
       atom("<entry><id>e</id><content type='xhtml'><div xmlns='http://www.w3.org/1999/xhtml'><p>x</p></div>"
            "</content><updated>2005-07-31T12:29:29Z</updated></entry>"),
       R"({"id":"e","published":"2005-07-31T12:29:29Z"})"
       "\n"},
      {"summary over content, published over updated, terms", "atom",
       atom("<entry><id> e </id><title type='html'>&lt;b&gt;T&lt;/b&gt;</title><summary>s</summary>"
            "<content>c</content><published>p</published><updated>u</updated>"
            "<category term='News'/><category term='news '/><category term=''/></entry>"),
       R"({"id":"e","title":"T","description":"s","published":"p","tags":["News"]})"
       "\n"},
      {"entries nested deeper are not seen", "atom", atom("<entry><id>a</id></entry><x><entry><id>b</id></entry></x>"),
       "{\"id\":\"a\"}\n"},
      {"entry without id and link", "atom", atom("<entry><title>t</title></entry>"),
       "warning: Atom entry missing ID and URL; skipped\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(Parse(kBase, c.body, source(c.type))), c.want) << c.name;
}

TEST(ZizozazParseFeed, FieldsListKeepsOnlyWhatItNames) {
  auto item = [](std::string_view description) {
    return rss("<item><guid>a</guid><title>T</title><link>/l</link><description>" + std::string(description) +
               "</description><pubDate>p</pubDate><category>c</category></item>");
  };
  auto one = Parse(kBase, item("one"), source("rss", {"title"}));
  auto two = Parse(kBase, item("two"), source("rss", {"title"}));
  ASSERT_TRUE(one && two);
  ASSERT_EQ(one->Records.size(), 1u);
  EXPECT_EQ(*CanonicalJSON(one->Records[0]), R"({"id":"a","title":"T","digest":")" + one->Records[0].Digest + "\"}");
  EXPECT_EQ(one->Records[0].Digest, two->Records[0].Digest);

  auto all_one = Parse(kBase, item("one"), source("rss"));
  auto all_two = Parse(kBase, item("two"), source("rss"));
  ASSERT_TRUE(all_one && all_two);
  EXPECT_NE(all_one->Records[0].Digest, all_two->Records[0].Digest);
}

TEST(ZizozazParseFeed, StrictXML) {
  const std::string good = "<item><guid>a</guid></item>";
  struct Case {
    const char* name;
    std::string type, body;
    std::string want;  // the start of the error, or "" for no records and no error
  } cases[] = {
      {"declared latin-1", "rss", "<?xml version='1.0' encoding='ISO-8859-1'?>" + rss(good).substr(38),
       "parse RSS: document declares encoding \"ISO-8859-1\""},
      {"named html entity", "rss", rss("<item><guid>a&nbsp;b</guid></item>"), "parse RSS: undefined entity"},
      {"syntax error after the items", "rss", rss(good) + "<oops", "parse RSS: "},
      {"truncated", "atom", atom("<entry><id>a</id></entry>").substr(0, 60), "parse Atom: "},
      {"entity declarations", "atom", "<!DOCTYPE feed [<!ENTITY a 'x'>]>" + atom("<entry><id>&a;</id></entry>"),
       "parse Atom: entity declaration \"a\" is not allowed"},
      {"not a feed", "rss", "{\"json\": true}", "parse RSS: "},
      {"unknown type", "json", rss(good), "unsupported source type \"json\""},
  };
  for (const Case& c : cases) {
    std::string got = outcome(Parse(kBase, c.body, source(c.type)));
    EXPECT_EQ(got.substr(0, 7 + std::string(c.want).size()), "error: " + c.want) << c.name << ": " << got;
  }
}

std::string itemsOf(int n, int skipped_first = 0) {
  std::string items;
  items.reserve(static_cast<size_t>(n) * 32);
  for (int i = 0; i < n; ++i) {
    items +=
        i < skipped_first ? "<item><title>t</title></item>" : "<item><guid>g" + std::to_string(i) + "</guid></item>";
  }
  return items;
}

TEST(ZizozazParseFeed, Bounds) {
  // Exactly the cap is read; a byte more fails before anything is parsed.
  std::string body = rss("<item><guid>a</guid></item>");
  body.resize(kMaxSourceBytes, ' ');
  auto at_cap = Parse(kBase, body, source("rss"));
  ASSERT_TRUE(at_cap) << at_cap.error().Message();
  EXPECT_EQ(at_cap->Records.size(), 1u);
  auto over = Parse(kBase, std::string(kMaxSourceBytes + 1, '<'), source("rss"));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(netfetch::ErrResponseTooLarge));
  EXPECT_EQ(over.error().Message(), "response body exceeds 5 MiB");

  auto many = Parse(kBase, rss(itemsOf(10000)), source("rss"));
  ASSERT_TRUE(many) << many.error().Message();
  EXPECT_EQ(many->Records.size(), 10000u);
  // Skipped items count towards the cap.
  EXPECT_EQ(outcome(Parse(kBase, rss(itemsOf(10001, 1)), source("rss"))),
            "error: parse RSS: source has more than 10000 records");

  auto skipped = Parse(kBase, rss(itemsOf(150, 150)), source("rss"));
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->Records.empty());
  ASSERT_EQ(skipped->Warnings.size(), 101u);
  EXPECT_EQ(skipped->Warnings[99], "RSS item missing GUID and URL; skipped");
  EXPECT_EQ(skipped->Warnings[100], "additional skipped record warnings omitted");

  EXPECT_EQ(
      outcome(Parse(kBase, rss("<item><guid>a</guid></item><item><guid>b</guid></item><item><guid>a</guid></item>"),
                    source("rss"))),
      "error: duplicate record id \"a\"");
}

Source listing(std::map<std::string, FieldSelector> fields, std::string item = "li.item") {
  Source s = source("html");
  s.Select = Selector{std::move(item), std::move(fields)};
  return s;
}

TEST(ZizozazParseHTML, Listing) {
  const std::string page =
      "<!doctype html><ul>"
      "<li class=item data-id=1><a href='/p/1'>First <b>one</b></a><span class=tag>a</span>"
      "<span class=tag>b</span><span class=tag> </span><h3>T1</h3><h3>T2</h3>"
      "<em class=who> ann </em><em class=mood></em></li>"
      "<li class=item><a href='/p/2'>no id</a></li>"
      "<li class=item data-id=3><a href='https://other.example/3'>Third<script>var x;</script></a>"
      "<span class=tag>c, d</span><span class=tag>C</span></li>"
      "</ul>";
  Source s = listing({{"id", {":scope", "data-id"}},
                      {"url", {"a", "href"}},
                      {"title", {"h3", ""}},
                      {"description", {"a", ""}},
                      {"tags", {"span.tag", ""}},
                      {"who", {"em.who", ""}},
                      {"mood", {"em.mood", ""}}});
  EXPECT_EQ(
      outcome(Parse(kBase, page, s)),
      R"({"id":"1","title":"T1","url":"https://example.com/p/1","description":"First one","tags":["a","b"],"fields":{"who":"ann"}})"
      "\n"
      R"({"id":"3","url":"https://other.example/3","description":"Third","tags":["c","d","C"]})"
      "\n");

  // ":scope" reads the item's own attribute, named in any case.
  EXPECT_EQ(outcome(Parse(kBase, "<p><a class=self href='x/1'>one</a></p>",
                          listing({{"id", {":scope", "HREF"}}, {"url", {":scope", "href"}}}, "a.self"))),
            R"({"id":"x/1","url":"https://example.com/news/x/1"})"
            "\n");

  std::string big = "<ul>";
  for (int i = 0; i < 10001; ++i) big += "<li class=item>" + std::to_string(i) + "</li>";
  EXPECT_EQ(outcome(Parse(kBase, big, listing({{"id", {":scope", ""}}}))),
            "error: HTML listing has more than 10000 records");
  EXPECT_EQ(outcome(Parse(kBase, page, listing({{"id", {"a", ""}}}, "li:bogus"))).substr(0, 29),
            "error: invalid CSS selector: ");
}

// Nested items each carry the whole page's text, so their records together pass the
// normalised-size cap long before the body does.
TEST(ZizozazParseHTML, NormalizedSizeCap) {
  std::string page(3 << 20, 'x');
  for (int i = 0; i < 11; ++i) page = "<div id=d" + std::to_string(i) + ">" + page + "</div>";
  auto got = Parse(kBase, page, listing({{"id", {":scope", "id"}}, {"description", {":scope", ""}}}, "div"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "normalized records exceed 32 MiB");
}

std::string repeated(std::string_view piece, int n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Pages whose tree would cost the builder the square of their size are refused before
// it runs, naming the bound; pages as wide or as sloppy but shallow still parse.
TEST(ZizozazParseHTML, NestingAndElementBounds) {
  const std::string deep = "HTML nests deeper than 512 elements";
  std::string reopened;  // every paragraph reopens the bold elements left open before it
  for (int i = 0; i < 10000; ++i) reopened += "<b id=" + std::to_string(i) + "><p>y";
  std::string identical;  // alike formatting elements are reopened three at a time
  for (int i = 0; i < 2000; ++i) identical += "<font color=red><p class=i id=f" + std::to_string(i) + ">y";
  struct Case {
    const char* name;
    std::string page;
    std::string error;  // "" parses
  } cases[] = {
      {"nested divs", "<html><body>" + repeated("<div>", 100000) + "<p class=i id=deep>x</p>", deep},
      {"nested self-closed divs", repeated("<div/>", 600) + "<p class=i id=deep>x</p>", deep},
      {"reopened bold", reopened, deep},
      {"nested tables", repeated("<table><tr><td>", 200) + "<p class=i id=deep>x</p>", deep},
      {"nested lists", repeated("<ul><li>", 300) + "<p class=i id=deep>x</p>", deep},
      {"too many elements", repeated("<br>", 500001) + "<p class=i id=deep>x</p>", "HTML has more than 500000 elements"},
      {"nested to the bound", repeated("<div>", 500) + "<p class=i id=deep>x</p>", ""},
      {"unclosed list items", "<ul>" + repeated("<li>a", 100000) + "</ul><p class=i id=deep>x</p>", ""},
      {"unclosed paragraphs", repeated("<p>a", 100000) + "<p class=i id=deep>x</p>", ""},
      {"unclosed cells", "<table>" + repeated("<tr><td>a<td>b", 50000) + "</table><p class=i id=deep>x</p>", ""},
      {"alike formatting", identical + "<p class=i id=deep>x</p>", ""},
      {"closed formatting", repeated("<b><i>a</i></b><a href=x>l</a>", 50000) + "<p class=i id=deep>x</p>", ""},
      {"markup in text", "<script>" + repeated("<div>", 5000) + "</script><!--" + repeated("<div>", 5000) +
                             "--><p class=i id=deep title='" + repeated("<div>", 5000) + "'>x</p>",
       ""},
  };
  for (const Case& c : cases) {
    auto got = Parse(kBase, c.page, listing({{"id", {":scope", "id"}}}, "p.i"));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      ASSERT_FALSE(got->Records.empty()) << c.name;
      EXPECT_EQ(got->Records.back().ID, "deep") << c.name;
    } else {
      EXPECT_EQ(outcome(got), "error: parse HTML: " + c.error) << c.name;
    }
  }
  // Feed text with markup takes the same parser and fails its source the same way.
  const std::string description =
      "<item><guid>g</guid><description><![CDATA[" + repeated("<div>", 40000) + "x]]></description></item>";
  EXPECT_EQ(outcome(Parse(kBase, rss(description), source("rss"))), "error: parse RSS: parse HTML: " + deep);
  EXPECT_EQ(outcome(Parse(kBase, atom("<entry><id>e</id><title type=\"html\">" + repeated("&lt;i&gt;", 600) +
                                          "x</title></entry>"),
                          source("atom"))),
            "error: parse Atom: parse HTML: " + deep);
}

TEST(ZizozazParseText, NodeText) {
  auto doc = html::Parse(
      "<div id=t>Hello<b>bold</b>plain<script>no</script><style>s{}</style><noscript>n</noscript>"
      "<template>t</template>\xc2\xa0 end\n<i>x</i></div>");
  ASSERT_TRUE(doc);
  auto sel = selector::compileSelector("#t");
  ASSERT_TRUE(sel);
  auto found = sel->Select(doc->Root());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(nodeText(*found[0]), "Hello bold plain end x");
}

TEST(ZizozazParseText, CleanTextTagsAndURLs) {
  const std::pair<const char*, const char*> texts[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a \n\t b\xc2\xa0 c ", "a b c"},
      {"&amp; stays", "&amp; stays"},
      {"<p>A <b>bold</b>word</p>", "A bold word"},
      {"a < b &amp; c", "a < b & c"},
  };
  for (const auto& [in, want] : texts) EXPECT_EQ(cleanText(in).value_or("?"), want) << in;

  EXPECT_EQ(cleanTags({"News", "news ", "", " Big\n  Data ", "big data", "NEWS", "x"}),
            (std::vector<std::string>{"News", "Big Data", "x"}));

  const std::optional<net::URL> rfc = *net::ParseURL("http://a/b/c/d;p?q");
  struct Case {
    const std::optional<net::URL>& base;
    const char* text;
    const char* want;
  } urls[] = {
      {rfc, " ../g ", "http://a/b/g"},
      {rfc, "g;x=1/../y", "http://a/b/c/y"},
      {rfc, "", ""},
      {rfc, "  ", ""},
      {rfc, "http://h:bad/", ""},
      {rfc, "%zz", ""},
      {rfc, "mailto:a@b.example", "mailto:a@b.example"},
      {std::nullopt, "rel/p?q", "rel/p?q"},
      {std::nullopt, "ftp://h/x/../y", "ftp://h/x/../y"},
  };
  for (const Case& c : urls) EXPECT_EQ(absoluteURL(c.base, c.text), c.want) << c.text;
}

// The digest is checked against an independent encoder: Python's json with the same
// member order and no escaping of markup characters.
TEST(ZizozazParseText, DigestMatchesAnIndependentEncoding) {
  int status = 0;
  runCommand("/usr/bin/python3 -c 'import json, hashlib' 2>/dev/null", status);
  if (status != 0) GTEST_SKIP() << "python3 is not installed";
  Record r;
  r.ID = "x";
  r.Title = "Caf\xc3\xa9 <b> & \"q\"";
  r.URL = "https://example.com/a?b=1&c=2";
  r.Tags = {"a", "b"};
  r.Fields = {{"k", "v"}, {"a", "w"}};
  const std::string script =
      "import json, hashlib\n"
      "rec = {'id': 'x', 'title': 'Caf\\u00e9 <b> & \"q\"', 'url': 'https://example.com/a?b=1&c=2',\n"
      "       'tags': ['a', 'b'], 'fields': {'a': 'w', 'k': 'v'}, 'digest': ''}\n"
      "print(hashlib.sha256(json.dumps(rec, separators=(',', ':'), ensure_ascii=False).encode()).hexdigest())\n";
  const std::string path = ::testing::TempDir() + "/digest_ref.py";
  std::ofstream(path) << script;
  std::string want = runCommand("/usr/bin/python3 " + path, status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(withDigest(r).Digest + "\n", want);
}

// Real feeds from Debian packages: each parses or fails behind its type's prefix.
TEST(ZizozazParseRealFeeds, GofeedTestdataParseOrFailCleanly) {
  size_t parsed = 0, failed = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kFeeds + "gofeed")) {
    if (!e.is_regular_file() || e.path().extension() != ".xml") continue;
    const std::string body = slurp(e.path());
    const bool is_atom =
        e.path().string().find("/atom/") != std::string::npos ||
        (e.path().string().find("/rss/") == std::string::npos && body.find("<feed") != std::string::npos);
    auto got = Parse(kBase, body, source(is_atom ? "atom" : "rss"));
    if (got) {
      ++parsed;
      continue;
    }
    ++failed;
    const std::string msg = got.error().Message();
    EXPECT_EQ(msg.rfind(is_atom ? "parse Atom: " : "parse RSS: ", 0), 0u) << e.path() << ": " << msg;
  }
  EXPECT_EQ(parsed + failed, 495u);
  EXPECT_GT(parsed, 400u) << failed << " failed";
  std::printf("gofeed testdata: %zu parsed, %zu refused\n", parsed, failed);
}

TEST(ZizozazParseRealFeeds, LibxmlRssPerlExamples) {
  // Items beside channel: no records and no error.
  for (const char* file : {"0.9/linuxtoday.rdf", "0.9/slashdot.rdf", "1.0/rss1.0.rdf"}) {
    EXPECT_EQ(outcome(Parse(kBase, slurp(kFeeds + "libxml-rss-perl/" + file), source("rss"))), "") << file;
  }
  // Declared in Latin-1, which is never read.
  for (const char* file : {"1.0/slash.rdf", "0.91/fm0.91_full.rdf"}) {
    EXPECT_EQ(outcome(Parse(kBase, slurp(kFeeds + "libxml-rss-perl/" + file), source("rss"))),
              "error: parse RSS: document declares encoding \"ISO-8859-1\"; only UTF-8 is read")
        << file;
  }
  // These declare an external DTD on the web; nothing is fetched or opened for it.
  for (const char* file :
       {"0.91/fm.rdf", "0.91/fm0.91.rdf", "0.91/xmlnews.rdf", "2.0/flickr-rss-with-both-desc-and-media-desc.xml",
        "2.0/rss-2.0-sample-from-rssboard-multiple-skip-days-and-hours.xml"}) {
    auto got = Parse(kBase, slurp(kFeeds + "libxml-rss-perl/" + file), source("rss"));
    ASSERT_TRUE(got) << file << ": " << got.error().Message();
    EXPECT_FALSE(got->Records.empty()) << file;
  }
}

// Where the rules agree (entries, their id or guid, link and title text), our answers
// are feedparser's on the RSS 2.0 and Atom 1.0 fixtures.
TEST(ZizozazParseRealFeeds, AgreesWithFeedparser) {
  int status = 0;
  runCommand("/usr/bin/python3 -c 'import feedparser' 2>/dev/null", status);
  if (status != 0) GTEST_SKIP() << "python3-feedparser is not installed";
  const std::pair<std::string, const char*> files[] = {
      {kFeeds + "libxml-rss-perl/2.0/flickr-rss-with-both-desc-and-media-desc.xml", "rss"},
      {kFeeds + "libxml-rss-perl/2.0/rss-2.0-sample-from-rssboard-multiple-skip-days-and-hours.xml", "rss"},
      {kFeeds + "rfc4287/minimal.xml", "atom"},
      {kFeeds + "rfc4287/extensive.xml", "atom"},
  };
  std::string cmd = "/usr/bin/python3 " + std::string(ZAR_SOURCE_DIR) + "/tests/zizozaz/feedparser_ref.py";
  for (const auto& [path, type] : files) cmd += " " + path;
  auto ref = json::Parse(runCommand(cmd, status));
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(ref) << ref.error().Message();
  for (const auto& [path, type] : files) {
    auto ours = Parse(std::nullopt, slurp(path), source(type));
    ASSERT_TRUE(ours) << path << ": " << ours.error().Message();
    const json::Value* theirs = ref->Get(path);
    ASSERT_NE(theirs, nullptr) << path;
    ASSERT_EQ(ours->Records.size(), theirs->Elements().size()) << path;
    for (size_t i = 0; i < ours->Records.size(); ++i) {
      const Record& r = ours->Records[i];
      const json::Value& e = theirs->Elements()[i];
      const std::string& link = e.Get("link")->AsString();
      EXPECT_EQ(r.ID, e.Get("id")->AsString().empty() ? link : e.Get("id")->AsString()) << path << " #" << i;
      EXPECT_EQ(r.URL, link) << path << " #" << i;
      EXPECT_EQ(r.Title, e.Get("title")->AsString()) << path << " #" << i;
    }
  }
}

TEST(ZizozazParseRealFeeds, ValgrindTableOfContents) {
  const std::optional<net::URL> page = *net::ParseURL("https://valgrind.org/docs/manual/manual-core.html");
  auto got = Parse(page, slurp(std::string(ZAR_SOURCE_DIR) + "/tests/fixtures/html/manual-core.html"),
                   listing({{"id", {"a", "href"}}, {"url", {"a", "href"}}, {"title", {"a", ""}}}, "div.toc dt"));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Records.size(), 24u);
  EXPECT_EQ(got->Records[0].ID, "manual-core.html#manual-core.whatdoes");
  EXPECT_EQ(got->Records[0].URL, "https://valgrind.org/docs/manual/manual-core.html#manual-core.whatdoes");
  EXPECT_EQ(got->Records[0].Title, "2.1. What Valgrind does with your program");
  EXPECT_EQ(got->Records[23].Title, "2.15. Warning Messages You Might See");
}

}  // namespace
}  // namespace zar::zizozaz
