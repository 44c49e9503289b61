// Notes edited through the CRDT engine: open, splice, title, commit and merge on a real
// project, and the sidecars that follow moves and copies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/core/fingerprint.h"
#include "app/moves/project_moves.h"
#include "app/notes/project_notes.h"
#include "app/trash/project_trash.h"
#include "base/json.h"
#include "crdt/engine.h"
#include "crdt/sidecar.h"
#include "files/docs/note.h"
#include "files/index/errors.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;
using zar::testing::Bg;
namespace fs = std::filesystem;

class Notes : public ProjectTest {
 protected:
  void TearDown() override {
    ProjectTest::TearDown();
    // Documents are held per project root for the process; each test starts empty.
    (void)crdt::Release(root_);
  }
  std::string at(std::string_view rel) const { return base::Join(root_, rel); }
  std::string sidecar(std::string_view rel) const { return base::Join(root_, ".zevarizov/crdt", rel); }
  void note(std::string_view rel, std::string_view json) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(at(rel))));
    WriteFile(at(rel), json);
  }
  static std::string noteBodyOf(const std::string& json) {
    auto n = files::ParseNote(json);
    return n ? n->Body : "<" + n.error().Message() + ">";
  }
};

TEST_F(Notes, OpenCreatesThenReimportsAChangedFileUntilCommit) {
  note("notes/a.note", R"({"title":"A","body":"one"})");
  Engine& e = OpenScanned();
  auto first = e.Notes().OpenNoteCRDT(Bg(), "notes/a.note");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Created);
  EXPECT_FALSE(first->Imported);
  EXPECT_EQ(first->Path, "notes/a.note");
  EXPECT_EQ(first->Title, "A");
  EXPECT_EQ(first->Body, "one");
  EXPECT_TRUE(fs::exists(sidecar("notes/a.note.am")));
  EXPECT_TRUE(fs::exists(sidecar("notes/a.note.stamp")));

  auto again = e.Notes().OpenNoteCRDT(Bg(), "notes/a.note");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Created || again->Imported);

  // Edited behind the engine's back: every open imports until a commit stamps it.
  WriteFile(at("notes/a.note"), R"({"title":"A","body":"one two"})");
  for (int i = 0; i < 2; ++i) {
    auto open = e.Notes().OpenNoteCRDT(Bg(), "notes/a.note");
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->Imported);
    EXPECT_EQ(open->Body, "one two");
  }
  auto saved = e.Notes().CommitNoteCRDT(Bg(), "notes/a.note", {});
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->Previous.Reason, "superseded");
  auto after = e.Notes().OpenNoteCRDT(Bg(), "notes/a.note");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->Imported);
  // The volume form of the same note is a document and a sidecar of its own.
  auto vol = e.Notes().OpenNoteCRDT(Bg(), "@home/notes/a.note");
  ASSERT_TRUE(vol);
  EXPECT_EQ(vol->Path, "@home/notes/a.note");
  EXPECT_TRUE(vol->Created);
  EXPECT_TRUE(fs::exists(sidecar("@home/notes/a.note.am")));
}

TEST_F(Notes, SpliceTitleAndCommitWriteTheNoteFile) {
  note("n.note", R"({"title":"T","body":"world","n":9007199254740993,"big":123456789012345678901234567890,)"
                 R"("obj":{"z":[1.50,2e3],"a":"<&>"}})");
  Engine& e = OpenScanned();
  auto spliced = e.Notes().SpliceNoteBody(Bg(), "./n.note", 0, 0, "hello ");  // never opened
  ASSERT_TRUE(spliced) << spliced.error().Message();
  EXPECT_EQ(spliced->Path, "n.note");
  EXPECT_EQ(spliced->Body, "hello world");
  auto titled = e.Notes().PutNoteTitle(Bg(), "n.note", "  a <b> & c ");
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->Title, "a <b> & c");

  auto blank = e.Notes().PutNoteTitle(Bg(), "n.note", " \t ");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().Is(files::ErrReadNote));

  auto saved = e.Notes().CommitNoteCRDT(Bg(), "n.note", {});
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->Path, "@home/n.note");
  EXPECT_EQ(zar::testing::ReadFile(at("n.note")),
            "{\n"
            "  \"big\": 123456789012345678901234567890,\n"
            "  \"body\": \"hello world\",\n"
            "  \"n\": 9007199254740993,\n"
            "  \"obj\": {\n"
            "    \"a\": \"\\u003c\\u0026\\u003e\",\n"
            "    \"z\": [\n"
            "      1.50,\n"
            "      2e3\n"
            "    ]\n"
            "  },\n"
            "  \"title\": \"a \\u003cb\\u003e \\u0026 c\"\n"
            "}\n");
  // The sidecar carries the saved file's stamp.
  auto stamp = crdt::ReadStamp(root_, "n.note");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->Size, saved->Size);
  EXPECT_EQ(stamp->Modified, saved->Modified);

  // A stale version check writes nothing.
  Precondition stale{saved->Modified, saved->Size + 1, true};
  auto refused = e.Notes().CommitNoteCRDT(Bg(), "n.note", stale);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrFileChanged));
}

