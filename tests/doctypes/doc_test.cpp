#include "doctypes/doc.h"

#include <gtest/gtest.h>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "doctypes/crunch.h"
#include "doctypes/geometry.h"
#include "doctypes/meta.h"
#include "doctypes/view.h"
#include "files/index/errors.h"

namespace zar::doctypes {
namespace {

const Registry& Builtins() {
  static Registry reg = std::move(*Load(""));
  return reg;
}
const Type* T(const char* id) { return Builtins().Get(id); }

std::string ParseError(std::string_view json, const char* type) {
  auto d = Parse(json, T(type));
  return d ? "ok" : d.error().Message();
}

TEST(Geometry, ShapesCentroidsAndBoxes) {
  auto square = decodeGeometry(R"({"type":"Polygon","coordinates":[[[0,0],[2,0],[2,2],[0,2],[0,0]]]})");
  ASSERT_TRUE(square.has_value());
  EXPECT_DOUBLE_EQ(square->CentroidLon, 0.8);
  EXPECT_DOUBLE_EQ(square->CentroidLat, 0.8);
  EXPECT_EQ(square->East, 2);
  EXPECT_EQ(square->North, 2);
  auto coll = decodeGeometry(
      R"({"type":" GeometryCollection ","geometries":[{"type":"Point","coordinates":[0,0]},)"
      R"({"type":"LineString","coordinates":[[2,0],[4,0]]}],"bbox":[1]})");
  ASSERT_TRUE(coll.has_value());
  EXPECT_EQ(coll->Type, "GeometryCollection");
  EXPECT_DOUBLE_EQ(coll->CentroidLon, 1.5);
  EXPECT_EQ(coll->West, 0);
  EXPECT_EQ(coll->East, 4);
  EXPECT_NE(coll->Raw.find("bbox"), std::string::npos);
  auto pt = decodeGeometry(R"({"type":"Point","coordinates":[23.6461,37.9422,5]})");
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(formatCoord(pt->CentroidLon), "23.6461");
  EXPECT_EQ(pt->South, 37.9422);
  for (const char* bad : {R"({"type":"Point","coordinates":[181,0]})", R"({"type":"Point","coordinates":[0,91]})",
                          R"({"type":"Point","coordinates":[10]})", R"({"type":"Point","coordinates":[1,2,3,4]})",
                          R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[0,0]]]})",
                          R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1]]]})",
                          R"({"type":"LineString","coordinates":[[0,0]]})", R"({"type":"point","coordinates":[0,0]})",
                          R"({"type":5})", R"({"type":"GeometryCollection","geometries":[]})", R"([1])", "null"}) {
    EXPECT_FALSE(decodeGeometry(bad).has_value()) << bad;
  }
  EXPECT_TRUE(decodeGeometry(R"({"type":"MultiPoint","coordinates":[[0,0]]})").has_value());
}

TEST(Geometry, TextGPSAndBoxes) {
  EXPECT_EQ(formatCoord(10), "10");
  EXPECT_EQ(formatCoord(0.0000001), "0.0000001");
  EXPECT_EQ(formatCoord(-0.0), "0");
  GPSPosition p = ParseGPS("37.942200 N, 23.646100 E");
  EXPECT_TRUE(p.OK);
  EXPECT_DOUBLE_EQ(p.Lon, 23.6461);
  EXPECT_DOUBLE_EQ(p.Lat, 37.9422);
  p = ParseGPS("37.9 n, 23.6 w");
  EXPECT_TRUE(p.OK);
  EXPECT_DOUBLE_EQ(p.Lon, -23.6);
  for (const char* bad : {"37.9 N 23.6 E", "37.9N, 23.6E", "37.9 X, 23.6 E", "", "1 N, 2 E, 3"})
    EXPECT_FALSE(ParseGPS(bad).OK) << bad;
  EXPECT_TRUE(BBoxIntersects({0, 0, 1, 1}, {1, 1, 2, 2}));
  EXPECT_FALSE(BBoxIntersects({0, 0, 1, 1}, {1.5, 0, 2, 1}));
}

