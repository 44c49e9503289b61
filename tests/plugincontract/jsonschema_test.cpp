#include "plugincontract/schema/jsonschema/jsonschema.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "plugincontract/schema/jsonschema/document.h"

namespace zar::plugincontract::jsonschema {
namespace {

Document J(std::string_view text) {
  auto d = ParseJSON(text);
  EXPECT_TRUE(d) << text << ": " << d.error().Message();
  return d ? *d : Document();
}

Result<Schema> CompileOne(std::string_view schema) {
  Compiler c;
  ZAR_CHECK(c.AddResource("urn:test", J(schema)));
  return c.Compile("urn:test");
}

struct Case {
  const char* what;
  const char* schema;
  const char* value;
  bool valid;
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto s = CompileOne(c.schema);
    ASSERT_TRUE(s) << c.what << ": " << s.error().Message();
    auto st = s->Validate(J(c.value));
    EXPECT_EQ(st.has_value(), c.valid) << c.what << " with " << c.value << (st ? "" : ": " + st.error().Message());
  }
}

TEST(JsonSchema, ParseJSONTakesExactlyOneValueWithNumbersAsText) {
  auto d = ParseJSON(R"( {"a": [1, 2.50, -0, 1e400], "b": "x\u00e9", "c": null, "d": true} )");
  ASSERT_TRUE(d) << d.error().Message();
  const List* a = d->Get("a")->AsList();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->size(), 4u);
  EXPECT_EQ((*a)[1].AsNumberText()->text, "2.50");
  EXPECT_EQ((*a)[3].AsNumberText()->text, "1e400");
  EXPECT_EQ(*d->Get("b")->AsText(), "x\xc3\xa9");
  EXPECT_TRUE(d->Get("c")->IsNull());
  EXPECT_TRUE(*d->Get("d")->AsBool());
  EXPECT_EQ(d->Get("zz"), nullptr);

  for (const char* bad : {"1 2", "{} {}", "[1],", "[1,]", "", "{\"a\":}", "nul"}) {
    EXPECT_FALSE(ParseJSON(bad)) << bad;
  }
  EXPECT_NE(ParseJSON("[1] x").error().Message().find("after top-level value"), std::string::npos);
  std::string deep(600, '[');
  deep += std::string(600, ']');
  auto d2 = ParseJSON(deep);
  ASSERT_FALSE(d2);
  EXPECT_NE(d2.error().Message().find("nesting deeper than"), std::string::npos);
}

TEST(JsonSchema, NumbersCompareByValueWhateverTheirForm) {
  RunCases({
      {"1.0 is an integer", R"({"type":"integer"})", "1.0", true},
      {"1e400 is an integer", R"({"type":"integer"})", "1e400", true},
      {"a fraction is not", R"({"type":"integer"})", "1.5", false},
      {"enum by value", R"({"enum":[1, "a"]})", "1.0", true},
      {"const by value", R"({"const":{"a":[10]}})", R"({"a":[1e1]})", true},
      {"const tells text from number", R"({"const":"1"})", "1", false},
      {"unique by value", R"({"uniqueItems":true})", "[1, 1.0]", false},
      {"unique objects", R"({"uniqueItems":true})", R"([{"a":1,"b":2},{"b":2,"a":1.0}])", false},
      {"unique different", R"({"uniqueItems":true})", "[1, true, \"1\", [1], {\"1\":1}]", true},
      {"big decimal above every float", R"({"maximum":1.7976931348623157e308})", "1e400", false},
      {"big decimal below bound", R"({"maximum":1e400})", "1.7976931348623157e308", true},
      {"exact beyond 2^53", R"({"maximum":9007199254740993})", "9007199254740994", false},
      {"exact beyond 2^53 equal", R"({"exclusiveMaximum":9007199254740993})", "9007199254740992", true},
      {"negative decimals", R"({"minimum":-0.30000000000000001})", "-0.3", true},
      {"exclusiveMinimum", R"({"exclusiveMinimum":0})", "0.0", false},
      {"multipleOf decimal", R"({"multipleOf":0.01})", "19.99", true},
      {"multipleOf decimal fails", R"({"multipleOf":0.01})", "19.991", false},
      {"multipleOf of huge", R"({"multipleOf":0.123456789})", "1e308", false},
      {"multipleOf integer of big", R"({"multipleOf":7})", "7e300", true},
      {"multipleOf long divisor", R"({"multipleOf":12345678901234567890123})", "24691357802469135780246", true},
  });
}

