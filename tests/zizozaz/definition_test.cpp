#include "zizozaz/definition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zar::zizozaz {
namespace {

Source rssSource(std::string id, std::string path) {
  Source s;
  s.ID = std::move(id);
  s.URL = "https://example.com/feed.xml";
  s.Type = "rss";
  s.Output.Path = std::move(path);
  s.Output.Format = "json";
  return s;
}

Source htmlSource() {
  Source s = rssSource("page", "out/page.json");
  s.Type = "html";
  s.Select = Selector{};
  s.Select->Item = "article.post";
  s.Select->Fields["id"] = FieldSelector{"a", "href"};
  s.Select->Fields["title"] = FieldSelector{"h2", ""};
  return s;
}

// n rss sources with distinct ids and outputs.
void setSources(Definition& d, int n) {
  d.Sources.clear();
  for (int i = 0; i < n; ++i) d.Sources.push_back(rssSource("s" + std::to_string(i), "o/" + std::to_string(i)));
}

Definition valid() {
  Definition d;
  d.Schema = "zar.grab/v1";
  d.Name = "News";
  d.Sources.push_back(rssSource("news", "feeds/news.json"));
  return d;
}

std::string errorOf(const Status& st) { return st ? std::string("<ok>") : st.error().Message(); }

TEST(ZizozazValidate, Rules) {
  struct Case {
    std::string name;
    std::function<void(Definition&)> change;
    std::string want;  // "<ok>" for a pass
  };
  const std::string kName = "name: required and must be at most 200 characters";
  const std::string kSources = "sources: must contain between 1 and 100 sources";
  const std::string kInterval = "schedule.interval: must be a duration between 5m0s and 720h0m0s";
  const std::string kURL = "sources[0].url: must be an absolute HTTPS URL without user information or fragment";
  const std::string kCred = "sources[0].url: credential-like query parameters are not supported";
  const std::string kNorm = "sources[0].output.path: must be a normalized project-relative path";
  const std::string kGz = "sources[0].output.path: must end in .gz exactly when output.gzip is true";
  auto url = [](std::string u) { return [u](Definition& d) { d.Sources[0].URL = u; }; };
  auto field = [&](std::string name) {
    return Case{"html field " + name,
                [name](Definition& d) {
                  d.Sources[0] = htmlSource();
                  d.Sources[0].Select->Fields[name] = FieldSelector{"span", ""};
                },
                name == "my_field-2" ? "<ok>" : "sources[0].select.fields." + name + ": unsupported field or empty selector"};
  };
  auto outPath = [&](std::string p, std::string want) {
    return Case{"output " + p, [p](Definition& d) { d.Sources[0].Output.Path = p; }, want};
  };
  const std::vector<Case> cases = {
      {"valid", [](Definition&) {}, "<ok>"},
      {"schema", [](Definition& d) { d.Schema = "zar.grab/v2"; }, "schema: must be \"zar.grab/v1\""},
      {"name of 200 bytes", [](Definition& d) { d.Name = std::string(200, 'n'); }, "<ok>"},
      {"name of 201 bytes", [](Definition& d) { d.Name = std::string(201, 'n'); }, kName},
      {"blank name", [](Definition& d) { d.Name = " \t\n "; }, kName},
      {"100 sources",
       [](Definition& d) { setSources(d, 100); },
       "<ok>"},
      {"no sources", [](Definition& d) { d.Sources.clear(); }, kSources},
      {"101 sources",
       [](Definition& d) { setSources(d, 101); },
       kSources},
      {"interval 5m", [](Definition& d) { d.Schedule = Schedule{"5m"}; }, "<ok>"},
      {"interval 720h", [](Definition& d) { d.Schedule = Schedule{"720h"}; }, "<ok>"},
      {"interval 1h30m", [](Definition& d) { d.Schedule = Schedule{"1h30m"}; }, "<ok>"},
      {"interval 4m59s", [](Definition& d) { d.Schedule = Schedule{"4m59s"}; }, kInterval},
      {"interval 720h1s", [](Definition& d) { d.Schedule = Schedule{"720h1s"}; }, kInterval},
      {"interval empty", [](Definition& d) { d.Schedule = Schedule{""}; }, kInterval},
      {"interval daily", [](Definition& d) { d.Schedule = Schedule{"daily"}; }, kInterval},
      {"duplicate id",
       [](Definition& d) { d.Sources.push_back(rssSource("news", "feeds/other.json")); },
       "sources[1].id: required, unique, at most 64 characters"},
      {"empty id", [](Definition& d) { d.Sources[0].ID = ""; }, "sources[0].id: required, unique, at most 64 characters"},
      {"id of 65 bytes", [](Definition& d) { d.Sources[0].ID = std::string(65, 'i'); },
       "sources[0].id: required, unique, at most 64 characters"},
      {"http", url("http://example.com/feed"), kURL},
      {"user information", url("https://user:pw@example.com/feed"), kURL},
      {"empty user information", url("https://@example.com/feed"), kURL},
      {"fragment", url("https://example.com/feed#top"), kURL},
      {"no host", url("https:///feed"), kURL},
      {"relative", url("/feed"), kURL},
      {"capital scheme", url("HTTPS://example.com/feed"), "<ok>"},
      {"API_KEY", url("https://example.com/feed?API_KEY=1"), kCred},
      {"Access_Token", url("https://example.com/feed?a=1&Access_Token=x"), kCred},
      {"escaped key", url("https://example.com/feed?api%5Fkey=x"), kCred},
      {"key after a semicolon", url("https://example.com/feed?a=1;token=x"), kCred},
      {"apikeys and keyword", url("https://example.com/feed?apikeys=1&keyword=2"), "<ok>"},
      {"url of 2049 bytes", url("https://example.com/" + std::string(2029, 'a')),
       "sources[0].url: exceeds 2048 characters"},
      {"title twice", [](Definition& d) { d.Sources[0].Fields = {"title", "url", "title"}; },
       "sources[0].fields: unsupported or duplicate field \"title\""},
      {"unknown rss field", [](Definition& d) { d.Sources[0].Fields = {"body"}; },
       "sources[0].fields: unsupported or duplicate field \"body\""},
      {"only id", [](Definition& d) { d.Sources[0].Fields = {"id"}; }, "<ok>"},
      {"select on rss", [](Definition& d) { d.Sources[0].Select = Selector{}; },
       "sources[0].select: only valid for html sources"},
      {"bad type", [](Definition& d) { d.Sources[0].Type = "json"; }, "sources[0].type: must be rss, atom, or html"},
      {"html", [](Definition& d) { d.Sources[0] = htmlSource(); }, "<ok>"},
      {"html without select",
       [](Definition& d) {
         d.Sources[0] = htmlSource();
         d.Sources[0].Select.reset();
       },
       "sources[0].select.item: required CSS selector for html sources"},
      {"html blank item",
       [](Definition& d) {
         d.Sources[0] = htmlSource();
         d.Sources[0].Select->Item = "  ";
       },
       "sources[0].select.item: required CSS selector for html sources"},
      {"html bad item",
       [](Definition& d) {
         d.Sources[0] = htmlSource();
         d.Sources[0].Select->Item = "a[href";
       },
       "sources[0].select.item: invalid CSS selector: unterminated attribute selector"},
      {"html without id",
       [](Definition& d) {
         d.Sources[0] = htmlSource();
         d.Sources[0].Select->Fields.erase("id");
       },
       "sources[0].select.fields.id: required for stable HTML record identity"},
      field("Title"),
      field("1st"),
      field("digest"),
      field("fields"),
      field("my_field-2"),
      field(std::string(41, 'x')),
      {"html blank field selector",
       [](Definition& d) {
         d.Sources[0] = htmlSource();
         d.Sources[0].Select->Fields["title"].Selector = " ";
       },
       "sources[0].select.fields.title: unsupported field or empty selector"},
      {"html bad field selector",
       [](Definition& d) {
         d.Sources[0] = htmlSource();
         d.Sources[0].Select->Fields["title"].Selector = "h2::before";
       },
       "sources[0].select.fields.title.selector: invalid CSS selector: pseudo-elements are not supported"},
      {"html 32 fields",
       [](Definition& d) {
         d.Sources[0] = htmlSource();
         for (int i = 0; d.Sources[0].Select->Fields.size() < 32; ++i) {
           d.Sources[0].Select->Fields["f" + std::to_string(i)] = FieldSelector{"span", ""};
         }
       },
       "<ok>"},
      {"html 33 fields",
       [](Definition& d) {
         d.Sources[0] = htmlSource();
         for (int i = 0; d.Sources[0].Select->Fields.size() < 33; ++i) {
           d.Sources[0].Select->Fields["f" + std::to_string(i)] = FieldSelector{"span", ""};
         }
       },
       "sources[0].select.fields: at most 32 fields are allowed"},
      {"format", [](Definition& d) { d.Sources[0].Output.Format = "xml"; },
       "sources[0].output.format: must be json or jsonl"},
      outPath("feeds/news.json", "<ok>"),
      outPath("feeds\\news.json", "<ok>"),
      outPath("feeds//news.json", kNorm),
      outPath("./news.json", kNorm),
      outPath("feeds/", kNorm),
      outPath("/news.json", kNorm),
      outPath("..", kNorm),
      outPath("../news.json", kNorm),
      outPath("", kNorm),
      outPath(".zevarizov/x.json", "sources[0].output.path: .zevarizov is reserved for derived operational state"),
      outPath(".zevarizov", "sources[0].output.path: .zevarizov is reserved for derived operational state"),
      outPath(".zevarizovx/x.json", "<ok>"),
      {"gzip with .json", [](Definition& d) { d.Sources[0].Output.Gzip = true; }, kGz},
      {"no gzip with .json.gz", [](Definition& d) { d.Sources[0].Output.Path = "feeds/news.json.gz"; }, kGz},
      {"gzip with .json.gz",
       [](Definition& d) {
         d.Sources[0].Output.Path = "feeds/news.json.gz";
         d.Sources[0].Output.Gzip = true;
       },
       "<ok>"},
      {"bad change log", [](Definition& d) { d.Sources[0].Output.Changes = "a/../b"; },
       "sources[0].output.changes: must be a normalized project-relative path"},
      {"change log on own output", [](Definition& d) { d.Sources[0].Output.Changes = "feeds\\news.json"; },
       "sources[0].output.changes: path overlaps sources[0].output.path"},
      {"change log on first output",
       [](Definition& d) {
         Source s = rssSource("other", "other.json");
         s.Output.Changes = "feeds/news.json";
         d.Sources.push_back(s);
       },
       "sources[1].output.changes: path overlaps sources[0].output.path"},
      {"inside an earlier output",
       [](Definition& d) {
         d.Sources[0].Output.Path = "out";
         d.Sources.push_back(rssSource("other", "out/a.json"));
       },
       "sources[1].output.path: path overlaps sources[0].output.path"},
      {"holding an earlier output",
       [](Definition& d) {
         d.Sources[0].Output.Path = "out/a.json";
         d.Sources.push_back(rssSource("other", "out"));
       },
       "sources[1].output.path: path overlaps sources[0].output.path"},
      {"out and outer.json",
       [](Definition& d) {
         d.Sources[0].Output.Path = "out";
         d.Sources.push_back(rssSource("other", "outer.json"));
       },
       "<ok>"},
      // The first failure wins: a bad id stops before the bad URL of the same source.
      {"first failure",
       [](Definition& d) {
         d.Sources[0].ID = "";
         d.Sources[0].URL = "http://x";
         d.Sources[0].Output.Format = "";
       },
       "sources[0].id: required, unique, at most 64 characters"},
  };
  for (const Case& c : cases) {
    Definition d = valid();
    c.change(d);
    Definition before = d;
    EXPECT_EQ(errorOf(Validate(d)), c.want) << c.name;
    EXPECT_EQ(*CanonicalJSON(d), *CanonicalJSON(before)) << c.name << ": validation changed the definition";
  }
}

TEST(ZizozazValidate, DefinitionPath) {
  struct Case {
    std::string output, changes, def_path, want;
  };
  const std::string kOverlap = "sources.news.output.path: overlaps the .zizozaz definition";
  const Case cases[] = {
      {"_zizozaz/collections/a.zizozaz/x.json", "", "_zizozaz/collections/a.zizozaz", kOverlap},
      {"_zizozaz/collections/a.zizozaz", "", "_zizozaz/collections/a.zizozaz", kOverlap},
      {"_zizozaz", "", "_zizozaz/collections/a.zizozaz", kOverlap},
      {"_zizozaz\\collections\\a.zizozaz\\x.json", "", "_zizozaz/collections/a.zizozaz", kOverlap},
      {"feeds/news.json", "_zizozaz/collections/a.zizozaz", "_zizozaz\\collections\\a.zizozaz",
       "sources.news.output.changes: overlaps the .zizozaz definition"},
      {"_zizozaz/collections/a.zizozaz.json", "", "_zizozaz/collections/a.zizozaz", "<ok>"},
      {"feeds/news.json", "feeds/changes.jsonl", "_zizozaz/collections/a.zizozaz", "<ok>"},
  };
  for (const Case& c : cases) {
    Definition d = valid();
    d.Sources[0].Output.Path = c.output;
    d.Sources[0].Output.Changes = c.changes;
    EXPECT_EQ(errorOf(ValidateDefinitionPath(d, c.def_path)), c.want) << c.output << " at " << c.def_path;
  }
}

constexpr const char* kDoc = R"({
  "schema": "zar.grab/v1",
  "NAME": "News",
  "sources": [{"id": "news", "url": "https://example.com/feed.xml", "type": "rss",
               "output": {"path": "feeds/news.json", "format": "json"}}],
  "schedule": null
})";