TEST(Parse, GenericShapeRules) {
  struct Case {
    const char* json;
    const char* type;
    const char* want;
  };
  const char* when = R"("when":[{"start":"2026-09-07T09:00:00Z","end":"2026-09-07T10:00:00Z"}])";
  std::string ev = std::string("{\"title\":\"Walk\",") + when;
  std::vector<std::pair<std::string, const char*>> cases = {
      {R"({"title":"  "})", "could not read document"},
      {R"({"title":null,"body":"x"})", "could not read document"},
      {R"({"Title":"x"})", "could not read document"},
      {R"([1])", "could not read document"},
      {"null", "could not read document"},
      {"{", "could not read document"},
      {R"({"title":5})", "could not read document"},
      {R"({"title":"t","body":null})", "ok"},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(ParseError(json, "note"), want) << json;
  std::vector<std::pair<std::string, const char*>> events = {
      {R"({"title":"x","when":[]})", "could not read document"},
      {R"({"title":"x","when":null})", "could not read document"},
      {R"({"title":"x"})", "could not read document"},
      {ev + "}", "ok"},
      {ev + R"(,"tags":[1]})", "could not read document"},
      {ev + R"(,"status":"nope","tags":"  "})", "ok"},
      {R"({"title":"x","when":[{"start":"2026-09-07T09:00:00Z","end":"2026-09-07T08:59:59Z"}]})",
       "could not read document"},
      {R"({"title":"x","when":[{"start":"2026-09-07T09:00:00+02:00","end":"2026-09-07T07:00:00Z"}]})", "ok"},
      {R"({"title":"x","when":[null]})", "could not read document"},
      {ev + R"(,"files":[{"alt":"a"}]})", "could not read document"},
  };
  for (const auto& [json, want] : events) EXPECT_EQ(ParseError(json, "event"), want) << json;
  EXPECT_EQ(Parse("{}", nullptr).error().Message(), "unknown document type");
}

TEST(Parse, ValuesExtrasAndWriteBack) {
  auto doc = Parse(R"({"title":" Walk ","Title":"kept","when":[{"start":" 2026-09-07T09:00:00Z","end":"2026-09-07T10:00:00Z","tz":"UTC"}],)"
                   R"("tags":["a"," ","a"],"status":"","files":[{"file":"p.jpg","alt":3,"k":1e2}],"blocks":[1,2],)"
                   R"("title":" Walk "})",
                   T("event"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Title, "Walk");
  EXPECT_EQ(doc->Fields["tags"].List, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(doc->Fields["when"].Intervals[0].Start, "2026-09-07T09:00:00Z");
  EXPECT_EQ(doc->Extra.count("Title"), 1u);
  EXPECT_TRUE(ApplyList(*doc, "tags", "b"));
  EXPECT_FALSE(ApplyList(*doc, "tags", " b "));
  auto text = MarshalGeneric(*doc, *T("event"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n  \"Title\": \"kept\",\n  \"blocks\": [\n    1,\n    2\n  ],\n  \"files\": [\n    {\n"
            "      \"file\": \"p.jpg\",\n      \"k\": 1e2\n    }\n  ],\n  \"tags\": [\n    \"a\",\n    \"a\",\n"
            "    \"b\"\n  ],\n  \"title\": \"Walk\",\n  \"when\": [\n    {\n      \"end\": \"2026-09-07T10:00:00Z\",\n"
            "      \"start\": \"2026-09-07T09:00:00Z\",\n      \"tz\": \"UTC\"\n    }\n  ]\n}\n");
  auto note = Parse(R"({"title":"n"})", T("note"));
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*MarshalGeneric(*note, *T("note")), "{\n  \"body\": \"\",\n  \"title\": \"n\"\n}\n");
  EXPECT_TRUE(RewriteList(*doc, "tags", "a", "c"));
  EXPECT_EQ(doc->Fields["tags"].List, (std::vector<std::string>{"c", "b"}));
  EXPECT_FALSE(RewriteList(*doc, "tags", "zz", "c"));
}

TEST(Parse, ArticleShape) {
  auto doc = Parse(R"({"title":"A","status":"draft","tags":[" x "],"zeta":1,"blocks":[{"type":"text","text":"hi"},)"
                   R"({"type":"file","file":"img/a.jpg","caption":"cap"},{"id":"hero","type":"file","file":"C:/x.jpg"}]})",
                   T("article"));
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(doc->Blocks.size(), 3u);
  EXPECT_EQ(doc->Fields["tags"].List, std::vector<std::string>{"x"});
  EXPECT_EQ(doc->FieldText("status"), "draft");
  EXPECT_EQ(doc->Extra.count("zeta"), 1u);
  auto refs = FileRefs("", "docs/x.article", T("article"), *doc);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].Block, "#1");
  EXPECT_EQ(refs[0].Target, "docs/img/a.jpg");
  Row row = Crunch(T("article"), "docs/x.article", base::Time(), *doc);
  EXPECT_EQ(row.Cover, "docs/img/a.jpg");
  EXPECT_EQ(row.Excerpt, "hi");
  EXPECT_EQ(row.Blocks, 3);
  EXPECT_EQ(ParseError(R"({"title":"A"})", "article"), "could not read article");
}

TEST(Read, ReadingRules) {
  zar::testing::TempDir tmp("zar-doc-");
  std::string root = tmp.Path();
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(base::MkdirAll(root + "/Plans/d.event").has_value());
  std::string ev = R"({"title":"T","when":[{"start":"2026-09-07T09:00:00Z","end":"2026-09-07T10:00:00Z"}]})";
  ASSERT_TRUE(base::WriteFileAtomic(root + "/Plans/Trip.EVENT", ev).has_value());
  std::string big = R"({"title":"T","when":[{"start":"2026-09-07T09:00:00Z","end":"2026-09-07T10:00:00Z"}],"pad":")";
  big += std::string(kMaxDocBytes - big.size() - 2, 'x') + "\"}";
  ASSERT_TRUE(base::WriteFileAtomic(root + "/big.event", big).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(root + "/bigger.event", big + " ").has_value());
  EXPECT_TRUE(Read(root, "Plans/Trip.EVENT", T("event")).has_value());
  EXPECT_TRUE(Read(root, "big.event", T("event")).has_value());
  EXPECT_TRUE(Read(root, "bigger.event", T("event")).error().Is(ErrDocRead));
  EXPECT_TRUE(Read(root, "Plans/Trip.event.bak", T("event")).error().Is(ErrNotTypedDoc));
  EXPECT_TRUE(Read(root, "x.event", nullptr).error().Is(ErrNotTypedDoc));
  EXPECT_TRUE(Read(root, "../x.event", T("event")).error().Is(files::ErrPathEscapes));
  EXPECT_TRUE(Read(root, "", T("event")).error().Is(files::ErrPathEscapes));
  EXPECT_TRUE(Read(root, "none.event", T("event")).error().Is(files::ErrNotFound));
  EXPECT_TRUE(Read(root, "Plans/d.event", T("event")).error().Is(files::ErrIsDirectory));
}