TEST_F(Notes, RefusedPathsAndDocuments) {
  note("bad.note", R"({"title":"  ","body":"x"})");
  WriteFile(at("plain.txt"), "x");
  Engine& e = OpenScanned();
  struct Case {
    std::string path;
    const Sentinel& want;
  } cases[] = {
      {"plain.txt", files::ErrUnsupportedDoc},
      {"missing.note", files::ErrNotFound},
      {"bad.note", files::ErrReadNote},
      {"../out.note", files::ErrPathEscapes},
  };
  for (const Case& c : cases) {
    auto open = e.Notes().OpenNoteCRDT(Bg(), c.path);
    ASSERT_FALSE(open) << c.path;
    EXPECT_TRUE(open.error().Is(c.want)) << c.path << ": " << open.error().Message();
    auto splice = e.Notes().SpliceNoteBody(Bg(), c.path, 0, 0, "x");
    ASSERT_FALSE(splice) << c.path;
    EXPECT_TRUE(splice.error().Is(c.want)) << c.path << ": " << splice.error().Message();
  }
  EXPECT_FALSE(fs::exists(sidecar("bad.note.am")));
  EXPECT_EQ(zar::testing::ReadFile(at("bad.note")), R"({"title":"  ","body":"x"})");
}

TEST_F(Notes, CommitAnswersTheSaveWhenTheSidecarCannotBeWritten) {
  note("s.note", R"({"title":"S","body":"b"})");
  Engine& e = OpenScanned();
  ASSERT_TRUE(e.Notes().SpliceNoteBody(Bg(), "s.note", 1, 0, "!"));
  // The stamp cannot be replaced: a folder stands in its place.
  fs::remove(sidecar("s.note.stamp"));
  fs::create_directories(sidecar("s.note.stamp/x"));
  auto saved = e.Notes().CommitNoteCRDT(Bg(), "s.note", {});
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(noteBodyOf(zar::testing::ReadFile(at("s.note"))), "b!");
}

TEST_F(Notes, MergeKeepsBothSidesAndItsScratchIsItsOwn) {
  Engine& e = Open();
  std::string anc = R"({"title":"M","body":"The quick brwn fox."})";
  std::string left = R"({"title":"M","body":"The quick brwn fox. It jumps."})";
  std::string right = R"({"title":"M","body":"The quick brown fox."})";
  auto merged = e.Notes().MergeNoteReplicas(Bg(), anc, left, right);
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_EQ(noteBodyOf(*merged), "The quick brown fox. It jumps.");

  auto bad = e.Notes().MergeNoteReplicas(Bg(), anc, R"("a string")", right);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(files::ErrReadNote));

  // Merges at once each answer their own result.
  std::vector<std::future<Result<std::string>>> runs;
  for (int i = 0; i < 4; ++i) {
    std::string r = R"({"title":"M","body":"The quick brwn fox.)" + std::string(static_cast<size_t>(i + 1), '!') +
                    R"("})";
    runs.push_back(std::async(std::launch::async, [&e, anc, left, r] {
      return e.Notes().MergeNoteReplicas(Bg(), anc, left, r);
    }));
  }
  for (int i = 0; i < 4; ++i) {
    auto got = runs[static_cast<size_t>(i)].get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_NE(noteBodyOf(*got).find("fox." + std::string(static_cast<size_t>(i + 1), '!') + " It"), std::string::npos)
        << noteBodyOf(*got);
  }
}

