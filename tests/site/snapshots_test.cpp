// Tree snapshots: stamps, sequence suffixes, escaped tree keys, listing, reading and the
// snapshot in force at a time.
#include "site/snapshots.h"

#include <gtest/gtest.h>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "files/index/errors.h"
#include "siteproject.h"

namespace zar::site {
namespace {

constexpr std::string_view kTree = R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home"}]})";

base::Time at(std::string_view rfc) { return *base::ParseRfc3339(rfc); }

TEST(SiteSnapshots, WriteStoresTheBytesUnderTheStamp) {
  testing::SiteProject p;
  p.Write("site/blog.sitetree", kTree);
  auto snap = WriteSnapshot(p.Root(), "site\\blog.sitetree", at("2026-12-14T19:43:48.5Z"));
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->ID, "20261214T194348Z");
  EXPECT_EQ(snap->Tree, "site/blog.sitetree");
  EXPECT_EQ(snap->Path, ".zevarizov/site-snaps/site__blog.sitetree/20261214T194348Z.sitetree");
  EXPECT_EQ(snap->WrittenAt, at("2026-12-14T19:43:48.5Z"));
  EXPECT_EQ(p.Read(snap->Path), kTree);

  auto list = ListSnapshots(p.Root(), "site/blog.sitetree");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].WrittenAt, at("2026-12-14T19:43:48Z"));
  EXPECT_EQ(json::Encode(*list).value(),
            R"([{"id":"20261214T194348Z","tree":"site/blog.sitetree","writtenAt":"2026-12-14T19:43:48Z",)"
            R"("path":".zevarizov/site-snaps/site__blog.sitetree/20261214T194348Z.sitetree"}])");
}

TEST(SiteSnapshots, WriteRefusals) {
  testing::SiteProject p;
  p.Write("bad.sitetree", "{not json");
  EXPECT_EQ(WriteSnapshot(p.Root(), "notes.md", {}).error().Message(), "not a site tree");
  EXPECT_TRUE(WriteSnapshot(p.Root(), "../out.sitetree", {}).error().Is(files::ErrPathEscapes));
  EXPECT_TRUE(WriteSnapshot(p.Root(), "missing.sitetree", {}).error().Is(base::ErrNotExist));
  EXPECT_FALSE(WriteSnapshot(p.Root(), "bad.sitetree", {}));
  auto names = base::ReadDirNames(snapRoot(p.Root(), "bad.sitetree"));
  EXPECT_TRUE(!names || names->empty()) << "a failed snapshot leaves nothing behind";
}

TEST(SiteSnapshots, SnapshotsOfOneSecondAllSurvive) {
  testing::SiteProject p;
  p.Write("a.sitetree", kTree);
  base::Time t = at("2026-03-01T10:00:00.1Z");
  auto first = WriteSnapshot(p.Root(), "a.sitetree", t);
  auto second = WriteSnapshot(p.Root(), "a.sitetree", t.Add(std::chrono::milliseconds(300)));
  auto third = WriteSnapshot(p.Root(), "a.sitetree", t.Add(std::chrono::milliseconds(600)));
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->ID, "20260301T100000Z");
  EXPECT_EQ(second->ID, "20260301T100000Z-2");
  EXPECT_EQ(third->ID, "20260301T100000Z-3");

  auto list = ListSnapshots(p.Root(), "a.sitetree");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, third->ID) << "the latest of one second is the newest";
  EXPECT_EQ((*list)[2].ID, first->ID);
  EXPECT_EQ((*list)[0].WrittenAt, at("2026-03-01T10:00:00Z"));
  auto latest = LatestSnapshotAt(p.Root(), "a.sitetree", at("2026-03-01T10:00:00Z"));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->ID, third->ID);
  auto read = ReadSnapshot(p.Root(), "a.sitetree", " 20260301T100000Z-2 ");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->first.ID, "20260301T100000Z-2");
  EXPECT_EQ(read->second.Root, "home");
}

