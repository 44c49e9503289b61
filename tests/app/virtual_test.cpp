// Virtual volumes in the engine, served by the in-memory stub provider: expansion into
// the virtual index with its cap, live listings, member reads and serving, renames and
// the loop refusal of chains of sources.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "../virtualvolume/stub_provider.h"
#include "files/index/content.h"
#include "files/index/errors.h"
#include "files/query/listing.h"
#include "files/index/paths.h"
#include "project_fixture.h"
#include "virtualvolume/location.h"
#include "virtualvolume/registry.h"
#include "app/reads/project_reads.h"
#include "app/virtual/virtual_volumes.h"
#include "app/volumes/project_volumes.h"

namespace zar::app {
namespace {

using testing::ProjectTest;
using virtualvolume::Caps;

class VirtualTest : public ProjectTest {
 protected:
  Engine& OpenWithStub() {
    AddVirtual("arch", "stub:t", "src");
    Engine& e = Open();
    stub_ = std::make_shared<virtualvolume::testing::StubProvider>();
    e.core().virtualRegistry().Register("stub:t", stub_);
    return e;
  }
  config::Volume Row(std::string_view id) {
    auto lk = engine_->lock();
    return engine_->core().virtualVolumeLocked(id).value();
  }
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<virtualvolume::testing::StubProvider> stub_;
};

TEST_F(VirtualTest, ExpandWritesOneLevelAndReadsMembers) {
  Engine& e = OpenWithStub();
  stub_->AddContainer("c.zip", 10);
  stub_->AddMember("c.zip", "d/m.TXT", "hello", "text/plain");
  const std::string source = files::PersistZarPath("src").value();

  // The root written three ways lists the same folder.
  for (std::string_view parent : {"", "@arch", "src"}) {
    auto root = e.Virtual().ExpandVirtualVolume(ctx_, "arch", parent, Caps{});
    ASSERT_TRUE(root.has_value()) << parent << ": " << root.error().Message();
    EXPECT_EQ(root->ParentZar, source);
    EXPECT_EQ(root->Indexed, 1);
  }
  ASSERT_TRUE(e.Virtual().ExpandVirtualVolume(ctx_, "arch", "@arch/c.zip/d", Caps{}).has_value());
  auto top = e.Virtual().ExpandVirtualVolume(ctx_, "arch", "@arch/c.zip", Caps{5000, 50});
  ASSERT_TRUE(top.has_value()) << top.error().Message();
  EXPECT_EQ(stub_->Lists().back().Caps, (Caps{1000, 8}));
  EXPECT_EQ(stub_->Lists().front().Caps, (Caps{1000, 8}));

  auto st = Shared();
  // The deeper folder expanded first keeps its rows.
  EXPECT_EQ(st->CountVirtualVolume("arch").value(), 3);
  auto folder = st->GetVirtualVolume("arch", "@arch/c.zip/d").value();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->Kind, "unknown");
  auto member_row = st->GetVirtualVolume("arch", "@arch/c.zip/d/m.TXT").value();
  ASSERT_TRUE(member_row.has_value());
  EXPECT_EQ(member_row->Kind, "binary");
  EXPECT_EQ(member_row->Extension, ".txt");
  EXPECT_EQ(member_row->ParentZar, "@arch/c.zip/d");
  EXPECT_EQ(e.Volumes().ListVolumes().value()[1].State, "online");

