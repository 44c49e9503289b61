#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json = zar::json;

namespace {

template <class T>
std::string enc(const T& v, bool indent = false) {
  auto r = json::Encode(v, {.indent = indent});
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? *r : std::string("<error>");
}

std::string syntaxError(std::string_view text) {
  auto st = json::CheckSyntax(text);
  return st ? std::string("<ok>") : st.error().Message();
}

// ---- encoding ----

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href='x'>&amp;", R"("\u003ca href='x'\u003e\u0026amp;")"},
      {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"h\xc3\xa9llo \xf0\x9f\x98\x80 \xe4\xb8\xad", "\"h\xc3\xa9llo \xf0\x9f\x98\x80 \xe4\xb8\xad\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},          // truncated sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(enc(c.in), c.want) << c.want;
}

// Without HTML escaping only '<', '>' and '&' change: every other escape stays,
// in strings, map keys and raw values alike.
TEST(JsonEncode, HtmlEscapingOff) {
  const json::EncodeOptions plain{.escape_html = false};
  std::map<std::string, std::string> m{{"<k&>", "<a href='x'>&amp;\u2028\x01\xff\n"}};
  EXPECT_EQ(*json::Encode(m, plain), R"({"<k&>":"<a href='x'>&amp;\u2028\u0001\ufffd\n"})");
  EXPECT_EQ(*json::Encode(json::Raw("{\"s\" : \"<\\u0041>&\u2029\"}"), plain), R"({"s":"<\u0041>&\u2029"})");
  EXPECT_EQ(*json::Encode(m), R"({"\u003ck\u0026\u003e":"\u003ca href='x'\u003e\u0026amp;\u2028\u0001\ufffd\n"})");
}

TEST(JsonEncode, Numbers) {
  struct Case {
    double in;
    const char* want;
  };
  const Case doubles[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.0, "-2"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},  // shortest digits, zero padded
      {0.000001234, "0.000001234"},
      {1e21, "1e+21"},
      {1.23456789e23, "1.23456789e+23"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.2345e-10, "1.2345e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : doubles) EXPECT_EQ(enc(c.in), c.want) << c.want;
  EXPECT_EQ(enc(3.14f), "3.14");
  EXPECT_EQ(enc(1e21f), "1e+21");
  EXPECT_EQ(enc(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(enc(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(enc(int8_t{-128}), "-128");
  EXPECT_EQ(enc(uint16_t{65535}), "65535");

  auto nan = json::Encode(std::vector<double>{1, std::nan("")});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
  auto inf = json::Encode(-std::numeric_limits<double>::infinity());
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().Message(), "json: unsupported value: -Inf");
}

struct Inner {
  std::string Name;
  std::vector<int> Empty;
  std::map<std::string, int> None;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &Inner::Name), json::Field("empty", &Inner::Empty),
                        json::Field("none", &Inner::None));
  }
};

struct Doc {
  int64_t Id = 0;
  std::vector<Inner> Items;
  std::vector<int> Nums;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Doc::Id), json::Field("items", &Doc::Items),
                        json::Field("nums", &Doc::Nums));
  }
};

TEST(JsonEncode, CompactAndIndented) {
  Doc d{7, {{"a<b", {}, {}}}, {1, 2}};
  EXPECT_EQ(enc(d), R"({"id":7,"items":[{"name":"a\u003cb","empty":[],"none":{}}],"nums":[1,2]})");
  EXPECT_EQ(enc(d, true),
            "{\n"
            "  \"id\": 7,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"name\": \"a\\u003cb\",\n"
            "      \"empty\": [],\n"
            "      \"none\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"nums\": [\n"
            "    1,\n"
            "    2\n"
            "  ]\n"
            "}");
  auto line = json::EncodeIndentedLine(std::vector<int>{});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "[]\n");

  EXPECT_EQ(*json::Compact(" { \"b\" : [ 1 , { } ] , \"a\":\"\\u00e9<\" } "), R"({"b":[1,{}],"a":"\u00e9\u003c"})");
  EXPECT_EQ(*json::Indent(R"({"a":[],"b":[1,{"c":null}]})"),
            "{\n  \"a\": [],\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ]\n}");
}

// ---- generic values ----