TEST(Bounds, Intervals) {
  std::vector<Interval> ivs = {{"2026-09-07T10:00:00Z", "2026-09-07T11:00:00Z", {}},
                               {"junk", "2026-09-08T11:00:00Z", {}},
                               {"2026-09-07T09:00:00Z", "2026-09-07T10:30:00Z", {}}};
  IntervalRange r = IntervalBounds(ivs);
  EXPECT_TRUE(r.Found);
  EXPECT_EQ(r.Start, "2026-09-07T09:00:00Z");
  EXPECT_EQ(r.End, "2026-09-07T11:00:00Z");
  EXPECT_FALSE(IntervalBounds({ivs[1]}).Found);
}

TEST(View, EventNoteAndIndexText) {
  auto ev = Parse(R"({"title":"Harbour walk","when":[{"start":"2026-09-07T09:00:00Z","end":"2026-09-07T10:00:00Z"}],)"
                  R"("tags":["a","b"],"place":"places/port.location","status":"",)"
                  R"("files":[{"file":"a.jpg"},{"file":"b.pdf","caption":"c"}]})",
                  T("event"));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(IndexText(*ev, T("event")),
            "Harbour walk\na.jpg\nc\nb.pdf\nplaces/port.location\na\nb\n2026-09-07T09:00:00Z\n2026-09-07T10:00:00Z\n");
  auto v = json::Encode(View(*ev, T("event"), "event", "e/x.event"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v,
            R"({"type":"event","path":"e/x.event","title":"Harbour walk","fields":{"files":[{"file":"a.jpg"},)"
            R"({"caption":"c","file":"b.pdf"}],"place":"places/port.location","tags":["a","b"],"title":"Harbour walk",)"
            R"("when":[{"end":"2026-09-07T10:00:00Z","start":"2026-09-07T09:00:00Z"}]},)"
            R"("files":[{"type":"file","file":"a.jpg"},{"type":"file","file":"b.pdf","caption":"c"}]})");
  auto refs = FileRefs("", "e/x.event", T("event"), *ev);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].Block, "file#0");
  EXPECT_EQ(refs[1].Block, "file#1");
  EXPECT_EQ(refs[2].Block, "place");
  EXPECT_EQ(refs[2].Target, "e/places/port.location");

  auto note = Parse(R"({"title":"N","body":" **hi** "})", T("note"));
  ASSERT_TRUE(note.has_value());
  DocView nv = View(*note, T("note"), "note", "");
  EXPECT_EQ(nv.Body, "**hi**");
  EXPECT_EQ(json::Encode(nv.Fields).value(), R"({"body":"**hi**","title":"N"})");
  EXPECT_EQ(json::Encode(View(*note, nullptr, "note", "")).value(), R"({"type":"note","title":"N","fields":{}})");
  auto bare = Parse(R"({"title":"N"})", T("note"));
  EXPECT_EQ(IndexText(*bare, T("note")), "N\n");
  auto loc = Parse(R"({"title":"L","geometry":{"type":"Point","coordinates":[1.5,2]}})", T("location"));
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(IndexText(*loc, T("location")), "L\nPoint\n1.5\n2\n");
}