// Pads kDoc with trailing blanks to exactly n bytes.
std::string padded(size_t n) {
  std::string s = kDoc;
  s.append(n - s.size(), ' ');
  return s;
}

TEST(ZizozazDecode, Documents) {
  struct Case {
    std::string name, text, want;  // want: "<ok>", or the error's message (a "..." suffix: its start)
  };
  const std::string doc = kDoc;
  const Case cases[] = {
      {"plain", doc, "<ok>"},
      {"exactly 1 MiB", padded(kMaxDefinitionBytes), "<ok>"},
      {"one byte more", padded(kMaxDefinitionBytes + 1), "definition JSON: exceeds 1 MiB"},
      {"trailing white space", doc + " \n\t\r\n", "<ok>"},
      {"second object", doc + "\n{}", "definition JSON: expected exactly one document"},
      {"trailing text", doc + " x", "definition JSON: expected exactly one document"},
      {"trailing brace", doc + "}", "definition JSON: expected exactly one document"},
      {"unknown top key", R"({"schema": "zar.grab/v1", "extra": 1})", "definition JSON: json: unknown field \"extra\""},
      {"unknown source key",
       R"({"schema": "zar.grab/v1", "name": "n", "sources": [{"id": "a", "bogus": true}]})",
       "definition JSON: json: unknown field \"bogus\""},
      {"unknown selector key",
       R"({"sources": [{"select": {"fields": {"id": {"selector": "a", "attr": "href"}}}}]})",
       "definition JSON: json: unknown field \"attr\""},
      {"type mismatch", R"({"name": 5})", "definition JSON: ..."},
      {"syntax error", R"({"name": )", "definition JSON: ..."},
      {"empty", "", "definition JSON: ..."},
      {"invalid, then trailing text", R"({"schema": "zar.grab/v2"} x)", "definition JSON: expected exactly one document"},
      {"validation unprefixed", R"({"schema": "zar.grab/v1"})", "name: required and must be at most 200 characters"},
  };
  for (const Case& c : cases) {
    auto def = Decode(std::string_view(c.text));
    std::string got = def ? "<ok>" : def.error().Message();
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3)) && got.size() > c.want.size() - 3)
          << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  auto def = Decode(std::string_view(kDoc));
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Name, "News");  // member names match without regard to case
  EXPECT_FALSE(def->Schedule.has_value());
}