  auto rp = e.core().resolveIO("@arch/c.zip/d/m.TXT");
  ASSERT_TRUE(rp.has_value()) << rp.error().Message();
  struct Case {
    int64_t offset, length;
    std::string data;
    bool truncated;
  };
  for (const auto& c : std::vector<Case>{{0, 0, "hello", false}, {-3, 2, "he", true}, {5, 10, "", false}}) {
    auto got = e.Virtual().readVirtualContent(ctx_, c.offset, c.length, *rp);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Data, c.data);
    EXPECT_EQ(got->Size, 5);
    EXPECT_EQ(got->Truncated, c.truncated);
    EXPECT_EQ(got->Type, "text/plain");
  }
  auto past = e.Virtual().readVirtualContent(ctx_, 6, 0, *rp);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().Is(files::ErrNotFound));
  EXPECT_EQ(stub_->Reads().back().ChildRel, "d/m.TXT");

  // The file behind a member is its container in the source folder.
  EXPECT_EQ(e.core().ResolveZarPath("@arch/c.zip/d/m.TXT").value(), base::Join(root_, "src", "c.zip"));
}

TEST_F(VirtualTest, CapExceededWritesNothingWhileLiveListingShowsFirstThousand) {
  Engine& e = OpenWithStub();
  for (int i = 0; i < 1001; ++i) stub_->AddContainer(Sprintf("c%04d.zip", i));
  auto r = e.Virtual().ExpandVirtualVolume(ctx_, "arch", "", Caps{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "virtual volume: cap exceeded");
  EXPECT_EQ(e.Volumes().ListVolumes().value()[1].State, "not_scanned");

  auto live = e.Virtual().lazyVirtualChildren(ctx_, "", Row("arch"));
  ASSERT_TRUE(live.has_value()) << live.error().Message();
  ASSERT_EQ(live->size(), 1000u);
  EXPECT_EQ(live->front().Path, "@arch/c0000.zip");
  EXPECT_EQ(live->back().Path, "@arch/c0999.zip");

  // Listed live only: never resolvable.
  EXPECT_TRUE(e.core().resolveIO("@arch/c0000.zip").error().Is(files::ErrNotFound));
}

TEST_F(VirtualTest, ListingFallsBackToTheProviderForFoldersNeverExpanded) {
  Engine& e = OpenWithStub();
  for (int i = 0; i < 1001; ++i) stub_->AddContainer(Sprintf("c%04d.zip", i));
  ASSERT_TRUE(e.Virtual().ExpandVirtualVolume(ctx_, "arch", "", Caps{}).error().Is(virtualvolume::ErrCapExceeded));

  // Nothing indexed: the root is listed live, capped at 1000, one page at a time.
  auto root = e.Reads().Listing(ctx_, "@arch");
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  EXPECT_EQ(root->Dir, "@arch");
  EXPECT_EQ(root->TotalFiles, 1000);
  ASSERT_EQ(root->Files.size(), 100u);
  EXPECT_EQ(root->Files.front().Path, "@arch/c0000.zip");
  files::BrowseOpts last;
  last.Offset = 900;
  auto tail = e.Reads().Listing(ctx_, "@arch", &last);
  ASSERT_TRUE(tail.has_value()) << tail.error().Message();
  EXPECT_EQ(tail->Files.back().Path, "@arch/c0999.zip");
  EXPECT_EQ(Shared()->CountVirtualVolume("arch").value(), 0);
}

TEST_F(VirtualTest, ListingReadsIndexedRowsAndAsksLiveOnlyWhereThereAreNone) {
  Engine& e = OpenWithStub();
  stub_->AddContainer("c.zip", 10);
  stub_->AddMember("c.zip", "top.txt", "t");
  stub_->AddMember("c.zip", "d/m.txt", "m");
  ASSERT_TRUE(e.Virtual().ExpandVirtualVolume(ctx_, "arch", "", Caps{}).has_value());
  const size_t asked = stub_->Lists().size();

  auto root = e.Reads().Listing(ctx_, "@arch");
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  ASSERT_EQ(root->Files.size(), 1u);
  EXPECT_EQ(root->Files[0].Path, "@arch/c.zip");
  EXPECT_EQ(stub_->Lists().size(), asked) << "an indexed folder is not asked live";

  // The container itself was never expanded: its children come from the provider.
  auto names = e.Reads().ChildNames(ctx_, "@arch/c.zip");
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"d", "top.txt"}));
  ASSERT_EQ(stub_->Lists().size(), asked + 1);
  EXPECT_EQ(stub_->Lists().back().Container, files::PersistZarPath("src/c.zip").value());
  EXPECT_EQ(stub_->Lists().back().Caps, (Caps{1000, 8}));

  // An empty live answer keeps the empty listing; a provider error is the listing's.
  stub_->AddContainer("empty.zip");
  ASSERT_TRUE(e.Virtual().ExpandVirtualVolume(ctx_, "arch", "", Caps{}).has_value());
  auto empty = e.Reads().Listing(ctx_, "@arch/empty.zip");
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_TRUE(empty->Files.empty());
  EXPECT_TRUE(e.Reads().Listing(ctx_, "@arch/gone.zip").error().Is(files::ErrNotFound));
}