TEST(SiteSnapshots, StampParsing) {
  struct Case {
    std::string_view id;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{{"20261214T194348Z", true},
                                                   {" 20261214T194348Z ", true},
                                                   {"20261214T194348Z-2", true},
                                                   {"20261214T194348Z-17", true},
                                                   {"20261214T194348Z-1", false},
                                                   {"20261214T194348Z-02", false},
                                                   {"20261214T194348Z-", false},
                                                   {"20261214T194348Zx", false},
                                                   {"20261314T194348Z", false},
                                                   {"latest", false},
                                                   {"", false}}) {
    EXPECT_EQ(parseSnapID(c.id).has_value(), c.ok) << c.id;
  }
  EXPECT_EQ(*parseSnapID("20261214T194348Z-3"), at("2026-12-14T19:43:48Z"));
}

TEST(SiteSnapshots, TreeKeysNeverCollide) {
  EXPECT_EQ(snapTreeKey("site/blog.sitetree"), "site__blog.sitetree");
  EXPECT_EQ(snapTreeKey("site\\blog.sitetree"), "site__blog.sitetree");
  EXPECT_NE(snapTreeKey("a/b.sitetree"), snapTreeKey("a__b.sitetree"));
  EXPECT_NE(snapTreeKey("a/_b.sitetree"), snapTreeKey("a___b.sitetree"));
  EXPECT_NE(snapTreeKey("a__/b.sitetree"), snapTreeKey("a/__b.sitetree"));

  testing::SiteProject p;
  p.Write("a/b.sitetree", kTree);
  p.Write("a__b.sitetree", kTree);
  ASSERT_TRUE(WriteSnapshot(p.Root(), "a/b.sitetree", at("2026-01-01T00:00:00Z")));
  ASSERT_TRUE(WriteSnapshot(p.Root(), "a__b.sitetree", at("2026-01-02T00:00:00Z")));
  auto ab = ListSnapshots(p.Root(), "a/b.sitetree");
  auto flat = ListSnapshots(p.Root(), "a__b.sitetree");
  ASSERT_TRUE(ab && flat);
  ASSERT_EQ(ab->size(), 1u);
  ASSERT_EQ(flat->size(), 1u);
  EXPECT_EQ((*ab)[0].ID, "20260101T000000Z");
  EXPECT_EQ((*flat)[0].ID, "20260102T000000Z");
}

TEST(SiteSnapshots, ListingSkipsStrayEntriesAndPicksByTime) {
  testing::SiteProject p;
  EXPECT_EQ(json::Encode(ListSnapshots(p.Root(), "never.sitetree").value()).value(), "[]");
  EXPECT_TRUE(ListSnapshots(p.Root(), "").value().empty());

  const std::string dir = ".zevarizov/site-snaps/s.sitetree/";
  p.Write(dir + "20260301T100000Z.sitetree", kTree);
  p.Write(dir + "20260301T120000Z.sitetree", kTree);
  p.Write(dir + "notes.txt", "x");
  p.Write(dir + "2026-03-01.sitetree", kTree);
  p.Write(dir + "20260301T130000Z.SITETREE", kTree);  // a name the reader could never open
  ASSERT_TRUE(base::MkdirAll(p.Path(dir + "20260301T140000Z.sitetree")));
  auto list = ListSnapshots(p.Root(), "s.sitetree");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "20260301T120000Z");

  struct Case {
    std::string_view asof;
    std::string_view want;  // "" for none
  };
  for (const Case& c : std::initializer_list<Case>{{"2026-03-01T11:59:59Z", "20260301T100000Z"},
                                                   {"2026-03-01T12:00:00Z", "20260301T120000Z"},
                                                   {"2026-03-01T09:00:00Z", ""}}) {
    auto got = LatestSnapshotAt(p.Root(), "s.sitetree", at(c.asof));
    EXPECT_EQ(got ? got->ID : std::string(), c.want) << c.asof;
  }
  EXPECT_TRUE(ReadSnapshot(p.Root(), "s.sitetree", "latest").error().Is(files::ErrNotFound));
  EXPECT_TRUE(ReadSnapshot(p.Root(), "s.sitetree", "20200101T000000Z").error().Is(files::ErrNotFound));
}

}  // namespace
}  // namespace zar::site