TEST(JsonSchema, DecodedIntegersFloatsAndTextAgree) {
  auto s = CompileOne(R"({"type":"object","properties":{
      "i":{"type":"integer","minimum":1,"maximum":1e3},
      "f":{"type":"number","exclusiveMaximum":2.5},
      "w":{"const":3},
      "d":{"type":"string","maxLength":20}}})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->Validate(Document(Object{{"i", int64_t(1000)}, {"f", 2.25}, {"w", 3.0}})));
  EXPECT_TRUE(s->Validate(Document(Object{{"i", NumberText{"1.0e3"}}, {"w", NumberText{"3"}}})));
  EXPECT_FALSE(s->Validate(Document(Object{{"i", 1.5}})));
  EXPECT_FALSE(s->Validate(Document(Object{{"f", int64_t(3)}})));
  // A TOML date passes as text.
  EXPECT_TRUE(s->Validate(Document(Object{{"d", DateTime{"1979-05-27T07:32:00Z"}}})));
}

TEST(JsonSchema, StringsCountCodePointsAndPatternsRunLinear) {
  RunCases({
      {"code points", R"({"maxLength":2})", "\"\xf0\x9f\x98\x80\xc3\xa9\"", true},
      {"too long", R"({"maxLength":1})", "\"\xf0\x9f\x98\x80\xc3\xa9\"", false},
      {"minLength", R"({"minLength":2})", "\"\xf0\x9f\x98\x80\"", false},
      {"unanchored", R"({"pattern":"b+"})", "\"abbbc\"", true},
      {"anchored", R"({"pattern":"^a$"})", "\"ab\"", false},
      {"digit class", R"({"pattern":"^\\d+$"})", "\"123\"", true},
      {"ECMA \\u escape", R"({"pattern":"^\\u00e9$"})", "\"\xc3\xa9\"", true},
      {"named group", R"({"pattern":"^(?<y>[0-9]{4})$"})", "\"2024\"", true},
      {"semver", R"({"pattern":"^(0|[1-9]\\d*)\\.(0|[1-9]\\d*)\\.(0|[1-9]\\d*)(-[0-9A-Za-z-]+(\\.[0-9A-Za-z-]+)*)?$"})",
       "\"1.2.3-rc.1\"", true},
      {"dot leaves out line ends", R"({"pattern":"^a.b$"})", "\"a\\nb\"", false},
      {"non-strings ignored", R"({"pattern":"^a$","maxLength":0})", "12", true},
      {"patternProperties", R"({"patternProperties":{"^x-":{"type":"string"}}})", R"({"x-a":1})", false},
  });
  for (const char* schema : {R"re({"pattern":"(?=a)"})re", R"re({"pattern":"(?<!a)b"})re",
                             R"re({"properties":{"x":{"pattern":"(a)\\1"}}})re", R"re({"patternProperties":{"(?!x)":true}})re",
                             R"re({"pattern":"(?<n>a)\\k<n>"})re"}) {
    auto s = CompileOne(schema);
    ASSERT_FALSE(s) << schema;
    std::string m = s.error().Message();
    EXPECT_TRUE(m.find("not supported by the linear-time matcher") != std::string::npos) << m;
  }
  auto s = CompileOne(R"({"properties":{"x":{"pattern":"a("}}})");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("schema #/properties/x/pattern: pattern \"a(\""), std::string::npos)
      << s.error().Message();
}

TEST(JsonSchema, ArrayKeywordsOf2020) {
  RunCases({
      {"prefixItems", R"({"prefixItems":[{"type":"string"},{"type":"integer"}]})", R"(["a", 1, null])", true},
      {"prefixItems wrong", R"({"prefixItems":[{"type":"string"},{"type":"integer"}]})", R"(["a", "b"])", false},
      {"prefixItems short", R"({"prefixItems":[{"type":"string"},{"type":"integer"}]})", R"(["a"])", true},
      {"items after prefix", R"({"prefixItems":[{"type":"string"}],"items":false})", R"(["a"])", true},
      {"items after prefix refuses", R"({"prefixItems":[{"type":"string"}],"items":false})", R"(["a", 1])", false},
      {"items for all", R"({"items":{"type":"integer"}})", "[1, 2, \"3\"]", false},
      {"contains", R"({"contains":{"const":2}})", "[1, 3]", false},
      {"minContains 2", R"({"contains":{"const":2},"minContains":2})", "[2, 1, 2]", true},
      {"minContains 2 short", R"({"contains":{"const":2},"minContains":2})", "[2, 1]", false},
      {"maxContains", R"({"contains":{"const":2},"maxContains":1})", "[2, 2]", false},
      {"minContains 0", R"({"contains":{"const":2},"minContains":0})", "[]", true},
      {"maxContains without contains", R"({"maxContains":0})", "[2]", true},
      {"unevaluatedItems after prefix", R"({"prefixItems":[true],"unevaluatedItems":false})", "[1, 2]", false},
      {"unevaluatedItems sees allOf", R"({"allOf":[{"prefixItems":[true, true]}],"unevaluatedItems":false})", "[1, 2]", true},
      {"unevaluatedItems sees contains", R"({"contains":{"type":"string"},"unevaluatedItems":{"type":"integer"}})",
       R"(["a", 1, "b"])", true},
      {"unevaluatedItems refuses", R"({"contains":{"type":"string"},"unevaluatedItems":{"type":"integer"}})",
       R"(["a", null])", false},
      {"failed branch leaves items unevaluated",
       R"({"anyOf":[{"prefixItems":[{"const":1},{"const":9}]},{"prefixItems":[true]}],"unevaluatedItems":false})",
       "[1, 2]", false},
  });
}