TEST(JsonValue, ObjectsSortAndLastDuplicateWins) {
  auto v = json::Parse(R"({"b":1,"a":[true,null,"x"],"b":2,"\u00e9":{},"A":-0})");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->IsObject());
  EXPECT_EQ(v->Size(), 4u);
  EXPECT_EQ(v->Get("b")->AsInt64(), 2);
  EXPECT_EQ((*v->Get("a"))[2].AsString(), "x");
  EXPECT_TRUE((*v->Get("a"))[1].IsNull());
  EXPECT_TRUE((*v->Get("a"))[9].IsNull());
  EXPECT_EQ(v->Get("zz"), nullptr);
  EXPECT_EQ(enc(*v), "{\"A\":-0,\"a\":[true,null,\"x\"],\"b\":2,\"\xc3\xa9\":{}}");

  json::Value built;
  built.Set("z", 1).Set("m", json::Value::MakeArray({1.5, "s"})).Set("z", "last");
  EXPECT_EQ(enc(built), R"({"m":[1.5,"s"],"z":"last"})");
  EXPECT_TRUE(built.Erase("m"));
  EXPECT_EQ(enc(json::Value::MakeObject({{"y", 1}, {"x", 2}, {"y", 3}})), R"({"x":2,"y":3})");
}

TEST(JsonValue, NumbersKeepExactIntegers) {
  auto v = json::Parse("[9007199254740993, -9223372036854775808, 18446744073709551615, 1.0, 1e2, 1e400]");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "json: cannot unmarshal number 1e400 into value of type float64");

  v = json::Parse("[9007199254740993, -9223372036854775808, 18446744073709551615, 1.0, 1e2, 1e-400, 123456789012345678901]");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ((*v)[0].AsInt64(), 9007199254740993);
  EXPECT_EQ((*v)[1].AsInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ((*v)[2].AsInt64(), std::nullopt);
  EXPECT_EQ((*v)[2].AsUint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ((*v)[3].AsInt64(), std::nullopt);
  EXPECT_EQ((*v)[3].AsDouble(), 1.0);
  EXPECT_EQ(enc(*v), "[9007199254740993,-9223372036854775808,18446744073709551615,1,100,0,123456789012345680000]");
}

// ---- syntax ----

TEST(JsonSyntax, ErrorTexts) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"tru ", "invalid character ' ' in literal true (expecting 'e')"},
      {"fals", "unexpected end of JSON input"},
      {"nil", "invalid character 'i' in literal null (expecting 'u')"},
  };
  for (const auto& c : cases) EXPECT_EQ(syntaxError(c.in), c.want) << c.in;
  EXPECT_TRUE(json::Valid(" {\"a\":[1,-0.5e+3,\"\\u00e9\",true,false,null]} "));
  EXPECT_TRUE(json::Valid("\"\xff\""));  // bad UTF-8 is not a syntax error

  auto st = json::CheckSyntax("[1 2]");
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().As<json::SyntaxError>(), nullptr);
  EXPECT_EQ(st.error().As<json::SyntaxError>()->offset, 3u);
}

TEST(JsonSyntax, DepthLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::Valid(nested(json::kMaxDepth)));
  json::Value v;
  ASSERT_TRUE(json::Decode(nested(json::kMaxDepth), v));
  EXPECT_EQ(syntaxError(nested(json::kMaxDepth + 1)), "invalid character '[' exceeded max depth");
  // Hostile input far deeper than the limit fails fast instead of exhausting the stack.
  EXPECT_EQ(syntaxError(std::string(1'000'000, '[')), "invalid character '[' exceeded max depth");
  EXPECT_FALSE(json::Parse(std::string(50'000, '{').replace(1, 0, "\"a\":")));
}

// ---- typed decoding ----

struct Rec {
  std::string Path;
  int64_t Size = 0;
  uint8_t Mode = 0;
  double Ratio = 0;
  bool Dir = false;
  std::vector<std::string> Tags;
  std::optional<int> Opt;
  std::shared_ptr<Rec> Child;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &Rec::Path), json::Field("size", &Rec::Size),
                        json::Field("mode", &Rec::Mode), json::Field("ratio", &Rec::Ratio),
                        json::Field("dir", &Rec::Dir), json::Field("tags", &Rec::Tags), json::Field("opt", &Rec::Opt),
                        json::Field("child", &Rec::Child, json::OmitEmpty));
  }
};