TEST_F(VirtualTest, WhatABrowseListsLiveReadsWithoutAnExpansion) {
  Engine& e = OpenWithStub();
  stub_->AddContainer("c.zip", 10);
  stub_->AddMember("c.zip", "top.txt", "top bytes", "text/plain");
  stub_->AddMember("c.zip", "d/m.txt", "deep");

  auto root = e.Reads().Listing(ctx_, "@arch/c.zip");
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  ASSERT_EQ(root->Files.size(), 2u);
  EXPECT_EQ(root->Files[1].Path, "@arch/c.zip/top.txt");

  auto content = e.Reads().Content(ctx_, "@arch/c.zip/top.txt", 0, 0);
  ASSERT_TRUE(content.has_value()) << content.error().Message();
  EXPECT_EQ(content->Data, "top bytes");
  EXPECT_EQ(content->Type, "text/plain");
  EXPECT_EQ(stub_->Reads().back().ChildRel, "top.txt");
  EXPECT_EQ(stub_->Reads().back().Container, files::PersistZarPath("src/c.zip").value());

  // A deeper folder, never listed before: served, recorded and stated the same way.
  auto served = e.Reads().OpenForServe(ctx_, "@arch/c.zip/d/m.txt");
  ASSERT_TRUE(served.has_value()) << served.error().Message();
  EXPECT_EQ(served->Info.size, 4);
  EXPECT_EQ(stub_->Reads().back().ChildRel, "d/m.txt");
  auto record = e.Reads().File(ctx_, "@arch/c.zip/d/m.txt");
  ASSERT_TRUE(record.has_value()) << record.error().Message();
  EXPECT_EQ(record->Name, "m.txt");
  EXPECT_EQ(e.Reads().Stat("@arch/c.zip/top.txt").value().Size, 9);

  // Nothing was stored, and what the provider does not list stays not found.
  EXPECT_EQ(Shared()->CountVirtualVolume("arch").value(), 0);
  for (std::string_view gone : {"@arch/c.zip/none.txt", "@arch/c.zip/d/none.txt", "@arch/none.zip/x"}) {
    auto r = e.Reads().Content(ctx_, gone, 0, 0);
    ASSERT_FALSE(r.has_value()) << gone;
    EXPECT_TRUE(r.error().Is(files::ErrNotFound)) << gone << ": " << r.error().Message();
  }
}

