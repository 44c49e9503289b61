#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../support/crash_child.h"
#include "../support/tempdir.h"
#include "base/sqlite.h"
#include "embed/encode.h"
#include "vectors/store.h"

namespace zar::vectors {
namespace {

using testing::TempDir;
namespace sq = base::sqlite;

// The build's vec0 for the shell's .load, which adds the suffix itself.
std::string vec0ForShell() {
  auto ext = sq::VectorExtensionPath();
  std::string so = ext ? *ext : std::string("vec0");
  if (so.ends_with(".so")) so.resize(so.size() - 3);
  return so;
}

// Output of the sqlite3 shell, with vec0 loaded, running script on file; trailing
// newlines dropped.
std::string runShell(const TempDir& dir, const std::string& file, const std::string& script) {
  dir.Write("script.sql", ".load " + vec0ForShell() + " sqlite3_vec_init\n" + script);
  std::string cmd = "sqlite3 '" + file + "' < '" + dir.Path("script.sql") + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

int64_t count(const std::string& file, const std::string& sql) {
  sq::OpenOptions opts;
  opts.vectors = true;
  auto c = sq::Conn::Open(file, opts);
  if (!c) return -1;
  auto st = c->Prepare(sql);
  if (!st) return -1;
  auto row = st->Step();
  return row && *row ? st->Int64(0) : -1;
}

class VectorSources : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Create(dir_.Path(), Meta{.ID = "docs", .Dim = 3});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = *s;
  }
  std::string file() const { return FilePath(dir_.Path(), "docs"); }
  // Writes path with one chunk per vector.
  void write(const std::string& path, const std::vector<std::vector<float>>& vecs, const std::string& tag = "t",
             const std::string& hash = "") {
    std::vector<Chunk> chunks;
    for (size_t i = 0; i < vecs.size(); ++i) chunks.push_back({static_cast<int64_t>(i), tag + std::to_string(i)});
    auto st = store_->ReplaceSourceWithHash(path, 10, base::Time::FromUnix(100, 5), hash, chunks, vecs);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  int64_t rows(const std::string& table) { return count(file(), "SELECT COUNT(*) FROM " + table); }

  TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(VectorSources, RewritingAPathReplacesItsChunksAndVectors) {
  write("@home/a.txt", {{1, 0, 0}, {0, 1, 0}}, "old");
  write("@home/b.txt", {{0, 0, 1}});
  write("@home/a.txt", {{0, 0, 2}}, "new");
  EXPECT_EQ(rows("sources"), 2);
  EXPECT_EQ(rows("chunks"), 2);
  EXPECT_EQ(rows("chunk_vectors"), 2);
  EXPECT_EQ(count(file(), "SELECT COUNT(*) FROM chunks WHERE text LIKE 'old%'"), 0);
  auto src = store_->Source("@home/a.txt");
  ASSERT_TRUE(src.has_value());
  ASSERT_TRUE(src->found);
  EXPECT_EQ(src->source.Chunks, 1);
  auto vecs = store_->VectorsFor("@home/a.txt");
  ASSERT_TRUE(vecs.has_value());
  EXPECT_EQ(*vecs, (std::vector<std::vector<float>>{{0, 0, 2}}));
  auto mean = store_->FileMean("@home/a.txt");
  ASSERT_TRUE(mean.has_value());
  EXPECT_EQ(*mean, (std::vector<float>{0, 0, 1}));
}

// One write of many files, more chunks than a run of texts before their vectors holds,
// with a path given twice, a file without chunks and one whose middle chunk encodes to
// zeros: each file keeps its own vectors beside its own chunk texts and ordinals, in
// order, and the path given last wins whole.
TEST_F(VectorSources, AWriteOfManyFilesPairsEveryChunkWithItsVector) {
  std::vector<SourceWrite> writes;
  auto vectorOf = [](int file, int chunk) {
    return std::vector<float>{static_cast<float>(file + 1), static_cast<float>(chunk + 1), 1};
  };
  auto add = [&](const std::string& path, int file, int chunks) {
    SourceWrite w{path, 10, base::Time::FromUnix(100), "h", {}, {}};
    for (int c = 0; c < chunks; ++c) {
      w.Chunks.push_back({c, fmt::format("f{}c{}", file, c)});
      w.Vectors.push_back(vectorOf(file, c));
    }
    writes.push_back(std::move(w));
  };
  write("@home/twice.txt", {{9, 9, 9}}, "stored");
  int chunks = 0;
  for (int f = 0; f < 30; ++f) {
    add(fmt::format("@home/f{}.txt", f), f, 100);
    chunks += 100;
    // Given again within the same run of texts.
    if (f == 12) add("@home/twice.txt", 100, 3);
    if (f == 13) add("@home/twice.txt", 102, 2);
    if (f == 20) add("@home/empty.txt", 101, 0);
    if (f == 21) {
      add("@home/mixed.txt", 103, 3);
      writes.back().Vectors[1] = {0, 0, 0};
    }
  }
  chunks += 2 + 2;
  ASSERT_TRUE(store_->ReplaceSources(writes));
  EXPECT_EQ(rows("chunks"), chunks);
  EXPECT_EQ(rows("chunk_vectors"), chunks);
  EXPECT_EQ(rows("sources"), 33);
  {
    auto got = store_->VectorsFor("@home/mixed.txt");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, (std::vector<std::vector<float>>{vectorOf(103, 0), vectorOf(103, 2)}));
    auto hits = store_->Search(vectorOf(103, 2), 1);
    ASSERT_TRUE(hits.has_value()) << hits.error().Message();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].Text, "f103c2");
    EXPECT_EQ((*hits)[0].Ordinal, 2);
  }
  for (int f : {0, 12, 13, 29, 102}) {
    SCOPED_TRACE(f);
    const std::string path = f == 102 ? "@home/twice.txt" : fmt::format("@home/f{}.txt", f);
    const int n = f == 102 ? 2 : 100;
    std::vector<std::vector<float>> want;
    for (int c = 0; c < n; ++c) want.push_back(vectorOf(f, c));
    auto got = store_->VectorsFor(path);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want);
    // The nearest chunk to a vector is the chunk written with it.
    auto hits = store_->Search(vectorOf(f, n - 1), 1);
    ASSERT_TRUE(hits.has_value()) << hits.error().Message();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].Path, path);
    EXPECT_EQ((*hits)[0].Text, fmt::format("f{}c{}", f, n - 1));
  }
  EXPECT_EQ(count(file(), "SELECT COUNT(*) FROM chunks WHERE text LIKE 'stored%' OR text LIKE 'f100c%'"), 0);
}