TEST(JsonDecode, MatchesNamesAndKeepsLastDuplicate) {
  Rec r;
  ASSERT_TRUE(json::Decode(R"({"PATH":"a","Size":1,"size":2,"unknown":{"x":[1]},"TAGS":["x","y"],"child":{"path":"c"}})", r));
  EXPECT_EQ(r.Path, "a");
  EXPECT_EQ(r.Size, 2);
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(r.Child);
  EXPECT_EQ(r.Child->Path, "c");

  auto st = json::Decode(R"({"path":"a","Bogus":1})", r, {.strict = true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: unknown field \"Bogus\"");

  struct Two {
    int Lower = 0, Upper = 0;
    static constexpr auto JsonFields() {
      return json::Fields(json::Field("name", &Two::Lower), json::Field("Name", &Two::Upper));
    }
  };
  Two t;
  ASSERT_TRUE(json::Decode(R"({"Name":1})", t));
  EXPECT_EQ(t.Lower, 0);
  EXPECT_EQ(t.Upper, 1);  // the exact match wins over an earlier case-folded one
  ASSERT_TRUE(json::Decode(R"({"NAME":2})", t));
  EXPECT_EQ(t.Lower, 2);
}

TEST(JsonDecode, NullRules) {
  Rec r;
  r.Path = "keep";
  r.Size = 5;
  r.Tags = {"x"};
  r.Opt = 3;
  r.Child = std::make_shared<Rec>();
  ASSERT_TRUE(json::Decode(R"({"path":null,"size":null,"tags":null,"opt":null,"child":null,"dir":null})", r));
  EXPECT_EQ(r.Path, "keep");
  EXPECT_EQ(r.Size, 5);
  EXPECT_TRUE(r.Tags.empty());
  EXPECT_FALSE(r.Opt);
  EXPECT_FALSE(r.Child);
  json::Raw raw;
  ASSERT_TRUE(json::Decode(" null ", raw));
  EXPECT_EQ(raw.Text(), "null");
}

TEST(JsonDecode, TypeErrors) {
  struct Outer {
    Rec Inner;
    static constexpr auto JsonFields() { return json::Fields(json::Field("inner", &Outer::Inner)); }
  };
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {R"({"size":"x"})", "json: cannot unmarshal string into field Rec.size of type int64"},
      {R"({"size":1.5})", "json: cannot unmarshal number 1.5 into field Rec.size of type int64"},
      {R"({"size":1e3})", "json: cannot unmarshal number 1e3 into field Rec.size of type int64"},
      {R"({"mode":300})", "json: cannot unmarshal number 300 into field Rec.mode of type uint8"},
      {R"({"mode":-1})", "json: cannot unmarshal number -1 into field Rec.mode of type uint8"},
      {R"({"path":1})", "json: cannot unmarshal number into field Rec.path of type string"},
      {R"({"dir":"yes"})", "json: cannot unmarshal string into field Rec.dir of type bool"},
      {R"({"tags":{}})", "json: cannot unmarshal object into field Rec.tags of type []string"},
      {R"({"tags":["a",2]})", "json: cannot unmarshal number into field Rec.tags of type string"},
      {R"({"ratio":1e999})", "json: cannot unmarshal number 1e999 into field Rec.ratio of type float64"},
      {R"({"child":{"child":{"size":true}}})", "json: cannot unmarshal bool into field Rec.child.child.size of type int64"},
      {R"([1])", "json: cannot unmarshal array into value of type Rec"},
      // A syntax error later in the text is reported rather than the earlier type error.
      {R"({"size":"x",})", "invalid character '}' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto st = json::Decode(c.in, r);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  Outer o;
  auto st = json::Decode(R"({"inner":{"size":[]}})", o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: cannot unmarshal array into field Rec.inner.size of type int64");
  int64_t n = 0;
  st = json::Decode(R"("7")", n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: cannot unmarshal string into value of type int64");
  ASSERT_TRUE(json::Decode("-9223372036854775808", n));
  EXPECT_EQ(n, std::numeric_limits<int64_t>::min());
}

TEST(JsonDecode, StringsRepairUtf8AndSurrogates) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d x")", "\xef\xbf\xbd x"},
      {R"("\ude00")", "\xef\xbf\xbd"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\"\\\/\b\f\n\r\t\u00e9\u0000")", std::string("\"\\/\b\f\n\r\t\xc3\xa9\0", 11)},
      {"\"h\xc3\xa9\xe2\x80\"", "h\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string s;
    ASSERT_TRUE(json::Decode(c.in, s)) << c.in;
    EXPECT_EQ(s, c.want) << c.in;
  }
  std::map<std::string, int> m;
  ASSERT_TRUE(json::Decode("{\"k\\u00e9\":1,\"\xff\":2,\"k\":3,\"k\":4}", m));
  EXPECT_EQ(m, (std::map<std::string, int>{{"k\xc3\xa9", 1}, {"\xef\xbf\xbd", 2}, {"k", 4}}));
}

// ---- options, raw values, extra members ----

