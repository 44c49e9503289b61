#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/strings.h"
#include "crdt/sidecar.h"

namespace zar::crdt {
namespace {

namespace fs = std::filesystem;
namespace t = zar::testing;

class Sidecars : public ::testing::Test {
 protected:
  std::string crdt(std::string_view rel) const { return dir_ / (".zevarizov/crdt/" + std::string(rel)); }
  void put(std::string_view key, std::string_view bytes, int64_t size = 7) {
    ASSERT_TRUE(WriteBlob(dir_.Path(), key, bytes, Stamp{size, base::Time::FromUnix(1700000000, 5)}));
  }
  t::TempDir dir_{"zar-sidecar-"};
};

TEST_F(Sidecars, KeysNameNestedFilesAndVolumeFormIsAnotherKey) {
  put("notes/a.note", "AM1");
  EXPECT_EQ(t::ReadFile(crdt("notes/a.note.am")), "AM1");
  EXPECT_EQ(t::ReadFile(crdt("notes/a.note.stamp")), R"({"size":7,"modified":"2023-11-14T22:13:20.000000005Z"})");
  put("a.note", "plain");
  put("@home/a.note", "volume");
  EXPECT_EQ(*ReadBlob(dir_.Path(), "a.note"), "plain");
  EXPECT_EQ(*ReadBlob(dir_.Path(), "@home/a.note"), "volume");
  EXPECT_EQ(*ReadBlob(dir_.Path(), "./notes\\a.note"), "AM1");  // normalised like any project path
  EXPECT_TRUE(ReadBlob(dir_.Path(), "b.note").error().Is(ErrNoSidecar));
}

TEST_F(Sidecars, RefusedKeysTouchNothing) {
  for (std::string_view key : {"", ".", "../x", "/../x", "a/../../x"}) {
    auto w = WriteBlob(dir_.Path(), key, "x", Stamp{1, base::Time::FromUnix(1)});
    ASSERT_FALSE(w) << key;
    EXPECT_TRUE(w.error().Is(ErrNotProjectRelative)) << key;
    EXPECT_EQ(w.error().Message(), "crdt: path is not project-relative");
    EXPECT_TRUE(ReadBlob(dir_.Path(), key).error().Is(ErrNotProjectRelative)) << key;
    // A move of the root (empty after cleaning) moves nothing, while an escape is refused.
    EXPECT_EQ(!RewritePaths(dir_.Path(), key, "y", false, true), key.size() > 1) << key;
  }
  EXPECT_FALSE(fs::exists(crdt("")));
  // ".." alone cleans to a name that stays inside the folder.
  EXPECT_TRUE(cleanRel(".."));
}

TEST_F(Sidecars, ActorIdKeptWhenUsableReplacedOtherwise) {
  struct Case {
    std::string stored;
    bool kept;
  } cases[] = {
      {std::string(40, 'A') + "\n", true},
      {"  0123456789abcdef0123456789ABCDEF \n", true},
      {std::string(31, 'a'), false},
      {std::string(31, 'a') + "g", false},
      {"", false},
  };
  for (const Case& c : cases) {
    fs::create_directories(crdt(""));
    t::WriteFile(ActorPath(dir_.Path()), c.stored);
    auto id = EnsureActor(dir_.Path());
    ASSERT_TRUE(id) << id.error().Message();
    if (c.kept) {
      EXPECT_EQ(*id, std::string(base::TrimSpace(c.stored)));
      EXPECT_EQ(t::ReadFile(ActorPath(dir_.Path())), c.stored);
    } else {
      EXPECT_EQ(id->size(), 32u) << c.stored;
      EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
      EXPECT_EQ(t::ReadFile(ActorPath(dir_.Path())), *id + "\n");
      EXPECT_EQ(*EnsureActor(dir_.Path()), *id);  // stored for later calls
    }
  }
  fs::remove_all(crdt(""));
  auto fresh = EnsureActor(dir_.Path());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 32u);
}

TEST_F(Sidecars, StampReadsBackAndTellsAChangedFile) {
  base::Time at = base::Time::Date(2026, 12, 1, 10, 0, 0, 123456789);
  ASSERT_TRUE(WriteBlob(dir_.Path(), "n.note", "x", Stamp{120, at}));
  EXPECT_EQ(t::ReadFile(crdt("n.note.stamp")), R"({"size":120,"modified":"2026-12-01T10:00:00.123456789Z"})");
  auto s = ReadStamp(dir_.Path(), "n.note");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Stamp{120, at}));
  base::FileInfo file{120, 0100644, at.UnixNano()};
  EXPECT_FALSE(Stale(*s, file));
  EXPECT_EQ(FileStamp(file), *s);
  EXPECT_TRUE(Stale(*s, base::FileInfo{120, 0100644, at.UnixNano() + 100}));
  EXPECT_TRUE(Stale(*s, base::FileInfo{121, 0100644, at.UnixNano()}));
  // No stamp file: the zero stamp, stale for every file, even an empty one.
  auto none = ReadStamp(dir_.Path(), "other.note");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->IsZero());
  EXPECT_TRUE(Stale(*none, base::FileInfo{0, 0100644, 0}));
  t::WriteFile(crdt("bad.note.stamp"), "{nope");
  EXPECT_FALSE(ReadStamp(dir_.Path(), "bad.note"));
}