TEST(JsonSchema, ObjectKeywordsAndUnevaluatedProperties) {
  RunCases({
      {"required", R"({"required":["a"]})", R"({"b":1})", false},
      {"dependentRequired", R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})", false},
      {"dependentRequired met", R"({"dependentRequired":{"a":["b"]}})", R"({"a":1,"b":2})", true},
      {"dependentSchemas", R"({"dependentSchemas":{"a":{"required":["c"]}}})", R"({"a":1})", false},
      {"dependentSchemas absent", R"({"dependentSchemas":{"a":{"required":["c"]}}})", R"({"b":1})", true},
      {"dependentSchemas bool", R"({"dependentSchemas":{"a":false}})", R"({"a":1})", false},
      {"additional beside patterns", R"({"properties":{"a":true},"patternProperties":{"^x":true},"additionalProperties":false})",
       R"({"a":1,"xy":2})", true},
      {"additional refuses", R"({"properties":{"a":true},"additionalProperties":false})", R"({"a":1,"b":2})", false},
      {"propertyNames", R"({"propertyNames":{"maxLength":2}})", R"({"abc":1})", false},
      {"min/maxProperties", R"({"minProperties":1,"maxProperties":1})", R"({})", false},
      {"unevaluated sees allOf", R"({"allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false})", R"({"a":1})", true},
      {"unevaluated refuses", R"({"allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false})", R"({"a":1,"b":1})", false},
      {"unevaluated through $ref",
       R"({"$ref":"#/$defs/base","properties":{"b":true},"unevaluatedProperties":false,"$defs":{"base":{"properties":{"a":true}}}})",
       R"({"a":1,"b":2})", true},
      {"unevaluated with if/then",
       R"({"if":{"properties":{"k":{"const":"x"}}},"then":{"properties":{"x":true}},"else":{"properties":{"y":true}},"unevaluatedProperties":false})",
       R"({"k":"x","x":1})", true},
      {"unevaluated with else",
       R"({"if":{"properties":{"k":{"const":"x"}}},"then":{"properties":{"x":true}},"else":{"properties":{"y":true}},"unevaluatedProperties":false})",
       R"({"k":"z","x":1})", false},
      {"only valid anyOf branches count",
       R"({"anyOf":[{"properties":{"a":{"type":"string"}}},{"properties":{"b":true}}],"unevaluatedProperties":false})",
       R"({"a":1,"b":1})", false},
      {"both valid anyOf branches count",
       R"({"anyOf":[{"properties":{"a":true}},{"properties":{"b":true}}],"unevaluatedProperties":false})",
       R"({"a":1,"b":1})", true},
      {"not drops annotations", R"({"not":{"not":{"properties":{"a":true}}},"unevaluatedProperties":false})", R"({"a":1})", false},
      {"nested unevaluated sees only its level",
       R"({"properties":{"o":{"unevaluatedProperties":false}},"unevaluatedProperties":false})", R"({"o":{"x":1}})", false},
      {"dependentSchemas annotate",
       R"({"dependentSchemas":{"a":{"properties":{"b":true}}},"properties":{"a":true},"unevaluatedProperties":false})",
       R"({"a":1,"b":1})", true},
      {"unevaluated with schema", R"({"unevaluatedProperties":{"type":"integer"}})", R"({"a":"x"})", false},
  });
}