TEST_F(VirtualTest, OpenForServeGivesASeekableMember) {
  Engine& e = OpenWithStub();
  std::string big(300000, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  stub_->AddContainer("c.zip");
  stub_->AddMember("c.zip", "v/big.bin", big, "video/mp4");
  stub_->AddMember("c.zip", "empty.txt", "");
  ASSERT_TRUE(e.Virtual().ExpandVirtualVolume(ctx_, "arch", "", Caps{}).has_value());
  ASSERT_TRUE(e.Virtual().ExpandVirtualVolume(ctx_, "arch", "@arch/c.zip", Caps{}).has_value());

  // Not expanded yet: the member is served from a live listing of its folder.
  EXPECT_EQ(e.Reads().OpenForServe(ctx_, "@arch/c.zip/v/big.bin").value().Info.size, 300000);
  ASSERT_TRUE(e.Virtual().ExpandVirtualVolume(ctx_, "arch", "@arch/c.zip/v", Caps{}).has_value());
  auto served = e.Reads().OpenForServe(ctx_, "@arch/c.zip/v/big.bin");
  ASSERT_TRUE(served.has_value()) << served.error().Message();
  const int fd = served->File.Get();
  EXPECT_EQ(served->Info.size, 300000);
  EXPECT_TRUE(served->Info.IsRegular());
  EXPECT_EQ(served->Info.mode & 07777u, 0u);
  auto row = Shared()->GetVirtualVolume("arch", "@arch/c.zip/v/big.bin").value();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(served->Info.mtime_ns, row->Modified.UnixNano());

  // A range past the content windows' 2 MiB rule is served as asked, from anywhere.
  char buf[16];
  ASSERT_EQ(::pread(fd, buf, sizeof buf, 262140), 16);
  EXPECT_EQ(std::string(buf, 16), big.substr(262140, 16));
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 300000);
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  ASSERT_EQ(::read(fd, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // Sealed: the server cannot change what it serves.
  EXPECT_LT(::pwrite(fd, "x", 1, 0), 0);

  auto none = e.Reads().OpenForServe(ctx_, "@arch/c.zip/empty.txt");
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_EQ(none->Info.size, 0);
  EXPECT_EQ(::read(none->File.Get(), buf, sizeof buf), 0);

  EXPECT_TRUE(e.Reads().OpenForServe(ctx_, "@arch").error().Is(files::ErrIsDirectory));
  // Through Content, too, an offset past the end is "file not found".
  auto past = e.Reads().Content(ctx_, "@arch/c.zip/v/big.bin", 300001, 0);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().Is(files::ErrNotFound));
  EXPECT_EQ(e.Reads().Content(ctx_, "@arch/c.zip/v/big.bin", 300000, 0).value().Length, 0);
}

TEST_F(VirtualTest, RenamedVolumeKeepsServingItsMembers) {
  Engine& e = OpenWithStub();
  stub_->AddContainer("c.zip");
  stub_->AddMember("c.zip", "d/m.txt", "hello", "text/plain");
  ASSERT_TRUE(e.Virtual().ExpandVirtualVolume(ctx_, "arch", "", Caps{}).has_value());
  ASSERT_TRUE(e.Virtual().ExpandVirtualVolume(ctx_, "arch", "@arch/c.zip/d", Caps{}).has_value());
  ASSERT_TRUE(e.Volumes().RenameVolume("arch", "books").has_value());

  EXPECT_TRUE(e.core().resolveIO("@arch/c.zip/d/m.txt").error().Is(files::ErrUnknownVolume));
  auto got = e.Reads().Content(ctx_, "@books/c.zip/d/m.txt", 0, 0);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Data, "hello");
  EXPECT_EQ(got->Rel, "@books/c.zip/d/m.txt");
  EXPECT_EQ(stub_->Reads().back().VolumeID, "books");
  EXPECT_EQ(stub_->Reads().back().Container, files::PersistZarPath("src/c.zip").value());
  auto listed = e.Reads().ChildNames(ctx_, "@books/c.zip/d");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(*listed, (std::vector<std::string>{"m.txt"}));
  EXPECT_EQ(e.Volumes().ListVolumes().value()[1].State, "online");
}

TEST_F(VirtualTest, PluginVolumesOfAnUnknownPluginGiveTheHostsRefusal) {
  AddVirtual("pv", "plugin:zip", "src");
  Engine& e = Open();
  auto listed = e.Reads().Listing(ctx_, "@pv");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().Message(), "plugin.not_found: unknown virtual volume plugin");
  auto expanded = e.Virtual().ExpandVirtualVolume(ctx_, "pv", "", Caps{});
  ASSERT_FALSE(expanded.has_value());
  EXPECT_NE(expanded.error().Message().find("unknown virtual volume plugin"), std::string::npos)
      << expanded.error().Message();
  // A stub reference has no fallback to the plugin provider.
  ASSERT_TRUE(e.Virtual().AddVirtualVolume("sv", "stub:none", "src", "").has_value());
  EXPECT_EQ(e.Reads().Listing(ctx_, "@sv").error().Message(), "virtual volume: unknown provider: stub:none");
}

