// Files alike in meaning: the nearest files to one file, the index that serves a folder,
// the related files with their similar-by-content part, and the engine's meaning search
// answered from the covering index. Indexes are written directly with small vectors
// whose distances the test chooses.
#include <cmath>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/related/related_files.h"
#include "app/search/project_search.h"
#include "app/tags/project_tags.h"
#include "app/vectors/project_vectors.h"
#include "app/vectors/similar.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "files/index/errors.h"
#include "vector_fixture.h"

namespace zar::app::testing {
namespace {

class VectorSimilarTest : public VectorIndexTest {
 protected:
  static std::vector<std::string> paths(const std::vector<vectors::Hit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.Path);
    return out;
  }
};

TEST(VectorFolders, CoveringRootsAndParents) {
  struct Case {
    const char* root;
    const char* folder;
    bool covers;
  } cases[] = {
      {"", "anything/below", true}, {"docs", "docs", true},          {"docs/", "./docs/a", true},
      {"docs", "docs2", false},     {"docs", "a/docs", false},       {"@home/docs", "docs/a", false},
      {"docs", "@home/docs", false}, {"@home/docs", "@home/docs/a", true},
  };
  for (const Case& c : cases) EXPECT_EQ(coversFolder(c.root, c.folder), c.covers) << c.root << " " << c.folder;
  EXPECT_EQ(parentDirRel("notes.md"), "");
  EXPECT_EQ(parentDirRel("/notes.md"), "");
  EXPECT_EQ(parentDirRel("a/b/c.md"), "a/b");
  EXPECT_EQ(parentDirRel("@home/a/c.md"), "@home/a");
}

TEST_F(VectorSimilarTest, IndexCoveringPicksTheLongestCoveringRoot) {
  Engine& e = Open();
  ProjectVectors& v = e.Vectors();
  auto pick = [&](const char* folder) {
    auto [meta, found] = v.IndexCovering(folder);
    return found ? meta.ID : std::string("(none)");
  };
  EXPECT_EQ(pick("docs/a"), "(none)");
  ASSERT_TRUE(MakeIndex("photos", "photos"));
  // Not covering, yet the only index: it still answers.
  EXPECT_EQ(pick("docs/a"), "photos");
  ASSERT_TRUE(MakeIndex("root", ""));
  ASSERT_TRUE(MakeIndex("docs", "docs"));
  // A file that is no index is passed over.
  WriteFile(base::Join(root_, ".zevarizov/vectors/broken.sqlite"), "not a database");
  EXPECT_EQ(pick("docs/a"), "docs");
  EXPECT_EQ(pick("./docs/a/"), "docs");
  EXPECT_EQ(pick("docs2"), "root");
  EXPECT_EQ(pick("photos/2024"), "photos");
  // Two roots of one length: the last in file-name order wins.
  ASSERT_TRUE(MakeIndex("zz-docs", "docs"));
  EXPECT_EQ(pick("docs/a"), "zz-docs");
}

TEST_F(VectorSimilarTest, SearchSimilarListsEachOtherFileOnceNearestFirst) {
  Engine& e = Open();
  ProjectVectors& v = e.Vectors();
  auto idx = MakeIndex("root", "");
  ASSERT_TRUE(idx);
  Put(*idx, "@home/q.txt", {At(0)});
  // Nine chunks of a near nine times, then b and c: with limit 3 the search looks at
  // 11 chunks (q, a x9, b), so c is never reached.
  std::vector<std::vector<float>> near;
  for (int i = 1; i <= 9; ++i) near.push_back(At(0.01 * i));
  Put(*idx, "@home/a.txt", near);
  Put(*idx, "@home/b.txt", {At(0.2)});
  Put(*idx, "@home/c.txt", {At(0.3)});
  Put(*idx, "@home/empty.txt", {});

  auto three = v.SearchSimilar(Bg(), "root", "q.txt", 3);
  ASSERT_TRUE(three) << three.error().Message();
  EXPECT_EQ(paths(*three), (std::vector<std::string>{"@home/a.txt", "@home/b.txt"}));
  EXPECT_EQ((*three)[0].Ordinal, 0);  // a's nearest chunk
  EXPECT_EQ((*three)[0].Text, "@home/a.txt#0");
  EXPECT_NEAR((*three)[0].Distance, 2 * std::sin(0.005), 1e-4);
  // The same file asked by its volume path; a larger limit reaches c.
  auto four = v.SearchSimilar(Bg(), "root", "@home/q.txt", 4);
  ASSERT_TRUE(four);
  EXPECT_EQ(paths(*four), (std::vector<std::string>{"@home/a.txt", "@home/b.txt", "@home/c.txt"}));
  auto one = v.SearchSimilar(Bg(), "root", "q.txt", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(paths(*one), (std::vector<std::string>{"@home/a.txt"}));

  // Without a limit: 20 files of the 25 others.
  auto flat = MakeIndex("flat", "");
  ASSERT_TRUE(flat);
  Put(*flat, "@home/q.txt", {At(0)});
  for (int i = 0; i < 25; ++i) Put(*flat, "@home/f/" + std::to_string(100 + i) + ".txt", {At(0.01 * (i + 1))});
  for (int limit : {0, -1}) {
    auto all = v.SearchSimilar(Bg(), "flat", "q.txt", limit);
    ASSERT_TRUE(all) << limit;
    ASSERT_EQ(all->size(), 20u) << limit;
    EXPECT_EQ(all->front().Path, "@home/f/100.txt");
    EXPECT_EQ(all->back().Path, "@home/f/119.txt");
  }

  struct Bad {
    const char* id;
    const char* path;
    const char* err;
  } bad[] = {
      {"root", "other.txt", "vector index not found"},  // not held
      {"root", "empty.txt", "vector index not found"},  // held without chunks
      {"missing", "q.txt", "vector index not found"},
      {"../x", "q.txt", "invalid vector index id"},
      {"root", "", "path escapes project root"},
      {"root", "/", "path escapes project root"},
  };
  for (const Bad& b : bad) {
    auto got = v.SearchSimilar(Bg(), b.id, b.path, 3);
    ASSERT_FALSE(got) << b.id << " " << b.path;
    EXPECT_EQ(got.error().Message(), b.err) << b.id << " " << b.path;
  }
}

// Vectors of all zeros, as older builds stored them for texts of unknown words only,
// lie at distance 1 from every unit vector; similar, related, the index's search and
// its file means never answer them.
TEST_F(VectorSimilarTest, ZeroVectorsAnOlderIndexHoldsAreNeverAnswered) {
  for (const char* f : {"q.txt", "a.txt", "zero.txt"}) WriteFile(base::Join(root_, f), f);
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  auto idx = MakeIndex("root", "");
  ASSERT_TRUE(idx);
  Put(*idx, "@home/q.txt", {At(0)});
  Put(*idx, "@home/a.txt", {At(1.2)});  // a cosine of 0.36: farther than the zero vector
  Put(*idx, "@home/zero.txt", {At(0.5)});
  ASSERT_TRUE(idx->Close());
  {
    base::sqlite::OpenOptions o;
    o.vectors = true;
    auto db = base::sqlite::Conn::Open(vectors::FilePath(root_, "root"), o);
    ASSERT_TRUE(db) << db.error().Message();
    const std::string zeros(16, '\0');
    const std::string chunk =
        "(SELECT chunks.id FROM chunks JOIN sources ON sources.id = chunks.source_id WHERE path = '@home/zero.txt')";
    ASSERT_TRUE(db->Exec("DELETE FROM chunk_vectors WHERE rowid = " + chunk));
    ASSERT_TRUE(db->Run("INSERT INTO chunk_vectors(rowid, embedding) VALUES(" + chunk + ", ?)",
                        std::as_bytes(std::span<const char>(zeros))));
    ASSERT_TRUE(db->Run("UPDATE file_means SET embedding = ? WHERE path = '@home/zero.txt'",
                        std::as_bytes(std::span<const char>(zeros))));
  }

  auto similar = v.SearchSimilar(Bg(), "root", "q.txt", 5);
  ASSERT_TRUE(similar) << similar.error().Message();
  EXPECT_EQ(paths(*similar), (std::vector<std::string>{"@home/a.txt"}));
  auto of_zero = v.SearchSimilar(Bg(), "root", "zero.txt", 5);
  ASSERT_FALSE(of_zero);
  EXPECT_EQ(of_zero.error().Message(), "vector index not found");
  auto related = e.Related().Related(Bg(), "q.txt");
  ASSERT_TRUE(related) << related.error().Message();
  for (const RelatedHit& h : *related) EXPECT_NE(h.Path, "@home/zero.txt");

  auto st = vectors::Store::Open(root_, "root").value();
  auto near = st->Search(At(0), 10);
  ASSERT_TRUE(near);
  EXPECT_EQ(paths(*near), (std::vector<std::string>{"@home/q.txt", "@home/a.txt"}));
  EXPECT_TRUE(st->Search({0, 0, 0, 0}, 10).value().empty());
  const std::vector<vectors::FileVec> stored = st->ReadFileMeans().value();
  std::vector<std::string> means;
  for (const auto& m : stored) means.push_back(m.Path);
  EXPECT_EQ(means, (std::vector<std::string>{"@home/a.txt", "@home/q.txt"}));
  ASSERT_TRUE(st->Close());
}

TEST_F(VectorSimilarTest, RelatedPutsSimilarFilesFirstEachOnce) {
  for (const char* f : {"q.txt", "a.txt", "c.txt", "p.txt"}) WriteFile(base::Join(root_, f), f);
  WriteFile(base::Join(root_, "board.canvas"),
            R"({"nodes":[{"id":"n1","type":"file","file":"q.txt","x":0,"y":0,"width":10,"height":10}]})");
  WriteFile(base::Join(root_, "other.canvas"),
            R"({"nodes":[{"id":"n2","type":"file","file":"p.txt","x":0,"y":0,"width":10,"height":10}]})");
  WriteFile(base::Join(root_, "doc.article"), R"({"title":"D","blocks":[{"id":"b1","type":"file","file":"p.txt"}]})");
  Engine& e = OpenScanned();
  for (const char* f : {"q.txt", "a.txt", "c.txt"}) ASSERT_TRUE(e.Tags().TagPath(Bg(), f, "trip"));
  for (const char* f : {"p.txt", "c.txt"}) ASSERT_TRUE(e.Tags().TagPath(Bg(), f, "Loose"));
  auto idx = MakeIndex("root", "");
  ASSERT_TRUE(idx);
  Put(*idx, "@home/q.txt", {At(0)});
  Put(*idx, "@home/board.canvas", {At(0.1)});
  Put(*idx, "@home/a.txt", {At(0.2)});

  auto hits = e.Related().Related(Bg(), "q.txt");
  ASSERT_TRUE(hits) << hits.error().Message();
  // The canvas is found by content first, a.txt by content before its tag.
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].Path, "@home/board.canvas");
  EXPECT_EQ((*hits)[0].Via, "vector");
  ASSERT_TRUE((*hits)[0].Distance);
  EXPECT_NEAR(*(*hits)[0].Distance, 2 * std::sin(0.05), 1e-4);
  EXPECT_EQ((*hits)[0].Label, "");
  EXPECT_EQ((*hits)[1], (RelatedHit{"@home/a.txt", "vector", (*hits)[1].Distance, ""}));
  EXPECT_TRUE((*hits)[1].Distance);
  EXPECT_EQ((*hits)[2], (RelatedHit{"@home/c.txt", "tag", std::nullopt, "trip"}));