TEST_F(VectorSources, AFileWithoutChunksIsRecordedWithoutAMean) {
  write("@home/a.txt", {{3, 4, 0}});
  EXPECT_EQ(rows("file_means"), 1);
  write("@home/a.txt", {});
  auto src = store_->Source("@home/a.txt");
  ASSERT_TRUE(src.has_value());
  ASSERT_TRUE(src->found);
  EXPECT_EQ(src->source.Chunks, 0);
  EXPECT_EQ(rows("file_means"), 0);
  auto mean = store_->FileMean("@home/a.txt");
  ASSERT_FALSE(mean.has_value());
  EXPECT_TRUE(mean.error().Is(ErrNotFound));
}

TEST_F(VectorSources, BadWritesChangeNothing) {
  write("@home/a.txt", {{1, 0, 0}});
  struct Case {
    std::vector<Chunk> chunks;
    std::vector<std::vector<float>> vecs;
    std::string want;
  } cases[] = {
      {{{0, "x"}, {1, "y"}}, {{1, 0, 0}}, "vectors: chunks and vectors disagree"},
      {{{0, "x"}, {1, "y"}}, {{1, 0, 0}, {1, 0}}, "vector dimension does not match the index"},
  };
  for (const auto& c : cases) {
    auto st = store_->ReplaceSourceWithHash("@home/a.txt", 1, base::Time::FromUnix(1), "", c.chunks, c.vecs);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(rows("chunks"), 1);
    EXPECT_EQ(count(file(), "SELECT chunks FROM sources"), 1);
  }
  auto st = store_->ReplaceSourceWithHash("@home/a.txt", 1, base::Time::FromUnix(1), "", {{0, "x"}}, {{1, 0}});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrDimMismatch));
}

TEST_F(VectorSources, HasSourcesUnderLooksBelowTheFolderOnly) {
  write("@home/docs2/a.txt", {{1, 0, 0}});
  write("@home/docs", {{1, 0, 0}});
  for (const char* folder : {"@home/docs", "@home/docs/"}) {
    auto has = store_->HasSourcesUnder(folder);
    ASSERT_TRUE(has.has_value());
    EXPECT_FALSE(*has) << folder;
  }
  write("@home/docs/a.txt", {{1, 0, 0}});
  for (const char* folder : {"@home/docs", "@home/docs/"}) {
    EXPECT_TRUE(*store_->HasSourcesUnder(folder)) << folder;
  }
}

