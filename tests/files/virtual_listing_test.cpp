// Virtual volume listings: stored records through the folder view, and provider children.
#include "files/query/virtual_listing.h"

#include <gtest/gtest.h>

namespace zar::files {
namespace {

VirtualRecord Virt(std::string volume, std::string path, int64_t size = 1) {
  VirtualRecord v;
  v.Volume = std::move(volume);
  v.Path = std::move(path);
  v.Name = v.Path.substr(v.Path.rfind('/') + 1);
  v.Size = size;
  v.Kind = "binary";
  v.Modified = base::Time::FromUnix(1700000000);
  v.FirstSeen = v.Modified;
  return v;
}

TEST(VirtualListingTest, OnlyTheGivenVolumeIsListed) {
  std::vector<VirtualRecord> recs = {Virt("cloud", "@cloud/docs/a.pdf", 3), Virt("cloud", "@cloud/docs/sub/b.pdf", 4),
                                     Virt("other", "@other/docs/c.pdf", 5)};
  BrowseOpts o;
  o.Volume = "other";
  Listing l = VirtualListingBrowse(recs, "cloud", "docs/", o);
  EXPECT_EQ(l.Dir, "@cloud/docs");
  ASSERT_EQ(l.Files.size(), 1u);
  EXPECT_EQ(l.Files[0].Path, "@cloud/docs/a.pdf");
  EXPECT_EQ(l.Files[0].Size, 3);
  EXPECT_FALSE(l.Files[0].LinkOK);
  ASSERT_EQ(l.Dirs.size(), 1u);
  EXPECT_EQ(l.Dirs[0].Path, "@cloud/docs/sub");
  EXPECT_EQ(l.Dirs[0].Files, 1);
  EXPECT_EQ(l.Dirs[0].Links, 0);
  EXPECT_TRUE(VirtualListingBrowse(recs, "cloud", "@/x", {}).Dir.empty());
}

TEST(VirtualListingTest, ProviderChildren) {
  struct Case {
    std::string name, ext;
  };
  for (const Case& c : {Case{"Report.PDF", ".pdf"}, Case{"archive", ""}, Case{"a.b/c", ""}, Case{"a.b\\c", ""},
                        Case{"x.tar.GZ", ".gz"}}) {
    Record r = LazyVirtualChildToRecord("cloud", "@cloud/f", c.name, "f/" + c.name, 9, "application/pdf", true);
    EXPECT_EQ(r.Extension, c.ext) << c.name;
  }
  Record a = LazyVirtualChildToRecord("cloud", "@cloud/f", "dir", "f/dir", 0, "", true);
  Record b = LazyVirtualChildToRecord("cloud", "ignored", "dir", "f/dir", 0, "", false);
  EXPECT_EQ(a.Path, "@cloud/f/dir");
  EXPECT_EQ(a.Kind, "binary");
  EXPECT_EQ(a.Modified, a.FirstSeen);
  EXPECT_FALSE(a.Modified.IsZero());
  b.Modified = a.Modified;
  b.FirstSeen = a.FirstSeen;
  EXPECT_EQ(a, b);

  Listing l = ListingBrowse({a}, {}, "@cloud/f", {});
  ASSERT_EQ(l.Files.size(), 1u);  // a container is listed as a file
  EXPECT_TRUE(l.Dirs.empty());
}

}  // namespace
}  // namespace zar::files