TEST_F(Notes, AStoredLongUpperCaseActorStillOpensAndMerges) {
  note("n.note", R"({"title":"N","body":"ab"})");
  ASSERT_TRUE(base::MkdirAll(sidecar("")));
  const std::string actor = "0123456789ABCDEF0123456789ABCDEF01234567";
  WriteFile(sidecar("actor"), actor + "\n");
  Engine& e = OpenScanned();
  auto open = e.Notes().OpenNoteCRDT(Bg(), "n.note");
  ASSERT_TRUE(open) << open.error().Message();
  ASSERT_TRUE(e.Notes().SpliceNoteBody(Bg(), "n.note", 2, 0, "c"));
  ASSERT_TRUE(e.Notes().CommitNoteCRDT(Bg(), "n.note", {}));
  auto merged = e.Notes().MergeNoteReplicas(Bg(), R"({"title":"N","body":"ab"})", R"({"title":"N","body":"abL"})",
                                            R"({"title":"N","body":"Rab"})");
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_EQ(noteBodyOf(*merged), "RabL");
  EXPECT_EQ(zar::testing::ReadFile(sidecar("actor")), actor + "\n");
}

TEST_F(Notes, SidecarsFollowMovesAndLeaveWithATakenBackCopy) {
  note("notes/a.note", R"({"title":"A","body":"a"})");
  note("notes/b.note", R"({"title":"B","body":"b"})");
  note("old.note", R"({"title":"O","body":"o"})");
  note("fresh.note", R"({"title":"F","body":"f"})");
  ASSERT_TRUE(base::MkdirAll(at("archive")));
  Engine& e = OpenScanned();
  ASSERT_TRUE(e.Notes().OpenNoteCRDT(Bg(), "notes/a.note"));
  ASSERT_TRUE(e.Notes().OpenNoteCRDT(Bg(), "old.note"));
  ASSERT_TRUE(e.Notes().OpenNoteCRDT(Bg(), "fresh.note"));

  auto moved = e.Moves().Move(Bg(), {"notes"}, "archive");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_TRUE(fs::exists(sidecar("archive/notes/a.note.am")));
  EXPECT_TRUE(fs::exists(sidecar("archive/notes/a.note.stamp")));
  EXPECT_FALSE(fs::exists(sidecar("notes/a.note.am")));
  auto reopened = e.Notes().OpenNoteCRDT(Bg(), "archive/notes/a.note");
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->Created || reopened->Imported);

  auto copied = e.Moves().CopyTo(Bg(), "archive/notes/a.note", "copy.note");
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_TRUE(fs::exists(sidecar("copy.note.am")));
  {
    auto lk = e.lock();
    ASSERT_TRUE(e.Moves().removeDuplicatedUserData("@home/copy.note", false));
  }
  EXPECT_FALSE(fs::exists(sidecar("copy.note.am")));
  EXPECT_FALSE(fs::exists(sidecar("copy.note.stamp")));
  EXPECT_TRUE(fs::exists(sidecar("archive/notes/a.note.am")));

  // A trashed note's sidecar stays behind; a note moved onto its path replaces it.
  auto [trashed, st] = e.Trash().Trash(Bg(), {"old.note"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(fs::exists(sidecar("old.note.am")));
  auto renamed = e.Moves().relocatePath(Bg(), "fresh.note", "old.note", "rename");
  ASSERT_TRUE(renamed) << renamed.error().Message();
  auto open = e.Notes().OpenNoteCRDT(Bg(), "old.note");
  ASSERT_TRUE(open) << open.error().Message();
  EXPECT_FALSE(open->Created || open->Imported);
  EXPECT_EQ(open->Title, "F");
}

TEST(PrettyNoteJSON, SortsIndentsEscapesAndKeepsNumbers) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"title":"t","body":"b"})", "{\n  \"body\": \"b\",\n  \"title\": \"t\"\n}\n"},
      {R"({"b":1,"a":2,"b":-0.0e+1})", "{\n  \"a\": 2,\n  \"b\": -0.0e+1\n}\n"},
      {R"({"x":[],"y":{},"z":[null,true,false]})",
       "{\n  \"x\": [],\n  \"y\": {},\n  \"z\": [\n    null,\n    true,\n    false\n  ]\n}\n"},
      {R"({"s":"\u2028é\n"})", "{\n  \"s\": \"\\u2028é\\n\"\n}\n"},
  };
  for (const Case& c : cases) {
    auto got = prettyNoteJSON(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_FALSE(prettyNoteJSON("{\"a\":"));
}

}  // namespace
}  // namespace zar::app