  // Not held by the index that covers it: the other ways still answer.
  auto loose = e.Related().Related(Bg(), "p.txt");
  ASSERT_TRUE(loose) << loose.error().Message();
  const std::vector<RelatedHit> want = {
      {"@home/other.canvas", "canvas", std::nullopt, "n2"},
      {"@home/doc.article", "article", std::nullopt, "b1"},
      {"@home/c.txt", "tag", std::nullopt, "Loose"},
  };
  EXPECT_EQ(json::Encode(*loose).value_or(""), json::Encode(want).value_or("-"));
}

TEST_F(VectorSimilarTest, MeaningSearchAnswersFromTheCoveringIndex) {
  // The best answer sorts last by name, so a page in name order would show it last.
  WriteFile(base::Join(root_, "docs/a-dogs.txt"), "dogs bark");
  WriteFile(base::Join(root_, "docs/m-kittens.txt"), "cats and kittens");
  WriteFile(base::Join(root_, "docs/sub/z-cats.txt"), "cats");
  WriteFile(base::Join(root_, "notes.txt"), "cats in notes");
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "docs", "", ""));
  std::shared_ptr<embed::TextEncoder> enc = v.resolveEncoder("potion-base-8M").value();
  auto st = vectors::Store::Open(root_, "docs").value();
  auto put = [&](vectors::Store& s, const std::string& path, const std::vector<std::string>& texts) {
    std::vector<std::vector<float>> vecs;
    for (const auto& t : texts) vecs.push_back(enc->EncodeText(t).value());
    Put(s, path, vecs, texts);
  };
  put(*st, "@home/docs/a-dogs.txt", {"dogs bark"});
  put(*st, "@home/docs/m-kittens.txt", {"kittens and cats", "small kittens sleep"});
  put(*st, "@home/docs/sub/z-cats.txt", {"cats"});
  ASSERT_TRUE(st->Close());

  // Each file once, nearest first, with its nearest chunk as snippet and its score.
  auto hits = v.SearchVectors(Bg(), "docs", "cats", 100, {});
  ASSERT_TRUE(hits);
  std::vector<std::pair<std::string, std::string>> want;
  std::set<std::string> seen;
  for (const auto& h : *hits) {
    if (seen.insert(h.Path).second) want.emplace_back(h.Path, h.Text);
  }
  ASSERT_EQ(want.size(), 3u);
  ASSERT_EQ(want.front().first, "@home/docs/sub/z-cats.txt");
  files::BrowseOpts o;
  o.Count = true;
  auto meaning = e.Search().SearchModeOpts(Bg(), "cats", "meaning", "docs", {}, o);
  ASSERT_TRUE(meaning) << meaning.error().Message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : meaning->Files) got.emplace_back(f.Path, f.Snippet);
  EXPECT_EQ(got, want);
  EXPECT_EQ(meaning->TotalFiles, 3);
  ASSERT_EQ(meaning->Files.size(), 3u);
  EXPECT_NEAR(meaning->Files[0].Score, 1.0, 1e-5);
  EXPECT_GT(meaning->Files[0].Score, meaning->Files[1].Score);
  EXPECT_GE(meaning->Files[1].Score, meaning->Files[2].Score);
  EXPECT_NE(json::Encode(meaning->Files[0]).value_or("").find("\"score\":"), std::string::npos);
  // Paging keeps the ranking.
  files::BrowseOpts second = o;
  second.Offset = 1;
  second.Limit = 1;
  auto page = e.Search().SearchModeOpts(Bg(), "cats", "meaning", "docs", {}, second);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Files.size(), 1u);
  EXPECT_EQ(page->Files[0].Path, want[1].first);

  // A folder below the index's keeps the hits to that folder.
  auto sub = e.Search().SearchModeOpts(Bg(), "cats", "meaning", "docs/sub", {}, o);
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->Files.size(), 1u);
  EXPECT_EQ(sub->Files[0].Path, "@home/docs/sub/z-cats.txt");
  auto stored = e.Search().SearchModeOpts(Bg(), "cats", "meaning", "@home/docs/sub", {}, o);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Files.size(), 1u);

  // Both: the scored files first, nearest first, then the word hits the meaning part
  // did not find, in the word search's order.
  WriteFile(base::Join(root_, "docs/b-more-kittens.txt"), "kittens again");
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(Bg(), "home").second);
  auto both = e.Search().SearchModeOpts(Bg(), "kittens", "both", "docs", {}, o);
  ASSERT_TRUE(both) << both.error().Message();
  std::vector<std::string> names;
  for (const auto& f : both->Files) names.push_back(f.Path);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names.back(), "@home/docs/b-more-kittens.txt");
  EXPECT_EQ(both->Files.back().Score, 0);
  EXPECT_GT(both->Files[0].Score, 0);
  EXPECT_EQ(both->TotalFiles, 4);
  for (int off = 0; off < 4; ++off) {
    files::BrowseOpts one;  // uncounted: truncated then says whether more follow
    one.Offset = off;
    one.Limit = 1;
    auto p = e.Search().SearchModeOpts(Bg(), "kittens", "both", "docs", {}, one);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Files.size(), 1u) << off;
    EXPECT_EQ(p->Files[0].Path, names[size_t(off)]) << off;
    EXPECT_EQ(p->Truncated, off < 3) << off;
  }

  // With an index over the whole project beside it, each folder is answered from its
  // own covering index and kept to that folder.
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "", "", ""));
  auto all = vectors::Store::Open(root_, "root").value();
  put(*all, "@home/notes.txt", {"cats in notes"});
  ASSERT_TRUE(all->Close());
  for (const auto& [folder, files] : std::vector<std::pair<std::string, size_t>>{{"docs", 3}, {"", 1}, {"elsewhere", 0}}) {
    auto found = e.Search().SearchModeOpts(Bg(), "cats", "meaning", folder, {}, o);
    ASSERT_TRUE(found) << found.error().Message();
    ASSERT_EQ(found->Files.size(), files) << folder;
    if (files == 1) {
      EXPECT_EQ(found->Files[0].Path, "@home/notes.txt");
    }
  }
}