struct Opts {
  bool B = false;
  int I = 0;
  double D = 0;
  std::string S;
  std::optional<int> O;
  std::unique_ptr<int> P;
  std::vector<int> V;
  std::map<std::string, int> M;
  json::Value Any;
  json::Raw R;
  Inner Nested;
  std::vector<int> NullList;
  std::unordered_map<std::string, int> NullMap;
  int64_t Quoted = 0;
  std::optional<bool> QuotedFlag;
  static constexpr auto JsonFields() {
    using namespace json;
    return Fields(Field("b", &Opts::B, OmitEmpty), Field("i", &Opts::I, OmitEmpty), Field("d", &Opts::D, OmitEmpty),
                  Field("s", &Opts::S, OmitEmpty), Field("o", &Opts::O, OmitEmpty), Field("p", &Opts::P, OmitEmpty),
                  Field("v", &Opts::V, OmitEmpty), Field("m", &Opts::M, OmitEmpty),
                  Field("any", &Opts::Any, OmitEmpty), Field("r", &Opts::R, OmitEmpty),
                  Field("nested", &Opts::Nested, OmitEmpty), Field("nullList", &Opts::NullList, NullIfEmpty),
                  Field("nullMap", &Opts::NullMap, NullIfEmpty), Field("quoted", &Opts::Quoted, AsString),
                  Field("flag", &Opts::QuotedFlag, AsString | OmitEmpty));
  }
};

TEST(JsonRecord, FieldOptions) {
  Opts o;
  EXPECT_EQ(enc(o), R"({"nested":{"name":"","empty":[],"none":{}},"nullList":null,"nullMap":null,"quoted":"0"})");
  o.O = 0;
  o.P = std::make_unique<int>(0);
  o.NullList = {1};
  o.NullMap = {{"z", 1}, {"a", 2}};
  o.Quoted = -42;
  o.QuotedFlag = true;
  EXPECT_EQ(enc(o),
            R"({"o":0,"p":0,"nested":{"name":"","empty":[],"none":{}},"nullList":[1],"nullMap":{"a":2,"z":1},)"
            R"("quoted":"-42","flag":"true"})");

  Opts back;
  ASSERT_TRUE(json::Decode(R"({"quoted":"17","flag":"false","any":{"x":[1]},"r":[1, 2]})", back));
  EXPECT_EQ(back.Quoted, 17);
  EXPECT_EQ(back.QuotedFlag, false);
  EXPECT_EQ(back.Any.Get("x")->Size(), 1u);
  EXPECT_EQ(back.R.Text(), "[1, 2]");
  auto st = json::Decode(R"({"quoted":"abc"})", back);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: invalid use of the string option, trying to unmarshal \"abc\" into int64");
  st = json::Decode(R"({"quoted":17})", back);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: cannot unmarshal number into field Opts.quoted of type int64");
}

struct Holder {
  std::string Name;
  json::Raw Data;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &Holder::Name), json::Field("data", &Holder::Data));
  }
};

TEST(JsonRecord, RawKeepsTextAndReformats) {
  Holder h;
  ASSERT_TRUE(json::Decode("{\"data\" : { \"x\" : [1, 2 ], \"s\":\"<\\u0041>\u2028\" } ,\"name\":\"n\"}", h));
  EXPECT_EQ(h.Data.Text(), "{ \"x\" : [1, 2 ], \"s\":\"<\\u0041>\u2028\" }");
  EXPECT_EQ(enc(h), R"({"name":"n","data":{"x":[1,2],"s":"\u003c\u0041\u003e\u2028"}})");
  EXPECT_EQ(enc(h, true),
            "{\n  \"name\": \"n\",\n  \"data\": {\n    \"x\": [\n      1,\n      2\n    ],\n"
            "    \"s\": \"\\u003c\\u0041\\u003e\\u2028\"\n  }\n}");
  EXPECT_EQ(enc(json::Raw()), "null");
  auto bad = json::Encode(json::Raw("{oops"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: invalid raw value: invalid character 'o' looking for beginning of object key string");
}

// Compact text from the encoder comes back unchanged through Raw, so a reply may send
// such text as it is rather than check and reformat it again.
TEST(JsonRecord, RawOfEncodedTextIsTheSameBytes) {
  for (std::string s : {std::string("plain"), std::string("<a href=\"x\">&amp;</a>"), std::string("tab\tnl\ncr\r\x01\x1f"),
                        std::string("\xe2\x80\xa8 \xe2\x80\xa9 \xc3\xa9 \xf0\x9f\x98\x80"), std::string("back\\slash /"),
                        std::string("bad \xff byte")}) {
    Holder h;
    h.Name = s;
    h.Data = json::Raw(enc(std::vector<std::string>{s, s + s}));
    const std::string text = enc(h);
    EXPECT_EQ(enc(json::Raw(text)), text) << s;
  }
}

struct Sorted {
  int B = 0;
  std::string D;
  std::map<std::string, json::Raw> Extra;
  static constexpr auto JsonFields() {
    return json::SortedFields(json::Field("d", &Sorted::D), json::Extra(&Sorted::Extra), json::Field("b", &Sorted::B));
  }
};

struct Ordered {
  int B = 0;
  std::string D;
  std::map<std::string, json::Raw> Extra;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("d", &Ordered::D), json::Field("b", &Ordered::B), json::Extra(&Ordered::Extra));
  }
};