TEST_F(VectorSources, MatchesRecordComparesSizeInstantAndHash) {
  write("@home/a.txt", {{1, 0, 0}}, "t", "");
  auto src = store_->Source("@home/a.txt")->source;
  auto t = base::Time::FromUnix(100, 5);
  EXPECT_TRUE(src.MatchesRecord(10, t, ""));
  EXPECT_FALSE(src.MatchesRecord(10, t, "abc")) << "an empty stored hash matches only an empty hash";
  EXPECT_FALSE(src.MatchesRecord(11, t, ""));
  EXPECT_FALSE(src.MatchesRecord(10, base::Time::FromUnix(100, 6), ""));
  write("@home/a.txt", {{1, 0, 0}}, "t", "h1");
  src = store_->Source("@home/a.txt")->source;
  EXPECT_TRUE(src.MatchesRecord(10, t, "h1"));
  EXPECT_FALSE(src.MatchesRecord(10, t, "h2"));
}

TEST_F(VectorSources, StoredTimesAreTheHouseTimeText) {
  write("@home/a.txt", {{1, 0, 0}});
  auto first = runShell(dir_, file(), "select mtime from sources;");
  EXPECT_EQ(first, "1970-01-01T00:01:40.000000005Z");
  write("@home/a.txt", {{0, 1, 0}});
  EXPECT_EQ(runShell(dir_, file(), "select mtime from sources;"), first);
}

TEST_F(VectorSources, RemoveSourceTakesEverythingOfIt) {
  write("@home/a.txt", {{1, 0, 0}, {0, 1, 0}});
  write("@home/b.txt", {{0, 0, 1}});
  ASSERT_TRUE(store_->RemoveSource("@home/a.txt"));
  ASSERT_TRUE(store_->RemoveSource("@home/none"));
  EXPECT_EQ(rows("sources"), 1);
  EXPECT_EQ(rows("chunks"), 1);
  EXPECT_EQ(rows("chunk_vectors"), 1);
  EXPECT_EQ(rows("file_means"), 1);
  auto all = store_->AllSources();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Path, "@home/b.txt");
}

TEST_F(VectorSources, SearchClampsKAndChecksTheQueryFirst) {
  std::vector<std::vector<float>> vecs;
  for (int i = 0; i < 120; ++i) vecs.push_back({static_cast<float>(i), 1, 0});
  write("@home/many.txt", vecs);
  struct Case {
    int k;
    size_t want;
  } cases[] = {{0, 20}, {-3, 20}, {5, 5}, {500, 100}};
  for (const auto& c : cases) {
    auto hits = store_->Search({0, 1, 0}, c.k);
    ASSERT_TRUE(hits.has_value()) << hits.error().Message();
    EXPECT_EQ(hits->size(), c.want) << c.k;
  }
  // A closed store fails any statement, so only the length check can answer here.
  ASSERT_TRUE(store_->Close());
  auto bad = store_->Search({0, 1}, 5);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrDimMismatch));
}

// A zero vector (older indexes hold them) lies at the query's own length from it; a
// stored vector just as far is still an answer.
TEST_F(VectorSources, SearchLeavesOutZeroVectorsButNotVectorsAsFar) {
  struct Case {
    std::vector<float> query, asFar;
  } cases[] = {{{1, 0, 0}, {0.5f, 0.8660254f, 0}}, {{2, 0, 0}, {0.25f, 0.9682458f, 0}}};
  for (const Case& c : cases) {
    write("@home/near.txt", {{1, 0, 0}});
    write("@home/far.txt", {c.asFar});
    write("@home/zero.txt", {{0, 0, 1}});
    {
      sq::OpenOptions opts;
      opts.vectors = true;
      auto db = sq::Conn::Open(file(), opts);
      ASSERT_TRUE(db) << db.error().Message();
      const std::string chunk =
          "(SELECT chunks.id FROM chunks JOIN sources ON sources.id = chunks.source_id WHERE path = '@home/zero.txt')";
      ASSERT_TRUE(db->Exec("DELETE FROM chunk_vectors WHERE rowid = " + chunk));
      const std::string zeros(12, '\0');
      ASSERT_TRUE(db->Run("INSERT INTO chunk_vectors(rowid, embedding) VALUES(" + chunk + ", ?)",
                          std::as_bytes(std::span<const char>(zeros))));
    }
    auto hits = store_->Search(c.query, 10);
    ASSERT_TRUE(hits.has_value()) << hits.error().Message();
    std::vector<std::string> paths;
    for (const Hit& h : *hits) paths.push_back(h.Path);
    EXPECT_EQ(paths, (std::vector<std::string>{"@home/near.txt", "@home/far.txt"})) << c.query[0];
  }
}