TEST(ZizozazDecode, Reader) {
  // A reader that hands out a few bytes at a time, like a slow file.
  auto chunked = [](std::string text) {
    auto pos = std::make_shared<size_t>(0);
    return Reader([text = std::move(text), pos](char* buf, size_t n) -> Result<size_t> {
      size_t k = std::min({n, size_t{7}, text.size() - *pos});
      std::memcpy(buf, text.data() + *pos, k);
      *pos += k;
      return k;
    });
  };
  EXPECT_TRUE(Decode(chunked(kDoc)));
  auto big = Decode(chunked(padded(kMaxDefinitionBytes + 1)));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "definition JSON: exceeds 1 MiB");
  auto broken = Decode(Reader([](char*, size_t) -> Result<size_t> { return Fail("disk on fire"); }));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "definition JSON: disk on fire");
}

TEST(ZizozazCanonical, Encoding) {
  Definition d = valid();
  d.Name = "<&> \"q\" \\ \x01\x1f\b\f\n\r\t \u2028\u2029 \xff end";
  d.Sources[0] = htmlSource();
  d.Sources[0].Select->Fields["zeta"] = FieldSelector{"i", ""};
  d.Sources[0].Select->Fields["author"] = FieldSelector{"b", ""};
  d.Schedule = Schedule{"1h"};
  EXPECT_EQ(*CanonicalJSON(d),
            R"({"schema":"zar.grab/v1","name":"<&> \"q\" \\ \u0001\u001f\b\f\n\r\t \u2028\u2029 \ufffd end",)"
            R"("sources":[{"id":"page","url":"https://example.com/feed.xml","type":"html",)"
            R"("select":{"item":"article.post","fields":{"author":{"selector":"b"},"id":{"selector":"a","attribute":"href"},)"
            R"("title":{"selector":"h2"},"zeta":{"selector":"i"}}},"output":{"path":"out/page.json","format":"json"}}],)"
            R"("schedule":{"interval":"1h"}})");

  // Omitted when empty: fields, select, gzip, changes, schedule; shown when set.
  Definition e = valid();
  EXPECT_EQ(*CanonicalJSON(e),
            R"({"schema":"zar.grab/v1","name":"News","sources":[{"id":"news","url":"https://example.com/feed.xml",)"
            R"("type":"rss","output":{"path":"feeds/news.json","format":"json"}}]})");
  e.Sources[0].Fields = {"id", "title"};
  e.Sources[0].Output.Path = "feeds/news.json.gz";
  e.Sources[0].Output.Gzip = true;
  e.Sources[0].Output.Changes = "feeds/changes.jsonl.gz";
  EXPECT_EQ(*CanonicalJSON(e),
            R"({"schema":"zar.grab/v1","name":"News","sources":[{"id":"news","url":"https://example.com/feed.xml",)"
            R"("type":"rss","fields":["id","title"],"output":{"path":"feeds/news.json.gz","format":"json","gzip":true,)"
            R"("changes":"feeds/changes.jsonl.gz"}}]})");

  // A decoded copy gives the same bytes, whatever the order and case of its members.
  auto again = Decode(std::string_view(
      R"({"Sources":[{"output":{"changes":"feeds/changes.jsonl.gz","GZIP":true,"format":"json","path":"feeds/news.json.gz"},)"
      R"("fields":["id","title"],"type":"rss","url":"https://example.com/feed.xml","id":"news"}],"name":"News","schema":"zar.grab/v1"})"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*CanonicalJSON(*again), *CanonicalJSON(e));
}

}  // namespace
}  // namespace zar::zizozaz