TEST_F(VirtualTest, ParentOutsideVolumeIsRefused) {
  AddVolume("other", Outside("other"));
  Engine& e = OpenWithStub();
  auto r = e.Virtual().ExpandVirtualVolume(ctx_, "arch", "@other/x", Caps{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "virtual volume \"arch\": parent \"@other/x\" is outside volume");
  EXPECT_TRUE(e.Virtual().ExpandVirtualVolume(ctx_, "nope", "", Caps{}).error().Is(files::ErrUnknownVolume));
}

TEST_F(VirtualTest, AddAndChange) {
  Engine& e = OpenWithStub();
  auto added = e.Virtual().AddVirtualVolume(" books ", "stub:t", "@home/lib", " Books ");
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_EQ(added->ID, "books");
  EXPECT_EQ(added->Name, "Books");
  EXPECT_EQ(added->Kind, "virtual");
  EXPECT_EQ(added->State, "not_scanned");
  EXPECT_FALSE(e.Virtual().AddVirtualVolume("books", "stub:t", "@home/lib", "").has_value());
  EXPECT_EQ(e.Virtual().AddVirtualVolume("home", "stub:t", "lib", "").error().Message(),
            "config: volume id \"home\" is reserved");

  stub_->AddContainer("c.zip");
  ASSERT_TRUE(e.Virtual().ExpandVirtualVolume(ctx_, "arch", "", Caps{}).has_value());
  auto renamed = e.Virtual().SetVirtualVolume("arch", "stub:t", "src", "Archive");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Message();
  EXPECT_EQ(renamed->Name, "Archive");
  EXPECT_EQ(renamed->State, "online");
  auto moved = e.Virtual().SetVirtualVolume("arch", "stub:t", "src2", "Archive");
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(moved->State, "not_scanned");
  EXPECT_EQ(Shared()->CountVirtualVolume("arch").value(), 0);
}

TEST_F(VirtualTest, LoopsOfSourcesAreRefused) {
  Engine& e = OpenWithStub();
  ASSERT_TRUE(e.Virtual().AddVirtualVolume("a", "stub:t", "@b/x.zip", "").has_value());
  auto loop = e.Virtual().AddVirtualVolume("b", "stub:t", "@a/y.zip", "");
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(loop.error().Is(virtualvolume::ErrSourceLoop)) << loop.error().Message();
  EXPECT_TRUE(e.Virtual().SetVirtualVolume("a", "stub:t", "@a/z", "").error().Is(virtualvolume::ErrSourceLoop));
  // A rename that would let a's source lead back to a through b is refused too.
  ASSERT_TRUE(e.Virtual().AddVirtualVolume("c", "stub:t", "@a/y.zip", "").has_value());
  EXPECT_TRUE(e.Volumes().RenameVolume("c", "b").error().Is(virtualvolume::ErrSourceLoop));
}

TEST_F(VirtualTest, LoopWrittenByHandStopsResolution) {
  AddVirtual("p", "stub:t", "@q/x.zip");
  AddVirtual("q", "stub:t", "@p/y.zip");
  Engine& e = Open();
  auto r = e.core().ResolveZarPath("@p/x.zip/m.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(virtualvolume::ErrSourceLoop)) << r.error().Message();
  auto check = e.Volumes().CheckVolume("p");
  ASSERT_TRUE(check.has_value());
  EXPECT_FALSE(check->OK);
}

}  // namespace
}  // namespace zar::app