TEST_F(VectorSources, SearchAgreesWithTheShell) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  for (int f = 0; f < 12; ++f) {
    std::vector<std::vector<float>> vecs;
    for (int c = 0; c < 5; ++c) vecs.push_back({u(rng), u(rng), u(rng)});
    write("@home/f" + std::to_string(f) + ".txt", vecs, "c" + std::to_string(f) + "-");
  }
  std::vector<float> query{u(rng), u(rng), u(rng)};
  auto hits = store_->Search(query, 15);
  ASSERT_TRUE(hits.has_value()) << hits.error().Message();
  ASSERT_EQ(hits->size(), 15u);
  auto out = runShell(dir_, file(),
                      "SELECT chunks.text, chunks.ordinal, sources.path, chunk_vectors.distance\n"
                      "FROM chunk_vectors\n"
                      "JOIN chunks ON chunks.id = chunk_vectors.rowid\n"
                      "JOIN sources ON sources.id = chunks.source_id\n"
                      "WHERE chunk_vectors.embedding MATCH '" + embed::VectorJSON(query) + "'\n"
                      "AND chunk_vectors.k = 15\n"
                      "ORDER BY distance;\n");
  std::vector<std::string> lines;
  for (size_t at = 0; at <= out.size();) {
    auto nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), hits->size()) << out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& h = (*hits)[i];
    auto cut = lines[i].rfind('|');
    ASSERT_NE(cut, std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].substr(0, cut), h.Text + "|" + std::to_string(h.Ordinal) + "|" + h.Path);
    // The shell prints 15 significant digits.
    EXPECT_NEAR(std::stod(lines[i].substr(cut + 1)), h.Distance, 1e-14 + 1e-13 * h.Distance) << lines[i];
    if (i > 0) {
      EXPECT_LE((*hits)[i - 1].Distance, h.Distance);
    }
  }
}

TEST_F(VectorSources, AllFileMeansReportProgressInPathOrder) {
  int calls = 0;
  auto empty = store_->AllFileMeansProgress([&](int, const std::string&) { ++calls; });
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(calls, 0);

  write("@home/c.txt", {{0, 0, 3}});
  write("@home/a.txt", {{2, 0, 0}, {0, 2, 0}});
  write("@home/b.txt", {{0, 5, 0}});
  write("@home/empty.txt", {});
  std::vector<std::pair<int, std::string>> seen;
  auto means = store_->AllFileMeansProgress([&](int n, const std::string& p) { seen.emplace_back(n, p); });
  ASSERT_TRUE(means.has_value()) << means.error().Message();
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{1, "@home/a.txt"}, {2, "@home/b.txt"}, {3, "@home/c.txt"}}));
  ASSERT_EQ(means->size(), 3u);
  const float h = static_cast<float>(1 / std::sqrt(2.0));
  EXPECT_EQ((*means)[0].Vec, (std::vector<float>{h, h, 0}));
  EXPECT_EQ((*means)[1].Vec, (std::vector<float>{0, 1, 0}));
  auto stored = count(file(), "SELECT length(embedding) FROM file_means WHERE path = '@home/a.txt'");
  EXPECT_EQ(stored, 12);
}

TEST(VectorNormalize, UnitLengthAndZeroStays) {
  std::vector<float> v{3, 4};
  Normalize(v);
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  std::vector<float> z{0, 0, 0};
  Normalize(z);
  EXPECT_EQ(z, (std::vector<float>{0, 0, 0}));
}