TEST_F(Sidecars, FolderMovesTakeTheTreeOnly) {
  put("notes/a.note", "A");
  put("notes/deep/c.note", "C");
  put("notesX/b.note", "B");
  ASSERT_TRUE(RewritePaths(dir_.Path(), "notes", "archive/notes", true, true));
  EXPECT_EQ(*ReadBlob(dir_.Path(), "archive/notes/a.note"), "A");
  EXPECT_EQ(*ReadBlob(dir_.Path(), "archive/notes/deep/c.note"), "C");
  EXPECT_TRUE(fs::exists(crdt("archive/notes/a.note.stamp")));
  EXPECT_FALSE(fs::exists(crdt("notes/a.note.am")));
  EXPECT_FALSE(fs::exists(crdt("notes/a.note.stamp")));
  EXPECT_EQ(*ReadBlob(dir_.Path(), "notesX/b.note"), "B");

  // A copy leaves the source and gives the copy its own files; taking it back removes them.
  ASSERT_TRUE(RewritePaths(dir_.Path(), "archive", "copy", true, false));
  EXPECT_EQ(*ReadBlob(dir_.Path(), "copy/notes/a.note"), "A");
  EXPECT_EQ(*ReadBlob(dir_.Path(), "archive/notes/a.note"), "A");
  EXPECT_EQ(*ReadStamp(dir_.Path(), "copy/notes/a.note"), *ReadStamp(dir_.Path(), "archive/notes/a.note"));
  ASSERT_TRUE(RemoveSidecars(dir_.Path(), "copy", true));
  EXPECT_TRUE(ReadBlob(dir_.Path(), "copy/notes/a.note").error().Is(ErrNoSidecar));
  EXPECT_FALSE(fs::exists(crdt("copy/notes/a.note.stamp")));
  EXPECT_EQ(*ReadBlob(dir_.Path(), "archive/notes/a.note"), "A");
}

TEST_F(Sidecars, KeysWithoutSidecarAndLeftOverDestinations) {
  // Nothing to move: no error, nothing made.
  EXPECT_TRUE(RewritePaths(dir_.Path(), "none.note", "other.note", false, true));
  EXPECT_TRUE(RewritePaths(dir_.Path(), "folder", "elsewhere", true, true));
  EXPECT_FALSE(fs::exists(crdt("other.note.am")));

  // A trashed note left its sidecar under the destination key: a note moved there
  // replaces it, with its own stamp...
  put("old.note", "LEFT-OVER", 99);
  put("new.note", "NEW", 3);
  ASSERT_TRUE(RewritePaths(dir_.Path(), "new.note", "old.note", false, true));
  EXPECT_EQ(*ReadBlob(dir_.Path(), "old.note"), "NEW");
  EXPECT_EQ(ReadStamp(dir_.Path(), "old.note")->Size, 3);
  // ...also when copied...
  put("again.note", "AGAIN", 5);
  ASSERT_TRUE(RewritePaths(dir_.Path(), "again.note", "old.note", false, false));
  EXPECT_EQ(*ReadBlob(dir_.Path(), "old.note"), "AGAIN");
  EXPECT_EQ(ReadStamp(dir_.Path(), "old.note")->Size, 5);
  // ...and a note without a sidecar arriving there takes the left-over away.
  ASSERT_TRUE(RewritePaths(dir_.Path(), "plain.note", "old.note", false, true));
  EXPECT_TRUE(ReadBlob(dir_.Path(), "old.note").error().Is(ErrNoSidecar));
  EXPECT_FALSE(fs::exists(crdt("old.note.stamp")));
}

}  // namespace
}  // namespace zar::crdt