TEST(JsonRecord, ExtraMembersRoundTrip) {
  const std::string in = R"({"z":null,"d":"dd","a":1,"c":{"k" : [true]},"B":2,"b":3})";
  Sorted s;
  ASSERT_TRUE(json::Decode(in, s, {.strict = true}));  // members that land in Extra are not unknown
  EXPECT_EQ(s.B, 3);
  ASSERT_EQ(s.Extra.size(), 3u);
  EXPECT_EQ(s.Extra["c"].Text(), R"({"k" : [true]})");
  EXPECT_EQ(enc(s), R"({"a":1,"b":3,"c":{"k":[true]},"d":"dd","z":null})");

  Ordered o;
  ASSERT_TRUE(json::Decode(in, o));
  EXPECT_EQ(enc(o), R"({"d":"dd","b":3,"a":1,"c":{"k":[true]},"z":null})");
  // A decode replaces what Extra held before.
  ASSERT_TRUE(json::Decode(R"({"b":1})", o));
  EXPECT_TRUE(o.Extra.empty());
}

}  // namespace

// ---- hooks for other types ----

namespace units {

struct Celsius {
  double Degrees = 0;
};
void JsonEncode(json::Writer& w, const Celsius& c) { w.String(zar::Sprintf("%gC", c.Degrees)); }
zar::Status JsonDecode(json::Parser& p, Celsius& c) {
  if (p.Peek() != json::Kind::String) return zar::Fail(p.TypeError("Celsius"));
  std::string s;
  ZAR_CHECK(p.ReadString(s));
  if (s.empty() || s.back() != 'C') return zar::Fail("units: bad temperature " + zar::base::Quote(s));
  c.Degrees = std::strtod(s.c_str(), nullptr);
  return {};
}
bool JsonIsEmpty(const Celsius& c) { return c.Degrees == 0; }

enum class Level { Low, High };
void JsonEncode(json::Writer& w, Level l) { w.String(l == Level::Low ? "low" : "high"); }
zar::Status JsonDecode(json::Parser& p, Level& l) {
  std::string s;
  ZAR_CHECK(p.ReadString(s));
  if (s != "low" && s != "high") return zar::Fail("units: bad level " + zar::base::Quote(s));
  l = s == "low" ? Level::Low : Level::High;
  return {};
}

struct Reading {
  Celsius Temp;
  std::vector<Level> Levels;
  Celsius Unset;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("temp", &Reading::Temp), json::Field("levels", &Reading::Levels),
                        json::Field("unset", &Reading::Unset, json::OmitEmpty));
  }
};

}  // namespace units

namespace {

TEST(JsonRecord, HooksForOtherTypes) {
  units::Reading r{{21.5}, {units::Level::High, units::Level::Low}, {}};
  EXPECT_EQ(enc(r), R"({"temp":"21.5C","levels":["high","low"]})");
  units::Reading back;
  ASSERT_TRUE(json::Decode(R"({"temp":"-3C","levels":["low"]})", back));
  EXPECT_EQ(back.Temp.Degrees, -3);
  ASSERT_EQ(back.Levels.size(), 1u);

  auto st = json::Decode(R"({"temp":12})", back);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: cannot unmarshal number into field Reading.temp of type Celsius");
  st = json::Decode(R"({"levels":[3]})", back);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: cannot unmarshal number into field Reading.levels of type string");
  st = json::Decode(R"({"temp":"hot"})", back);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "units: bad temperature \"hot\"");
}

TEST(JsonRecord, ValueConversions) {
  Doc d{3, {{"n", {1}, {{"k", 2}}}}, {}};
  auto v = json::ToValue(d);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Get("id")->AsInt64(), 3);
  EXPECT_EQ(enc(*v), R"({"id":3,"items":[{"empty":[1],"name":"n","none":{"k":2}}],"nums":[]})");
  Doc back;
  ASSERT_TRUE(json::FromValue(*v, back));
  EXPECT_EQ(enc(back), enc(d));

  std::unordered_map<std::string, std::optional<int>> um{{"b", std::nullopt}, {"a", 1}};
  EXPECT_EQ(enc(um), R"({"a":1,"b":null})");
}

}  // namespace