// A failure part-way through a rewrite must leave the file as it was: otherwise the
// half-written source would match its record and be skipped by every later build.
TEST_F(VectorSources, AFailedRewriteLeavesThePreviousSourceWhole) {
  write("@home/a.txt", {{1, 0, 0}, {0, 1, 0}}, "old");
  write("@home/b.txt", {{0, 0, 1}});
  // Fails the second chunk insert, after the old source was removed and the first new
  // chunk and its vector were written.
  runShell(dir_, file(),
           "CREATE TRIGGER fail_second BEFORE INSERT ON chunks WHEN NEW.ordinal = 1 "
           "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  auto st = store_->ReplaceSourceWithHash("@home/a.txt", 99, base::Time::FromUnix(5), "new", {{0, "n0"}, {1, "n1"}},
                                          {{0, 0, 1}, {0, 0, 1}});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("injected"), std::string::npos) << st.error().Message();
  auto src = store_->Source("@home/a.txt");
  ASSERT_TRUE(src.has_value());
  ASSERT_TRUE(src->found);
  EXPECT_EQ(src->source.Size, 10);
  EXPECT_EQ(src->source.Hash, "");
  EXPECT_EQ(src->source.Chunks, 2);
  EXPECT_EQ(count(file(), "SELECT COUNT(*) FROM chunks WHERE text LIKE 'old%'"), 2);
  EXPECT_EQ(rows("chunks"), 3);
  EXPECT_EQ(rows("chunk_vectors"), 3);
  auto vecs = store_->VectorsFor("@home/a.txt");
  ASSERT_TRUE(vecs.has_value());
  EXPECT_EQ(*vecs, (std::vector<std::vector<float>>{{1, 0, 0}, {0, 1, 0}}));
  EXPECT_EQ(rows("file_means"), 2);
  const float h = static_cast<float>(1 / std::sqrt(2.0));
  auto mean_text = runShell(dir_, file(), "select hex(embedding) from file_means where path = '@home/a.txt';");
  std::vector<float> want{h, h, 0};
  std::string hex;
  for (float f : want) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int b = 0; b < 4; ++b) hex += fmt::format("{:02X}", (bits >> (8 * b)) & 0xff);
  }
  EXPECT_EQ(mean_text, hex);
}

TEST_F(VectorSources, AKilledWriterLeavesTheOldOrTheNewFileWhole) {
  constexpr int kChunks = 200;
  auto vectorsOf = [](float x) { return std::vector<std::vector<float>>(kChunks, std::vector<float>{x, 1, 0}); };
  auto chunksOf = [](const std::string& tag) {
    std::vector<Chunk> c;
    for (int i = 0; i < kChunks; ++i) c.push_back({i, tag + ":" + std::to_string(i)});
    return c;
  };
  ASSERT_TRUE(store_->ReplaceSourceWithHash("@home/big.txt", 1, base::Time::FromUnix(1), "g0", chunksOf("g0"),
                                            vectorsOf(0)));
  ASSERT_TRUE(store_->Close());
  const std::string root = dir_.Path();
  for (int delay_us : {0, 300, 1000, 3000, 8000, 20000}) {
    auto r = testing::KillChildAt(
        [&](const std::function<void()>& reached) {
          auto s = Store::OpenForUpdate(root, "docs");
          if (!s) ::_exit(4);
          reached();
          for (int g = 1;; ++g) {
            auto tag = "g" + std::to_string(g);
            if (!(*s)->ReplaceSourceWithHash("@home/big.txt", g, base::Time::FromUnix(g), tag, chunksOf(tag),
                                             vectorsOf(static_cast<float>(g)))) {
              ::_exit(5);
            }
          }
        },
        std::chrono::microseconds(delay_us));
    ASSERT_TRUE(r.reached && r.killed) << r.Describe();

    auto s = Store::Open(root, "docs");
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    auto src = (*s)->Source("@home/big.txt");
    ASSERT_TRUE(src.has_value());
    ASSERT_TRUE(src->found);
    const auto& hash = src->source.Hash;
    EXPECT_EQ(src->source.Chunks, kChunks);
    EXPECT_EQ((*s)->Meta().Sources, 1);
    EXPECT_EQ((*s)->Meta().Chunks, kChunks) << "after a kill at " << delay_us << " us";
    EXPECT_EQ(count(file(), "SELECT COUNT(*) FROM chunks WHERE text LIKE '" + hash + ":%'"), kChunks);
    EXPECT_EQ(count(file(), "SELECT COUNT(*) FROM chunk_vectors"), kChunks);
    EXPECT_EQ(count(file(), "SELECT COUNT(*) FROM file_means"), 1);
    auto vecs = (*s)->VectorsFor("@home/big.txt");
    ASSERT_TRUE(vecs.has_value());
    ASSERT_EQ(vecs->size(), static_cast<size_t>(kChunks));
    EXPECT_EQ((*vecs)[0][0], static_cast<float>(std::stoi(hash.substr(1))));
    ASSERT_TRUE((*s)->Close());
    EXPECT_EQ(runShell(dir_, file(), "PRAGMA integrity_check;"), "ok");
  }
}

}  // namespace
}  // namespace zar::vectors
