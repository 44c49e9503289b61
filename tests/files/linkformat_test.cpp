#include "files/docs/linkformat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../support/tempdir.h"
#include "base/fsutil.h"

namespace {

namespace fs = std::filesystem;
using namespace zar::files;

std::string link(std::string_view target, std::string_view kind = "file") {
  return MarshalLink(target, kind, std::nullopt).value();
}

TEST(LinkFormat, WritesTheExactBytesAndParsesThemBack) {
  std::string bytes = link("docs/a.txt");
  EXPECT_EQ(bytes, "ZAR-LINK/1\n{\"target\":\"@home/docs/a.txt\",\"targetKind\":\"file\"}");
  EXPECT_EQ(bytes.size(), 60u);
  LinkDefinition d = ParseLink(bytes).value();
  EXPECT_EQ(d.Target, "@home/docs/a.txt");
  EXPECT_EQ(d.TargetKind, "file");
  EXPECT_FALSE(d.Extra.has_value());
}

TEST(LinkFormat, ExtraKeysSurviveInKeyOrder) {
  std::string in = "ZAR-LINK/1\n{ \"zeta\": 1, \"targetKind\": \"directory\", \"alpha\": {\"b\": [1, 2], \"a\": \"<x>\"},"
                   " \"target\": \"@home/pics\" }  \n";
  LinkDefinition d = ParseLink(in).value();
  ASSERT_TRUE(d.Extra.has_value());
  EXPECT_EQ(d.Extra->size(), 2u);
  EXPECT_EQ(MarshalLink(d.Target, d.TargetKind, d.Extra).value(),
            "ZAR-LINK/1\n{\"alpha\":{\"b\":[1,2],\"a\":\"\\u003cx\\u003e\"},\"target\":\"@home/pics\","
            "\"targetKind\":\"directory\",\"zeta\":1}");
}

TEST(LinkFormat, ParseErrors) {
  struct Case {
    std::string in;
    const zar::Sentinel* want;
  };
  const Case cases[] = {
      {"", &ErrNotALink},
      {"ZAR-LINK", &ErrNotALink},
      {"hello world, not a link", &ErrNotALink},
      {"ZAR-LINK/2\n{\"target\":\"a\",\"targetKind\":\"file\"}", &ErrUnsupportedLink},
      {"ZAR-LINK/1{\"target\":\"a\",\"targetKind\":\"file\"}", &ErrInvalidLink},  // no line feed
      {"ZAR-LINK/0\n{}", &ErrInvalidLink},
      {"ZAR-LINK/x\n{}", &ErrInvalidLink},
      {"ZAR-LINK/1\n", &ErrInvalidLink},
      {"ZAR-LINK/1\n[1]", &ErrInvalidLink},
      {"ZAR-LINK/1\n{\"target\":\"a\",\"targetKind\":\"file\"} x", &ErrInvalidLink},
      {"ZAR-LINK/1\n{\"target\":\"a\"}", &ErrInvalidLink},
      {"ZAR-LINK/1\n{\"target\":5,\"targetKind\":\"file\"}", &ErrInvalidLink},
      {"ZAR-LINK/1\n{\"target\":null,\"targetKind\":\"file\"}", &ErrInvalidLink},
      {"ZAR-LINK/1\n{\"target\":\"a\",\"targetKind\":\"File\"}", &ErrInvalidLink},
      {"ZAR-LINK/1\n{\"target\":\"   \",\"targetKind\":\"file\"}", &ErrInvalidLink},
      {"ZAR-LINK/1\n{\"target\":\"../out\",\"targetKind\":\"file\"}", &ErrInvalidLink},
      {"ZAR-LINK/1\n{\"target\":\"a\",\"targetKind\":\"file\",\"pad\":\"" + std::string(5000, 'p') + "\"}",
       &ErrInvalidLink},
  };
  for (const auto& c : cases) {
    auto r = ParseLink(c.in);
    ASSERT_FALSE(r) << c.in.substr(0, 60);
    EXPECT_TRUE(r.error().Is(*c.want)) << c.in.substr(0, 60) << ": " << r.error().Message();
  }
  // The last duplicate wins.
  EXPECT_EQ(ParseLink("ZAR-LINK/1\n{\"target\":\"a\",\"target\":\"b\",\"targetKind\":\"file\"}")->Target, "@home/b");
  EXPECT_TRUE(MarshalLink("a", "folder", std::nullopt).error().Is(ErrInvalidLink));
  std::map<std::string, zar::json::Raw> big{{"pad", zar::json::Raw("\"" + std::string(4100, 'p') + "\"")}};
  EXPECT_TRUE(MarshalLink("a", "file", big).error().Is(ErrInvalidLink));
}

// A stored form ending in white space would be trimmed into another path the next time
// it is read, so no link file may hold one; white space around a target is padding.
TEST(LinkFormat, TargetsReadAndWriteToTheSamePath) {
  const std::string refused[] = {
      "a/\t/.",                // the last element is a tab
      "./\t/.",                // the only element is a tab
      "@media/a/ /.",          // a space
      "a/b\xc2\xa0/.",         // a name ending in a no-break space
      "@\t/.",                 // a volume root whose id is white space
  };
  for (const std::string& target : refused) {
    std::string bytes = "ZAR-LINK/1\n{\"target\":" + zar::json::Encode(target).value() + ",\"targetKind\":\"file\"}";
    auto r = ParseLink(bytes);
    ASSERT_FALSE(r) << target << " read as " << r->Target;
    EXPECT_TRUE(r.error().Is(ErrInvalidLink)) << target;
  }
  for (std::string_view target : {"@home/a/\t", "@media/a/b ", "a/\t/."}) {
    auto w = MarshalLink(target, "file", std::nullopt);
    ASSERT_FALSE(w) << target << " written as " << *w;
    EXPECT_TRUE(w.error().Is(ErrInvalidLink)) << w.error().Message();
  }
  EXPECT_EQ(MarshalLink("@home/a/\t", "file", std::nullopt).error().Message(),
            "invalid link definition: target \"@home/a/\\t\" ends in white space");

  struct Kept {
    std::string_view written, stored;
  };
  const Kept kept[] = {{" docs/a.txt\t", "@home/docs/a.txt"}, {"a/\t", "@home/a"}, {"@media/a b/ c", "@media/a b/ c"}};
  for (const auto& k : kept) {
    std::string bytes = "ZAR-LINK/1\n{\"target\":" + zar::json::Encode(std::string(k.written)).value() +
                        ",\"targetKind\":\"file\"}";
    LinkDefinition d = ParseLink(bytes).value();
    EXPECT_EQ(d.Target, k.stored);
    std::string again = MarshalLink(d.Target, d.TargetKind, d.Extra).value();
    EXPECT_EQ(ParseLink(again)->Target, k.stored);
  }
}

struct Chains : ::testing::Test {
  zar::testing::TempDir temp{"zar-links-"};
  std::string root = temp.Path("proj"), media = temp.Path("media");
  std::vector<VolumeRoot> roots;
  void SetUp() override {
    ASSERT_FALSE(temp.Path().empty());
    fs::create_directories(root + "/docs");
    fs::create_directories(media);
    std::ofstream(root + "/docs/a.txt") << "text";
    roots = {{"home", root}, {"media", media}};
  }
  void write(const std::string& rel, const std::string& bytes) { std::ofstream(root + "/" + rel) << bytes; }
  LinkIndex index(const std::string& bytes) { return indexLinkAt(root, roots, bytes); }
};

TEST_F(Chains, States) {
  EXPECT_EQ(index(link("docs/a.txt")), (LinkIndex{"@home/docs/a.txt", "file", "@home/docs/a.txt", "ok"}));
  EXPECT_EQ(index(link("docs", "directory")).State, "ok");
  EXPECT_EQ(index(link("docs", "file")).State, "missing");
  EXPECT_EQ(index(link("docs/a.txt", "directory")).State, "missing");
  EXPECT_EQ(index(link("docs/none.txt")).State, "missing");
  EXPECT_EQ(index(link("@media", "directory")).State, "ok");  // an empty root is readable
  EXPECT_EQ(index(link("@other/x")).State, "unknown_volume");
  EXPECT_EQ(index("ZAR-LINK/2\n{}").State, "unsupported");
  EXPECT_EQ(index("ZAR-LINK/1{}").State, "unsupported");  // no version line: probe reads 0
  EXPECT_EQ(index("ZAR-LINK/1\n" + std::string(5000, ' ')).State, "invalid");
  EXPECT_EQ(index("plain").State, "invalid");

  fs::remove_all(media);
  EXPECT_EQ(index(link("@media/x")).State, "volume_offline");
}

TEST_F(Chains, CyclesAndDepth) {
  write("self.lnk", link("self.lnk"));
  EXPECT_EQ(index(link("self.lnk")).State, "cycle");
  write("a.lnk", link("b.lnk"));
  write("b.lnk", link("a.lnk"));
  EXPECT_EQ(index(link("a.lnk")).State, "cycle");

  // l1 -> l2 -> ... -> lN -> docs/a.txt
  auto chain = [&](int n) {
    for (int i = 1; i <= n; ++i)
      write("l" + std::to_string(i), link(i == n ? std::string("docs/a.txt") : "l" + std::to_string(i + 1)));
  };
  chain(15);
  LinkIndex ok = index(link("l1"));
  EXPECT_EQ(ok.State, "ok");
  EXPECT_EQ(ok.Resolved, "@home/docs/a.txt");
  chain(16);
  EXPECT_EQ(index(link("l1")).State, "cycle");

  write("v2.lnk", "ZAR-LINK/2\n{}");
  EXPECT_EQ(index(link("v2.lnk")).State, "unsupported");
  write("bad.lnk", "ZAR-LINK/1\n{\"target\":\"\"}");
  EXPECT_EQ(index(link("bad.lnk")).State, "invalid");
}

}  // namespace