TEST(Crunch, RowsAndProperties) {
  Doc d;
  d.Title = "";
  Row empty = Crunch(T("note"), "@home/notes/plan.note", base::Time(), d);
  EXPECT_EQ(empty.Title, "plan.note");
  ASSERT_EQ(empty.Props.size(), 1u);
  EXPECT_EQ(empty.Props[0], (Prop{"title", 0, "plan.note"}));

  auto ev = Parse(R"({"title":"E","when":[{"start":"2026-09-07T09:00:00Z","end":"2026-09-07T10:00:00Z"},)"
                  R"({"start":"2026-09-06T09:00:00Z","end":"2026-09-06T09:30:00Z"}],"tags":[" a ","","a"],)"
                  R"("b":1,"B":true,"a":["x",2],"venue":{"geo":{"x":1},"name":" Hall ","seats":120,"tags":["a"," ","b"],"n":null}})",
                  T("event"));
  ASSERT_TRUE(ev.has_value());
  Row row = Crunch(T("event"), "e.event", base::Time(), *ev);
  std::vector<std::pair<std::string, std::string>> got;
  for (const Prop& p : row.Props) got.emplace_back(p.Key, p.Value);
  std::vector<std::pair<std::string, std::string>> want = {
      {"title", "E"},      {"tags", "a"},        {"tags", "a"},          {"start", "2026-09-06T09:00:00Z"},
      {"end", "2026-09-07T10:00:00Z"}, {"B", "true"}, {"a", "[\"x\",2]"}, {"b", "1"},
      {"venue.geo", "{\"x\":1}"}, {"venue.name", "Hall"}, {"venue.seats", "120"}, {"venue.tags", "a"},
      {"venue.tags", "b"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(row.Props.back().Ord, 12);
  EXPECT_EQ(row.PropMap["tags"], "a, a");
  EXPECT_EQ(row.Lists["tags"], (std::vector<std::string>{"a", "a"}));

  auto loc = Parse(R"({"title":"L","geometry":{"type":"Point","coordinates":[10,23.6461]}})", T("location"));
  Row lr = Crunch(T("location"), "l.location", base::Time(), *loc);
  EXPECT_EQ(lr.PropMap["geom_type"], "Point");
  EXPECT_EQ(lr.PropMap["lon"], "10");
  EXPECT_EQ(lr.PropMap["lat"], "23.6461");
  EXPECT_EQ(formatNumber(1e21), "1000000000000000000000");
  EXPECT_EQ(formatNumber(-0.0), "0");
  EXPECT_EQ(formatNumber(0.5), "0.5");
  EXPECT_EQ(compactJSON(json::Value::MakeArray({1e21, "<"})), "[1e+21,\"\\u003c\"]");
  EXPECT_EQ(listingKeys(nullptr).size(), 7u);
  EXPECT_EQ(listingKeys(T("event")).front(), "title");
}

TEST(Crunch, ExcerptText) {
  EXPECT_EQ(collapseSpace(stripMarkup("see [the map](places.location) **now**")), "see the map now");
  EXPECT_EQ(stripMarkup("![photo](a.jpg)"), "!photo");
  EXPECT_EQ(stripMarkup("[draft"), "[draft");
  EXPECT_EQ(stripMarkup("[a](b"), "a");
  std::string letters300;
  for (int i = 0; i < 300; ++i) letters300 += "é";
  std::string cut = truncateRunes(letters300, 220);
  EXPECT_EQ(cut, letters300.substr(0, 440) + "\u2026");
  EXPECT_EQ(truncateRunes(letters300.substr(0, 440), 220), letters300.substr(0, 440));
  EXPECT_EQ(truncateRunes("abc", 0), "");
  auto art = Parse(R"({"title":"A","summary":")" + std::string(300, 'a') + R"(","blocks":[]})", T("article"));
  ASSERT_TRUE(art.has_value());
  EXPECT_EQ(excerpt(*art, T("article"), 220), std::string(220, 'a') + "\u2026");
  Doc d;
  d.Blocks = {Block{"", "file", "", "notes.txt", "", "", "", false, {}}, Block{"", "file", "", "img/a.jpg", "", "", "", false, {}}};
  EXPECT_EQ(Cover("", "docs/x.article", d), "docs/img/a.jpg");
}

TEST(Meta, SidecarsAndReaders) {
  EXPECT_EQ(SidecarMetaPath("photos\\a.jpg"), "photos/a.jpg.meta");
  EXPECT_EQ(SidecarMetaPath("@home/x.pdf"), "@home/x.pdf.meta");
  for (const char* p : {"", "./", "../x.jpg"}) EXPECT_EQ(SidecarMetaPath(p), "") << p;

  std::string json = R"({"title":" M ","fields":{"n":5,"s":" v ","z":null,"l":[1, 2]},)"
                     R"("subjects":[{"kind":"URL","href":"https://e.org"},{"kind":"url"},{"kind":"file","path":"./"},)"
                     R"({"kind":" File ","path":"a.jpg"}],)"
                     R"("items":[{"type":"Quote","label":"p. 4","source":"q.pdf"},)"
                     R"({"type":"reference","ref":{"kind":"file","path":""}},{"type":"note"},)"
                     R"({"id":"a1","type":"reference","ref":{"kind":"file","path":"b.jpg"}},)"
                     R"({"type":"reference","ref":{"kind":"directory","path":"dir/"}},)"
                     R"({"type":"quote","text":"x","source":"other.pdf"}]})";
  EXPECT_TRUE(ParseMeta(json).error().Is(ErrDocRead));  // a field of 5 fails the strict reader
  auto doc = Parse(json, T("meta"));
  ASSERT_TRUE(doc.has_value());
  MetaDocument m = ParseMetaFromDoc(*doc);
  EXPECT_EQ(m.Fields, (std::map<std::string, std::string>{{"l", "[1, 2]"}, {"n", "5"}, {"s", "v"}}));
  ASSERT_EQ(m.Subjects.size(), 2u);
  EXPECT_EQ(m.Subjects[0].Kind, "url");
  EXPECT_EQ(m.Subjects[1].Kind, "file");
  ASSERT_EQ(m.Items.size(), 5u);
  EXPECT_EQ(m.Items[0].Type, "quote");
  auto refs = MetaFileRefs("", "m/x.meta", m);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : refs) got.emplace_back(r.Block, r.Target);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"subject#1", "m/a.jpg"}, {"a1", "m/b.jpg"}, {"item#3", "m/dir"}, {"quote-source", "m/q.pdf"}}));
  EXPECT_EQ(MetaExcerpt(m, 220), "p. 4");
  EXPECT_EQ(MetaIndexText(*doc, m),
            "M\nhttps://e.org\na.jpg\nl\n[1, 2]\nn\n5\ns\nv\np. 4\nq.pdf\nb.jpg\ndir\nx\nother.pdf\n");

  auto strict = ParseMeta(R"j({"title":"T","fields":{" k ":" v ","e":""},"items":[{"type":"text","text":"see [this](a.md)"}],"x":1})j");
  ASSERT_TRUE(strict.has_value());
  EXPECT_EQ(strict->Fields, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(MetaExcerpt(*strict, 220), "see this");
  EXPECT_EQ(json::Encode(*strict).value(),
            R"j({"title":"T","fields":{"k":"v"},"items":[{"type":"text","text":"see [this](a.md)"}]})j");
  EXPECT_TRUE(ParseMeta(R"({"title":"  "})").error().Is(ErrDocRead));
  auto plain = Parse(R"({"title":"T","items":[{"type":"note"}]})", T("meta"));
  EXPECT_EQ(excerpt(*plain, T("meta"), 220), "");
}

}  // namespace
}  // namespace zar::doctypes
