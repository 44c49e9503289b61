#include "virtualvolume/provider.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace zar::virtualvolume {
namespace {

std::string statusError(const Status& st) { return st ? std::string() : st.error().Message(); }

TEST(ParseProviderRefTest, Forms) {
  struct Case {
    std::string ref, kind, id, error;
  } cases[] = {
      {"plugin:abc", "plugin", "abc", ""},
      {"  plugin: abc \t", "plugin", "abc", ""},
      {"stub:demo", "stub", "demo", ""},
      {" stub:  two words ", "stub", "two words", ""},
      {"Plugin:abc", "", "", "virtual volume: invalid provider reference: \"Plugin:abc\""},
      {" zip ", "", "", "virtual volume: invalid provider reference: \"zip\""},
      {"", "", "", "virtual volume: invalid provider reference: \"\""},
      {"plugin:", "", "", "virtual volume: invalid provider reference: empty plugin id"},
      {" plugin:   ", "", "", "virtual volume: invalid provider reference: empty plugin id"},
      {"stub:", "", "", "virtual volume: invalid provider reference: empty stub name"},
  };
  for (const auto& tc : cases) {
    auto got = ParseProviderRef(tc.ref);
    if (tc.error.empty()) {
      ASSERT_TRUE(got) << tc.ref << ": " << got.error().Message();
      EXPECT_EQ(*got, (ProviderRef{tc.kind, tc.id})) << tc.ref;
    } else {
      ASSERT_FALSE(got) << tc.ref;
      EXPECT_EQ(got.error().Message(), tc.error);
      EXPECT_TRUE(got.error().Is(ErrInvalidProviderRef));
    }
  }
}

TEST(ValidateRequestTest, ListFieldsInOrderThenReference) {
  struct Case {
    ListRequest req;
    std::string error;
  } cases[] = {
      {{"plugin:x", "arc", "@home/dl"}, ""},
      // Container, member folder and caps are the provider's to judge.
      {{"stub:s", "arc", "@home/dl", "@elsewhere/..", "../up", {-5, 99}}, ""},
      {{" ", "", ""}, "virtual volume: invalid request: provider is required"},
      {{"plugin:x", " ", ""}, "virtual volume: invalid request: volumeId is required"},
      {{"plugin:x", "arc", "\t"}, "virtual volume: invalid request: source is required"},
      {{"zip:x", "arc", "@home/dl"}, "virtual volume: invalid provider reference: \"zip:x\""},
  };
  for (const auto& tc : cases) {
    Status st = ValidateListRequest(tc.req);
    EXPECT_EQ(statusError(st), tc.error);
    if (!st && tc.error.find("is required") != std::string::npos) {
      EXPECT_TRUE(st.error().Is(ErrInvalidRequest));
    }
  }
}

TEST(ValidateRequestTest, ReadFieldsInOrderThenReference) {
  struct Case {
    ReadRequest req;
    std::string error;
  } cases[] = {
      {{"plugin:x", "arc", "@home/dl", "@home/dl/a.zip", "docs/readme.txt"}, ""},
      {{"", "", "", "", ""}, "virtual volume: invalid request: provider is required"},
      {{"plugin:x", "", "", "", ""}, "virtual volume: invalid request: volumeId is required"},
      {{"plugin:x", "arc", "", "", ""}, "virtual volume: invalid request: source is required"},
      {{"plugin:x", "arc", "@home/dl", " ", ""}, "virtual volume: invalid request: container is required"},
      {{"plugin:x", "arc", "@home/dl", "@home/dl/a.zip", ""}, "virtual volume: invalid request: childRel is required"},
      {{"stub:", "arc", "@home/dl", "@home/dl/a.zip", "m"},
       "virtual volume: invalid provider reference: empty stub name"},
  };
  for (const auto& tc : cases) EXPECT_EQ(statusError(ValidateReadRequest(tc.req)), tc.error);
}

TEST(ChildrenLimitTest, ClampsToOneThousand) {
  std::pair<int64_t, int64_t> cases[] = {{0, 1000}, {-1, 1000}, {1, 1}, {999, 999}, {1000, 1000}, {1001, 1000}};
  for (auto [asked, limit] : cases) EXPECT_EQ(ChildrenLimit(Caps{asked, 0}), limit) << asked;
}

TEST(RecordsJsonTest, RequestsAsPluginsReceiveThem) {
  ListRequest root{"plugin:zipper", "arc", "@home/dl", "", "", {}};
  EXPECT_EQ(*json::Encode(root), R"({"provider":"plugin:zipper","volumeId":"arc","source":"@home/dl","caps":{}})");
  ListRequest inner{"plugin:zipper", "arc", "@home/dl", "@home/dl/a.zip", "docs", {1000, 8}};
  EXPECT_EQ(*json::Encode(inner),
            R"({"provider":"plugin:zipper","volumeId":"arc","source":"@home/dl","container":"@home/dl/a.zip",)"
            R"("parentRel":"docs","caps":{"maxChildren":1000,"maxDepth":8}})");

  ReadRequest read{"plugin:zipper", "arc", "@home/dl", "@home/dl/a.zip", "docs/readme.txt"};
  EXPECT_EQ(*json::Encode(read), R"({"provider":"plugin:zipper","volumeId":"arc","source":"@home/dl",)"
                                 R"("container":"@home/dl/a.zip","childRel":"docs/readme.txt"})");
  ListRequest back;
  ASSERT_TRUE(json::Decode(*json::Encode(inner), back));
  EXPECT_EQ(back, inner);
}

TEST(RecordsJsonTest, ResultsAndChildren) {
  EXPECT_EQ(*json::Encode(ListResult{}), R"({"children":null})");
  ListResult listed{{{"img", "a.zip/docs/img", "container", 0, ""},
                     {"readme.txt", "a.zip/docs/readme.txt", "file", 12, "text/plain; charset=utf-8"}},
                    true};
  EXPECT_EQ(*json::Encode(listed),
            R"({"children":[{"name":"img","rel":"a.zip/docs/img","kind":"container"},)"
            R"({"name":"readme.txt","rel":"a.zip/docs/readme.txt","kind":"file","size":12,)"
            R"("mime":"text/plain; charset=utf-8"}],"truncated":true})");

  // A plugin's output, with names in other cases and members of its own.
  ListResult decoded;
  ASSERT_TRUE(json::Decode(R"({"Children":[{"name":"x","rel":"a.zip/x","kind":"file","size":3,"extra":1}]})",
                           decoded));
  ASSERT_EQ(decoded.Children.size(), 1u);
  EXPECT_EQ(decoded.Children[0], (Child{"x", "a.zip/x", "file", 3, ""}));
  EXPECT_FALSE(decoded.Truncated);
  EXPECT_FALSE(json::Decode(R"({"children":[{"name":"x","size":"3"}]})", decoded));

  // Content travels apart from JSON.
  EXPECT_EQ(*json::Encode(ReadResult{"secret", "", 6}), R"({"size":6})");
  EXPECT_EQ(*json::Encode(ReadResult{"", "image/png", 0}), R"({"mime":"image/png","size":0})");
}

}  // namespace
}  // namespace zar::virtualvolume