TEST(JsonSchema, DynamicRefFollowsTheDynamicScope) {
  Compiler c;
  ASSERT_TRUE(c.AddResource("https://example.test/tree", J(R"({
      "$id": "https://example.test/tree",
      "$dynamicAnchor": "node",
      "type": "object",
      "properties": {"data": true, "children": {"type": "array", "items": {"$dynamicRef": "#node"}}}})")));
  ASSERT_TRUE(c.AddResource("https://example.test/strict-tree", J(R"({
      "$id": "https://example.test/strict-tree",
      "$dynamicAnchor": "node",
      "$ref": "tree",
      "unevaluatedProperties": false})")));
  // A $dynamicRef whose first target declares no matching $dynamicAnchor acts as $ref.
  ASSERT_TRUE(c.AddResource("https://example.test/plain", J(R"({
      "$id": "https://example.test/plain",
      "$defs": {"n": {"$anchor": "n", "type": "integer"}},
      "items": {"$dynamicRef": "#n"}})")));
  auto tree = c.Compile("https://example.test/tree");
  auto strict = c.Compile("https://example.test/strict-tree");
  auto plain = c.Compile("https://example.test/plain");
  ASSERT_TRUE(tree) << tree.error().Message();
  ASSERT_TRUE(strict) << strict.error().Message();
  ASSERT_TRUE(plain) << plain.error().Message();
  Document typo = J(R"({"children": [{"daat": 1}]})");
  EXPECT_TRUE(tree->Validate(typo));
  auto st = strict->Validate(typo);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find(R"(at "/children/0/daat": property "daat" is not allowed)"), std::string::npos)
      << st.error().Message();
  EXPECT_TRUE(strict->Validate(J(R"({"children": [{"data": 1, "children": []}]})")));
  EXPECT_TRUE(plain->Validate(J("[1, 2]")));
  EXPECT_FALSE(plain->Validate(J("[1, \"2\"]")));
}

TEST(JsonSchema, ReferencesAcrossResourcesAnchorsAndFragments) {
  Compiler c;
  // Bare identifiers refer to one another as they are, not grafted onto a base.
  ASSERT_TRUE(c.AddResource("zar.test.state/v1", J(R"({"$id":"zar.test.state/v1","$defs":{"key":{"type":"string","minLength":1}}})")));
  ASSERT_TRUE(c.AddResource("zar.test.host/v1", J(R"({
      "$id":"zar.test.host/v1",
      "properties":{"key":{"$ref":"zar.test.state/v1#/$defs/key"},
                    "n":{"$ref":"https://h.invalid/s/http/common.schema.json#/$defs/count"},
                    "a":{"$ref":"#name"},
                    "e":{"$ref":"https://h.invalid/s/inner#/$defs/x"}},
      "$defs":{"named":{"$anchor":"name","enum":["x"]},
               "embedded":{"$id":"https://h.invalid/s/inner","$defs":{"x":{"const":7}}}}})")));
  ASSERT_TRUE(c.AddResource("https://h.invalid/s/http/common.schema.json", J(R"({
      "$id":"https://h.invalid/s/http/common.schema.json",
      "$defs":{"count":{"$ref":"../count.schema.json"},
               "requestBody":{"type":"object","required":["id"],"properties":{"id":{"$ref":"#/$defs/count"}}}}})")));
  ASSERT_TRUE(c.AddResource("https://h.invalid/s/count.schema.json", J(R"({"type":"integer","minimum":0})")));
  auto s = c.Compile("zar.test.host/v1");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->Validate(J(R"({"key":"k","n":3,"a":"x","e":7})")));
  EXPECT_FALSE(s->Validate(J(R"({"key":""})")));
  EXPECT_FALSE(s->Validate(J(R"({"n":-1})")));
  EXPECT_FALSE(s->Validate(J(R"({"a":"y"})")));
  EXPECT_FALSE(s->Validate(J(R"({"e":8})")));

  auto body = c.Compile("https://h.invalid/s/http/common.schema.json#/$defs/requestBody");
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_TRUE(body->Validate(J(R"({"id":2})")));
  auto st = body->Validate(J(R"({"id":"2"})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            R"(at "/id": "2" is not of type "integer" (schema https://h.invalid/s/count.schema.json#/type))");
  // The embedded resource compiles by its own $id.
  auto inner = c.Compile("https://h.invalid/s/inner#/$defs/x");
  ASSERT_TRUE(inner) << inner.error().Message();
  EXPECT_FALSE(inner->Validate(J("6")));
}

TEST(JsonSchema, ErrorsNameTheFirstFailingKeywordAndWhere) {
  auto s = CompileOne(R"({"type":"object","required":["members"],
      "properties":{"members":{"type":"array","items":{"type":"integer"}},
                    "name":{"type":"string","pattern":"^[a-z]+$"},
                    "kind":{"enum":["a","b"]},
                    "a/b":{"maxLength":1},
                    "one":{"oneOf":[{"type":"integer"},{"minimum":0}]}},
      "additionalProperties":false})");
  ASSERT_TRUE(s) << s.error().Message();
  struct {
    const char* value;
    const char* text;
  } cases[] = {
      {R"({"members":["x"]})", R"(at "/members/0": "x" is not of type "integer" (schema #/properties/members/items/type))"},
      {R"({})", R"(at "": missing property "members" (schema #/required))"},
      {R"({"members":[],"name":"A1"})", R"(at "/name": "A1" does not match pattern "^[a-z]+$" (schema #/properties/name/pattern))"},
      {R"({"members":[],"kind":"c"})", R"(at "/kind": "c" is not one of ["a","b"] (schema #/properties/kind/enum))"},
      {R"({"members":[],"a/b":"xy"})", R"(at "/a~1b": "xy" is longer than 1 characters (schema #/properties/a~1b/maxLength))"},
      {R"({"members":[],"zz":1})", R"(at "/zz": property "zz" is not allowed (schema #/additionalProperties))"},
      {R"({"members":[],"one":1})", R"(at "/one": 1 matches both schema 0 and schema 1 of "oneOf" (schema #/properties/one/oneOf))"},
      {"[]", R"(at "": [] is not of type "object" (schema #/type))"},
  };
  for (const auto& c : cases) {
    auto st = s->Validate(J(c.value));
    ASSERT_FALSE(st) << c.value;
    EXPECT_EQ(st.error().Message(), c.text);
  }
}

TEST(JsonSchema, MalformedSchemasAndRegistrationErrors) {
  for (const char* bad : {
           R"({"type":"text"})", R"({"type":[]})", R"({"minimum":"1"})", R"({"multipleOf":0})", R"({"maxLength":-1})",
           R"({"maxItems":1.5})", R"({"required":"a"})", R"({"required":[1]})", R"({"properties":[]})",
           R"({"items":[{}]})", R"({"allOf":[]})", R"({"enum":3})", R"({"$ref":1})", R"({"$ref":"#/nowhere"})",
           R"({"$ref":"urn:other"})", R"({"$ref":"#nameless"})", R"({"not":3})", R"({"uniqueItems":"yes"})",
           R"({"dependentRequired":{"a":"b"}})", R"({"$defs":{"x":{"type":5}}})", "3",
       }) {
    EXPECT_FALSE(CompileOne(bad)) << bad;
  }
  auto e = CompileOne(R"({"properties":{"a":{"minimum":"1"}}})");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), R"(schema #/properties/a/minimum: "minimum" must be a number)");
  auto r = CompileOne(R"({"items":{"$ref":"#/$defs/gone"}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(schema #/items/$ref: reference "#/$defs/gone": no schema at "/$defs/gone" in schema "urn:test")");

  Compiler c;
  ASSERT_TRUE(c.AddResource("a/v1", J("{}")));
  EXPECT_FALSE(c.AddResource("a/v1", J("{}")));
  EXPECT_FALSE(c.Compile("b/v1"));
  EXPECT_FALSE(c.Compile("a/v1#/$defs/none"));
  // Unknown keywords and annotations are no error, and formats are not asserted.
  auto s = CompileOne(R"({"format":"date-time","contentEncoding":"base64","x-note":{"type":5},"title":"t"})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->Validate(J("\"yesterday\"")));
}

TEST(JsonSchema, ReferenceCyclesAreBoundedAndRecursionWorks) {
  RunCases({
      {"recursive list", R"({"type":"array","items":{"$ref":"#"}})", "[[[]], []]", true},
      {"recursive list refuses", R"({"type":"array","items":{"$ref":"#"}})", "[[[1]]]", false},
  });
  auto s = CompileOne(R"({"$ref":"#"})");
  ASSERT_TRUE(s) << s.error().Message();
  auto st = s->Validate(J("1"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("deeper than"), std::string::npos);
}

TEST(JsonSchema, OneCompiledSchemaValidatesFromManyThreads) {
  auto s = CompileOne(R"({"type":"object","properties":{"n":{"type":"integer","maximum":100},"s":{"pattern":"^a+$"}},
                          "unevaluatedProperties":false})");
  ASSERT_TRUE(s);
  Document good = J(R"({"n":5,"s":"aaa"})"), bad = J(R"({"n":500,"s":"b"})");
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (!s->Validate(good) || s->Validate(bad)) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace zar::plugincontract::jsonschema
