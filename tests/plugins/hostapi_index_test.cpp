// project.index.hash-groups and project.index.media-list as a real guest calls them,
// over the engine's own duplicate groups and media library of a scanned temporary
// project: paging, the excluded volumes, the filter checks and the 4 MiB bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "media_host_fixture.h"

namespace zar::plugins::hostapi {
namespace index_test {
namespace {

using guestrun::Problem;
using guestrun::Text;
using mediahost::Call;
using mediahost::Count;
using mediahost::Num;

std::string groups(std::string_view input) { return Call("project.index.hash-groups", "list", input); }
std::string media(std::string_view input) { return Call("project.index.media-list", "list", input); }

json::Value outputOf(const json::Value& answer) { return guestrun::Output(answer); }

// A one-pixel PNG with a colour of its own, so no two share a hash.
std::string tinyPNG(int n) {
  static const unsigned char head[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::string png(reinterpret_cast<const char*>(head), sizeof head);
  return png + "not-a-real-image-" + std::to_string(n);
}

// A little-endian TIFF whose IFD holds only a Make tag of n '<' characters: its index
// record carries the make as the camera, which JSON writes six bytes per character.
std::string wideTIFF(size_t n, int salt) {
  std::string t("II*\0", 4);
  auto u16 = [&t](uint16_t v) { t.push_back(char(v & 0xff)), t.push_back(char(v >> 8)); };
  auto u32 = [&t](uint32_t v) {
    for (int i = 0; i < 4; ++i) t.push_back(char((v >> (8 * i)) & 0xff));
  };
  u32(8);
  u16(1);
  u16(271);  // Make
  u16(2);    // ASCII
  u32(static_cast<uint32_t>(n + 1));
  u32(26);
  u32(0);
  t += std::string(n, '<');
  t.push_back('\0');
  t += std::to_string(salt);
  return t;
}

class IndexLists : public mediahost::MediaHost {};

TEST_F(IndexLists, DuplicateGroupsPageThroughTheWholeIndex) {
  for (int i = 0; i < 30; ++i) {
    std::string body = "group " + std::to_string(i) + std::string(size_t(i) + 1, '#');
    write("dup/g" + std::to_string(i) + "-a.txt", body);
    write("dup/g" + std::to_string(i) + "-b.txt", body);
  }
  write("single.txt", "unique");
  open();
  auto a = answers({
      groups("{}"),
      groups(R"({"offset":25})"),
      groups(R"({"offset":999,"limit":3})"),
      groups(R"({"exclude_volumes":null,"limit":2,"ignored":true})"),
      Call("project.index.hash-groups", "list", R"("not an object")"),
  });
  json::Value first = outputOf(a[0]);
  EXPECT_EQ(Count(first, "groups"), 25) << Problem(a[0]);
  EXPECT_EQ(Num(first, "total"), 30);
  EXPECT_EQ(Num(first, "offset"), 0);
  EXPECT_EQ(Num(first, "next_offset"), 25);
  // Largest first: the group with the longest body leads, its two files by path.
  const json::Value& top = (*first.Get("groups"))[0];
  EXPECT_EQ(Num(top, "count"), 2);
  EXPECT_EQ(Text((*top.Get("files"))[0], "path"), "@home/dup/g29-a.txt");
  EXPECT_EQ(Text((*top.Get("files"))[1], "path"), "@home/dup/g29-b.txt");

  json::Value rest = outputOf(a[1]);
  EXPECT_EQ(Count(rest, "groups"), 5);
  EXPECT_EQ(rest.Get("next_offset"), nullptr);

  json::Value past = outputOf(a[2]);
  EXPECT_EQ(Count(past, "groups"), 0);
  EXPECT_EQ(Num(past, "offset"), 30);
  EXPECT_EQ(Num(past, "total"), 30);
  EXPECT_EQ(past.Get("next_offset"), nullptr);

  EXPECT_EQ(Count(outputOf(a[3]), "groups"), 2) << Problem(a[3]);
  EXPECT_EQ(Count(outputOf(a[4]), "groups"), 25) << Problem(a[4]);
}

TEST_F(IndexLists, BadPagingAndExclusionsAreRefusedBeforeAnyRead) {
  write("a.txt", "same");
  write("b.txt", "same");
  open();
  std::string ids33 = "[";
  for (int i = 0; i < 33; ++i) ids33 += std::string(i ? "," : "") + "\"v" + std::to_string(i) + "\"";
  ids33 += "]";
  std::string ids32 = ids33.substr(0, ids33.rfind(',')) + "]";
  const std::string excluded = "plugin.invalid_input|Invalid excluded volumes|exclude_volumes must contain up to 32 volume IDs";
  struct Case {
    std::string input, want;
  } cases[] = {
      {R"({"exclude_volumes":)" + ids33 + "}", excluded},
      {R"({"exclude_volumes":[""]})", excluded},
      {R"({"exclude_volumes":["docs "]})", excluded},
      {R"({"exclude_volumes":"docs"})", excluded},
      {R"({"exclude_volumes":[7]})", excluded},
      {R"({"exclude_volumes":)" + ids32 + "}", "ok"},
      {R"({"exclude_volumes":["home"]})", "ok"},
      {R"({"offset":-1})", "plugin.invalid_input|Invalid offset|offset must be an integer from 0 to 1000000"},
      {R"({"offset":1000001})", "plugin.invalid_input|Invalid offset|offset must be an integer from 0 to 1000000"},
      {R"({"limit":0})", "plugin.invalid_input|Invalid limit|limit must be an integer from 1 to 100"},
      {R"({"limit":2.5})", "plugin.invalid_input|Invalid limit|limit must be an integer from 1 to 100"},
      {R"({"limit":"5"})", "plugin.invalid_input|Invalid limit|limit must be an integer from 1 to 100"},
  };
  std::vector<std::string> calls;
  for (const Case& c : cases) calls.push_back(groups(c.input));
  calls.push_back(Call("project.index.hash-groups", "count", "{}"));
  auto a = answers(calls);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Problem(a[i]), cases[i].want) << cases[i].input;
  EXPECT_EQ(Num(outputOf(a[5]), "total"), 1);
  // The home volume excluded leaves no group: a record without a volume is in "home".
  EXPECT_EQ(Num(outputOf(a[6]), "total"), 0);
  EXPECT_EQ(Problem(a.back()), "plugin.unsupported|Unsupported index operation|count");
}

TEST_F(IndexLists, MediaListingDefaultsKindsAndFilterChecks) {
  for (int i = 0; i < 27; ++i) write("pics/p" + std::to_string(i) + ".png", tinyPNG(i));
  write("clips/c.mp4", "not really a video");
  write("notes.txt", "text");
  open(/*with_volumes=*/false);
  auto a = answers({
      R"({"schema":"zar.plugin.host.request/v1","callId":"CALL-1","capability":"project.index.media-list","operation":"list"})",
      media(R"({"kind":"Videos"})"),
      media(R"({"kind":"movies"})"),
      media(R"({"sort":"Name"})"),
      media(R"({"order":"DESC"})"),
      media(R"({"sort":"name","order":"desc","limit":2})"),
      media(R"({"bogus":1})"),
      media(R"({"q":" padded"})"),
      media(R"({"kind":5})"),
      media(R"({"ext":"nope"})"),
      media(R"({"volume":"Docs"})"),
      media(R"({"folder":"../out"})"),
      media(R"({"ext":"PNG","folder":"@home/pics","q":"p1"})"),
      Call("project.index.media-list", "get", "{}"),
  });
  json::Value first = outputOf(a[0]);
  EXPECT_EQ(Text(first, "kind"), "image") << Problem(a[0]);
  EXPECT_EQ(Count(first, "files"), 25);
  EXPECT_EQ(Num(first, "totalFiles"), 27);
  EXPECT_TRUE(first.Get("truncated") && first.Get("truncated")->AsBool());
  // Without a volume reader the volumes are an empty list, never null.
  EXPECT_EQ(Count(first, "volumes"), 0);
  EXPECT_GE(Count(first, "kinds"), 1);
  for (std::string_view member : {"folder", "ext", "q"}) EXPECT_EQ(Text(first, member), "") << member;

  json::Value videos = outputOf(a[1]);
  EXPECT_EQ(Text(videos, "kind"), "video") << Problem(a[1]);
  ASSERT_EQ(Count(videos, "files"), 1);
  EXPECT_EQ(Text((*videos.Get("files"))[0], "path"), "@home/clips/c.mp4");

  EXPECT_EQ(Problem(a[2]), "plugin.invalid_input|Invalid index query|filter is invalid or too long");
  EXPECT_EQ(Problem(a[3]), "plugin.invalid_input|Invalid sort|Name");
  EXPECT_EQ(Problem(a[4]), "plugin.invalid_input|Invalid order|DESC");
  json::Value sorted = outputOf(a[5]);
  ASSERT_EQ(Count(sorted, "files"), 2) << Problem(a[5]);
  EXPECT_EQ(Text((*sorted.Get("files"))[0], "name"), "p9.png");
  EXPECT_EQ(Problem(a[6]), "plugin.invalid_input|Invalid index query|unknown field: bogus");
  EXPECT_EQ(Problem(a[7]), "plugin.invalid_input|Invalid index query|filter is invalid or too long");
  EXPECT_EQ(Problem(a[8]), "plugin.invalid_input|Invalid index query|filter is invalid or too long");
  EXPECT_EQ(Problem(a[9]), "plugin.invalid_input|Invalid format|format is not in the host media catalog");
  EXPECT_EQ(Problem(a[10]), "plugin.invalid_input|Invalid volume|Docs");
  EXPECT_EQ(Problem(a[11]), "plugin.invalid_input|Invalid folder|folder must be a project path");
  json::Value narrowed = outputOf(a[12]);
  EXPECT_EQ(Text(narrowed, "q"), "p1") << Problem(a[12]);
  EXPECT_EQ(Num(narrowed, "totalFiles"), 11);  // p1 and p10 to p19
  EXPECT_EQ(Problem(a[13]), "plugin.unsupported|Unsupported index operation|get");
}

TEST_F(IndexLists, MediaPageAboveFourMiBIsRefusedNotCut) {
  // 20 images of about 360 KB of record JSON each: 7 MB at "limit" 100.
  for (int i = 0; i < 20; ++i) write("wide/w" + std::to_string(i) + ".tif", wideTIFF(60000, i));
  open();
  auto a = answers({media(R"({"limit":100})"), media(R"({"limit":5})")});
  EXPECT_EQ(Problem(a[0]), "plugin.limit_exceeded|Index page too large|reduce the page size or filter the query");
  json::Value page = outputOf(a[1]);
  EXPECT_EQ(Count(page, "files"), 5) << Problem(a[1]);
  EXPECT_EQ(Num(page, "totalFiles"), 20);
  // With the volume reader the project's volumes are listed.
  ASSERT_GE(Count(page, "volumes"), 1);
  EXPECT_EQ(Text((*page.Get("volumes"))[0], "id"), "home");
}

TEST_F(IndexLists, WithoutReadersTheListingsSayTheIndexIsUnavailable) {
  open();
  host_->SetHashGroupsReader(nullptr);
  host_->SetMediaIndexReader(nullptr);
  auto a = answers({groups("{}"), media("{}")});
  EXPECT_EQ(Problem(a[0]), "plugin.unsupported|Index unavailable|the Engine index reader is not connected");
  EXPECT_EQ(Problem(a[1]), "plugin.unsupported|Index unavailable|the media index reader is not connected");
}

}  // namespace
}  // namespace index_test
}  // namespace zar::plugins::hostapi