// Two files share their nearest passage word for word; the one that is about the question
// throughout comes first, though a page in name order (or by the passage alone) would put
// the other first.
TEST_F(VectorSimilarTest, MeaningSearchRanksAFileAboutTheQuestionBeforeOneThatMentionsIt) {
  WriteFile(base::Join(root_, "docs/a-changelog.txt"), "x");
  WriteFile(base::Join(root_, "docs/b-cats.txt"), "x");
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "docs", "", ""));
  std::shared_ptr<embed::TextEncoder> enc = v.resolveEncoder("potion-base-8M").value();
  auto st = vectors::Store::Open(root_, "docs").value();
  auto put = [&](const std::string& path, const std::vector<std::string>& texts) {
    std::vector<std::vector<float>> vecs;
    for (const auto& t : texts) vecs.push_back(enc->EncodeText(t).value());
    Put(*st, path, vecs, texts);
  };
  put("@home/docs/a-changelog.txt",
      {"cats purr softly", "invoice totals are due at the end of the month", "the engine oil was changed"});
  put("@home/docs/b-cats.txt", {"cats purr softly", "kittens and cats sleep in the sun", "a cat chases mice"});
  ASSERT_TRUE(st->Close());

  auto meaning = e.Search().SearchModeOpts(Bg(), "cats purr softly", "meaning", "docs", {}, files::BrowseOpts{});
  ASSERT_TRUE(meaning) << meaning.error().Message();
  ASSERT_EQ(meaning->Files.size(), 2u);
  EXPECT_EQ(meaning->Files[0].Path, "@home/docs/b-cats.txt");
  EXPECT_EQ(meaning->Files[0].Snippet, "cats purr softly");
  EXPECT_GT(meaning->Files[0].Score, meaning->Files[1].Score);
  EXPECT_LT(meaning->Files[0].Score, 1.0);
}

}  // namespace
}  // namespace zar::app::testing
