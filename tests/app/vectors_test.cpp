// The vector room: the index catalogue and its freshness, folder membership, meaning
// search, encoder choice, record embedding, model downloads and removal, and the side
// store that carries index paths through volume renames.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "../support/png.h"
#include "app/core/side_store.h"
#include "app/errors.h"
#include "app/vectors/project_vectors.h"
#include "base/sqlite.h"
#include "applog/log.h"
#include "embed/builtin.h"
#include "models/models.h"
#include "project/project.h"
#include "project_fixture.h"
#include "vectors/markers.h"
#include "vectors/store.h"
#include "vision/engine.h"

namespace zar::app::testing {
namespace {

using namespace std::chrono_literals;

std::string shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class VectorsTest : public ProjectTest {
 protected:
  // The image-text test graph with its tokenizer, installed as the model name.
  void installCLIP(const std::string& name) {
    for (const char* f : {"model.onnx", "vocab.json", "merges.txt"}) {
      WriteFile(base::Join(root_, ".zevarizov/models/" + name + "/" + f),
                zar::testing::ReadFile(std::string(ZAR_VISION_NETS_DIR) + "/clip-model/" + f));
    }
  }
  void TearDown() override {
    ProjectTest::TearDown();
    (void)vision::Release(root_);
  }
};

TEST(VectorMembership, FolderRuleAndStaleness) {
  struct Case {
    const char* folder;
    const char* path;
    bool in;
  } cases[] = {
      {"", "@home/anything.txt", true},   {"docs", "@home/docs/x.txt", true}, {"docs/", "docs/x.txt", true},
      {"./docs", "@media/docs/x.txt", true}, {"docs", "@home/docs", true},     {"docs", "@home/docs2/x.txt", false},
      {"docs", "@home/a/docs/x.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(inFolder(c.folder, c.path), c.in) << c.folder << " " << c.path;

  auto rec = [](std::string path, int64_t size, std::string hash) {
    files::Record r;
    r.Path = std::move(path);
    r.Size = size;
    r.Modified = base::Time::FromUnix(1700000000);
    r.Hash = std::move(hash);
    return r;
  };
  auto src = [](std::string path, int64_t size, std::string hash) {
    vectors::Source s;
    s.Path = std::move(path);
    s.Size = size;
    s.Mtime = base::Time::FromUnix(1700000000);
    s.Hash = std::move(hash);
    return s;
  };
  const std::vector<files::Record> records = {rec("@home/docs/a.txt", 3, "h1"), rec("@home/other/b.txt", 4, "h2")};
  EXPECT_FALSE(indexStale("docs", {src("@home/docs/a.txt", 3, "h1")}, records));
  EXPECT_TRUE(indexStale("docs", {}, records));                                  // a member without its source
  EXPECT_TRUE(indexStale("docs", {src("@home/docs/a.txt", 3, "old")}, records));  // its hash changed
  EXPECT_TRUE(indexStale("docs", {src("@home/docs/a.txt", 3, "h1"), src("@home/docs/gone.txt", 1, "x")}, records));
  EXPECT_TRUE(indexStale("", {src("@home/docs/a.txt", 3, "h1")}, records));  // b.txt is a member of the root
}

TEST_F(VectorsTest, CreateFindsOrMakesTheIndexOfAFolderAndModel) {
  WriteFile(base::Join(root_, "docs/a.txt"), "alpha");
  ASSERT_EQ(::symlink(base::Join(root_, "docs").c_str(), base::Join(root_, "linked").c_str()), 0);
  WriteFile(base::Join(root_, "plain.txt"), "x");
  Engine& e = Open();
  ProjectVectors& v = e.Vectors();
  // No folder of indexes yet: an empty list.
  Result<std::vector<vectors::Meta>> none = v.VectorIndexes(Bg());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  Result<vectors::Meta> docs = v.CreateVectorIndex(Bg(), "docs", "", "");
  ASSERT_TRUE(docs) << docs.error().Message();
  EXPECT_EQ(docs->ID, "docs");
  EXPECT_EQ(shell("sqlite3 '" + root_ + "/.zevarizov/vectors/docs.sqlite' "
                  "'select id,name,model,chunker,built_at is null from meta'"),
            "docs|docs|potion-base-8M|auto|1\n");
  for (const char* same : {"docs/", "./docs", "docs"}) {
    Result<vectors::Meta> again = v.CreateVectorIndex(Bg(), same, "", " potion-base-8M ");
    ASSERT_TRUE(again) << same << ": " << again.error().Message();
    EXPECT_EQ(again->ID, "docs") << same;
    EXPECT_EQ(again->CreatedAt, docs->CreatedAt);
  }
  EXPECT_FALSE(base::Exists(base::Join(root_, ".zevarizov/vectors/docs-2.sqlite")));
  installCLIP("clip");
  Result<vectors::Meta> images = v.CreateVectorIndex(Bg(), "docs", "", "clip");
  ASSERT_TRUE(images) << images.error().Message();
  EXPECT_EQ(images->ID, "docs-2");
  EXPECT_EQ(images->Model, "clip");
  EXPECT_EQ(images->Dim, 512);

  Result<vectors::Meta> whole = v.CreateVectorIndex(Bg(), "", "", "");
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->ID, "root");
  // Named after the project, or "root" for a project without a name.
  const std::string projectName = e.core().configView()->Project.Name;
  EXPECT_EQ(whole->Name, projectName.empty() ? "root" : projectName);

  struct Refusal {
    const char* folder;
    const char* model;
    std::string want;
  } refusals[] = {
      {"linked", "", "not a folder: linked"},
      {"plain.txt", "", "not a folder: plain.txt"},
      {"nope", "", "folder not found: nope"},
      {"docs", "nope", "embedding model is not available: unknown model: nope"},
      {"docs", "mobilenet", "embedding model is not available: unknown model: mobilenet is a classifier"},
  };
  for (const Refusal& r : refusals) {
    Result<vectors::Meta> m = v.CreateVectorIndex(Bg(), r.folder, "", r.model);
    ASSERT_FALSE(m) << r.folder;
    EXPECT_EQ(m.error().Message(), r.want);
  }
  EXPECT_TRUE(v.CreateVectorIndex(Bg(), "docs", "", "nope").error().Is(ErrModelUnavailable));
}

TEST_F(VectorsTest, ListingStalenessAndDeletion) {
  WriteFile(base::Join(root_, "docs/a.txt"), "alpha beta");
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "docs", "", ""));
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "", "whole", ""));
  // Nothing is embedded yet: a member without its source makes both stale.
  Result<std::vector<vectors::Meta>> list = v.VectorIndexes(Bg());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  for (const vectors::Meta& m : *list) EXPECT_TRUE(m.Stale) << m.ID;

  // Every member's source in place: fresh, and the flag leaves the JSON.
  std::vector<files::Record> records = Shared()->All().value();
  std::shared_ptr<embed::TextEncoder> enc = v.resolveEncoder("").value();
  for (const char* id : {"docs", "root"}) {
    auto st = vectors::Store::Open(root_, id).value();
    for (const files::Record& r : records) {
      Result<EmbeddedRecord> er = v.embedRecord(*enc, "alpha beta", r);
      ASSERT_TRUE(er) << er.error().Message();
      ASSERT_TRUE(st->ReplaceSourceWithHash(r.Path, r.Size, r.Modified, r.Hash, er->Chunks, er->Vectors));
    }
    ASSERT_TRUE(st->Close());
  }
  list = v.VectorIndexes(Bg());
  ASSERT_TRUE(list);
  for (const vectors::Meta& m : *list) {
    EXPECT_FALSE(m.Stale) << m.ID;
    EXPECT_EQ(json::Encode(m).value().find("stale"), std::string::npos);
  }
  // The marker of pending incremental work makes every index stale.
  ASSERT_TRUE(vectors::SetTouchPending(root_));
  list = v.VectorIndexes(Bg());
  ASSERT_TRUE(list);
  for (const vectors::Meta& m : *list) EXPECT_TRUE(m.Stale) << m.ID;

  // Deleting one of two leaves the marker; deleting the last removes it.
  EXPECT_EQ(v.DeleteVectorIndex(Bg(), "nope").error().Message(), "vector index not found");
  ASSERT_TRUE(v.DeleteVectorIndex(Bg(), "docs"));
  EXPECT_TRUE(vectors::TouchPending(root_).value());
  ASSERT_TRUE(v.DeleteVectorIndex(Bg(), "root"));
  EXPECT_FALSE(vectors::TouchPending(root_).value());
  EXPECT_TRUE(v.VectorIndexes(Bg()).value().empty());

  // A deletion waits for the writes in progress.
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "docs", "", ""));
  std::unique_lock writing(v.vectorWriteMu());
  std::atomic<bool> deleted{false};
  std::thread del([&] {
    EXPECT_TRUE(v.DeleteVectorIndex(Bg(), "docs"));
    deleted = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(deleted.load());
  EXPECT_TRUE(base::Exists(vectors::FilePath(root_, "docs")));
  writing.unlock();
  del.join();
  EXPECT_FALSE(base::Exists(vectors::FilePath(root_, "docs")));

  // Index files that cannot be opened, beside two good indexes: each is listed by its
  // id with its error, and the good ones are listed as before.
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "docs", "", ""));
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "", "whole", ""));
  const std::string good = json::Encode(v.VectorIndexes(Bg()).value()).value();
  WriteFile(base::Join(root_, ".zevarizov/vectors/broken.sqlite"), "not a database at all, not at all");
  {
    auto conn = base::sqlite::Conn::Open(base::Join(root_, ".zevarizov/vectors/x.sqlite"), {});
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE(conn->Exec("CREATE TABLE other(a)"));
  }
  Result<std::vector<vectors::Meta>> listed = v.VectorIndexes(Bg());
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 4u);
  std::vector<vectors::Meta> fine;
  for (const vectors::Meta& m : *listed) {
    if (m.ID != "broken" && m.ID != "x") {
      fine.push_back(m);
      continue;
    }
    EXPECT_NE(m.Error.find("open vector index " + m.ID + ": "), std::string::npos) << m.Error;
  }
  EXPECT_EQ(json::Encode(fine).value(), good);
  for (const vectors::Meta& m : *listed) {
    if (m.ID == "x") {
      EXPECT_NE(m.Error.find("no such table: meta"), std::string::npos) << m.Error;
    }
  }
  ASSERT_TRUE(v.DeleteVectorIndex(Bg(), "x"));
  EXPECT_EQ(v.VectorIndexes(Bg()).value().size(), 3u);
}

TEST_F(VectorsTest, ShardedVolumeFilesAreMembers) {
  WriteFile(base::Join(root_, "a.txt"), "home text");
  const std::string media = Outside("media");
  WriteFile(base::Join(media, "b.txt"), "media text");
  AddVolume("media", media, "sharded");
  Engine& e = OpenScanned({"home", "media"});
  ProjectVectors& v = e.Vectors();
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "", "", ""));
  std::vector<files::Record> members;
  {
    auto lk = e.lock();
    members = v.memberRecordsLocked().value().value();
  }
  bool sharded = false;
  for (const files::Record& r : members) sharded = sharded || base::HasPrefix(r.Path, "@media/");
  ASSERT_TRUE(sharded) << "the sharded volume's file is a member";
  std::shared_ptr<embed::TextEncoder> enc = v.resolveEncoder("").value();
  auto st = vectors::Store::Open(root_, "root").value();
  for (const files::Record& r : members) {
    EmbeddedRecord er = v.embedRecord(*enc, "some text", r).value();
    ASSERT_TRUE(st->ReplaceSourceWithHash(r.Path, r.Size, r.Modified, r.Hash, er.Chunks, er.Vectors));
  }
  ASSERT_TRUE(st->Close());
  std::vector<vectors::Meta> list = v.VectorIndexes(Bg()).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].Stale);
}

TEST_F(VectorsTest, DeletingRefusedOnceTheEngineCloses) {
  WriteFile(base::Join(root_, "docs/a.txt"), "a");
  Engine& e = Open();
  ASSERT_TRUE(e.Vectors().CreateVectorIndex(Bg(), "docs", "", ""));
  e.core().markClosing();
  Status st = e.Vectors().DeleteVectorIndex(Bg(), "docs");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrClosing));
  EXPECT_TRUE(base::Exists(vectors::FilePath(root_, "docs")));
}

TEST_F(VectorsTest, MeaningSearch) {
  WriteFile(base::Join(root_, "docs/a.txt"), "x");
  Engine& e = Open();
  ProjectVectors& v = e.Vectors();
  EXPECT_EQ(v.SearchVectors(Bg(), "unknown", "  ", 5, {}).error().Message(), "empty query");
  EXPECT_EQ(v.SearchVectors(Bg(), "unknown", "cats", 5, {}).error().Message(), "vector index not found");
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "", "", ""));
  std::shared_ptr<embed::TextEncoder> enc = v.resolveEncoder("potion-base-8M").value();
  auto st = vectors::Store::Open(root_, "root").value();
  const std::vector<std::string> paths = {"@home/docs/cats.txt", "@media/cats.txt", "@home/docs/dogs.txt",
                                          "@media/more-cats.txt"};
  const std::vector<std::string> texts = {"cats purr", "cats sleep", "dogs bark", "cats and kittens"};
  for (size_t i = 0; i < paths.size(); ++i) {
    std::vector<float> vec = enc->EncodeText(texts[i]).value();
    ASSERT_TRUE(st->ReplaceSourceWithHash(paths[i], 1, base::Time::FromUnix(1), "h", {{0, texts[i]}}, {vec}));
  }
  ASSERT_TRUE(st->Close());
  Result<std::vector<vectors::Hit>> all = v.SearchVectors(Bg(), "root", "cats", 10, {});
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 4u);
  Result<std::vector<vectors::Hit>> kept = v.SearchVectors(Bg(), "root", "cats", 10, {"media"});
  ASSERT_TRUE(kept);
  std::vector<std::string> want;
  for (const vectors::Hit& h : *all) {
    if (!base::HasPrefix(h.Path, "@media/")) want.push_back(h.Path);
  }
  std::vector<std::string> got;
  for (const vectors::Hit& h : *kept) got.push_back(h.Path);
  EXPECT_EQ(got, want);

  // An index of another width than its model's encoder.
  vectors::Meta odd;
  odd.ID = "odd";
  odd.Name = "odd";
  odd.Model = "potion-base-8M";
  odd.Dim = 3;
  ASSERT_TRUE(vectors::Store::Create(root_, odd).value()->Close());
  EXPECT_EQ(v.SearchVectors(Bg(), "odd", "cats", 5, {}).error().Message(), "vector dimension does not match the index");
}

TEST_F(VectorsTest, EncoderChoiceAndRecordEmbedding) {
  WriteFile(base::Join(root_, "pic.png"), zar::testing::PaddedPng(200));
  WriteFile(base::Join(root_, "bad.png"), "not a picture");
  WriteFile(base::Join(root_, "icon.ico"), std::string("\0\0\1\0", 4) + std::string(40, '\0'));
  WriteFile(base::Join(root_, ".zevarizov/models/potion-base-8M/model.zyrvec"), "damaged");
  installCLIP("clip");
  Engine& e = Open();
  ProjectVectors& v = e.Vectors();
  Result<std::shared_ptr<embed::TextEncoder>> fallback = v.resolveEncoder("potion-base-8M");
  ASSERT_TRUE(fallback) << fallback.error().Message();
  EXPECT_EQ((*fallback)->Dim(), (*embed::BuiltIn())->Dim);
  for (const char* name : {" potion-base-8M", "Potion-base-8M"}) {
    Result<std::shared_ptr<embed::TextEncoder>> no = v.resolveEncoder(name);
    EXPECT_FALSE(no) << name;
  }
  std::shared_ptr<embed::TextEncoder> text = *fallback;
  std::shared_ptr<embed::TextEncoder> clip = v.resolveEncoder("clip").value();

  auto rec = [](std::string path) {
    files::Record r;
    r.Volume = "home";
    r.Path = std::move(path);
    return r;
  };
  struct Case {
    std::shared_ptr<embed::TextEncoder> enc;
    std::string path, body;
    size_t chunks;
    std::string err;
  } cases[] = {
      {text, "@home/pic.png", "", 0, ""},
      {text, "@home/pic.png", "a caption", 1, ""},
      {clip, "@home/pic.png", "", 1, ""},
      {clip, "@home/pic.png", "whatever the body says", 1, ""},
      {text, "@home/notes.txt", " \n\t ", 0, ""},
      {clip, "@home/notes.txt", "a photo of a cat", 1, ""},
      {clip, "@home/bad.png", "", 0, "vision: unsupported raster"},
      {clip, "@home/icon.ico", "", 0, "vision: unsupported raster"},
  };
  for (const Case& c : cases) {
    Result<EmbeddedRecord> er = v.embedRecord(*c.enc, c.body, rec(c.path));
    if (!c.err.empty()) {
      ASSERT_FALSE(er) << c.path;
      EXPECT_EQ(er.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(er) << c.path << ": " << er.error().Message();
    ASSERT_EQ(er->Chunks.size(), c.chunks) << c.path << " " << c.body;
    ASSERT_EQ(er->Vectors.size(), c.chunks);
    if (c.chunks) {
      EXPECT_EQ(er->Vectors[0].size(), size_t(c.enc->Dim()));
    }
  }
  Result<EmbeddedRecord> image = v.embedRecord(*clip, "ignored", rec("@home/pic.png"));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->Chunks[0].Ordinal, 0);
  EXPECT_EQ(image->Chunks[0].Text, "[image]");
}

TEST_F(VectorsTest, ModelDownloadsAndRemoval) {
  Engine& e = Open();
  auto log = applog::Open(project::Dir(root_));
  ASSERT_TRUE(log.has_value());
  e.SetLog(*log);
  ProjectVectors& v = e.Vectors();
  // A row whose file is nowhere: the download fails.
  models::Entry row;
  row.Name = "net";
  row.Dim = 4;
  row.Kind = "classifier";
  row.Files = {models::File{"model.onnx", "http://127.0.0.1:1/x.onnx", std::string(64, 'a'), 0}};
  models::CatalogueForTest rows({row});
  EXPECT_TRUE(v.beginModelDownload("net"));
  // The slot is taken: another start answers false and leaves the status alone.
  const ModelStatus running = v.ModelStatus();
  EXPECT_TRUE(running.Downloading);
  EXPECT_EQ(running.Name, "net");
  EXPECT_FALSE(v.StartAddModel("net"));
  EXPECT_EQ(v.ModelStatus(), running);
  Result<models::Info> failed = v.finishModelDownload("net");
  ASSERT_FALSE(failed);
  ModelStatus after = v.ModelStatus();
  EXPECT_FALSE(after.Downloading);
  EXPECT_EQ(after.Name, "net");
  EXPECT_EQ(after.Error, failed.error().Message());
  EXPECT_FALSE(after.Error.empty());
  // The next start clears the error.
  ASSERT_TRUE(v.StartAddModel("net"));
  for (auto until = std::chrono::steady_clock::now() + 60s;
       v.ModelStatus().Downloading && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(v.ModelStatus().Downloading);
  e.SetLog(nullptr);
  ASSERT_TRUE((*log)->Close());
  const std::string text = base::ReadFileLimited(applog::LivePath(project::Dir(root_)), 1 << 20).value();
  EXPECT_NE(text.find("phase=start"), std::string::npos) << text;
  EXPECT_NE(text.find("err="), std::string::npos) << text;

  for (const char* name : {"built-in", "", "potion-base-8M"}) {
    EXPECT_EQ(v.RemoveModel(name).error().Message(), "built-in model cannot be removed: potion-base-8M") << name;
  }
  EXPECT_EQ(v.RemoveModel("nope").error().Message(), "unknown model: nope");
  WriteFile(base::Join(root_, "docs/a.txt"), "a");
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "docs", "", ""));
  EXPECT_EQ(v.RemoveModel("built-in").error().Message(), "model is used by an index: docs");
  WriteFile(base::Join(root_, ".zevarizov/models/spare/model.onnx"), "g");
  ASSERT_TRUE(v.RemoveModel("spare"));
  EXPECT_FALSE(base::Exists(base::Join(root_, ".zevarizov/models/spare")));
}

TEST_F(VectorsTest, VolumeRenameCountsAndRewritesIndexPaths) {
  Engine& e = Open();
  vectors::Meta m;
  m.ID = "all";
  m.Name = "all";
  m.Model = "potion-base-8M";
  m.Dim = 2;
  auto st = vectors::Store::Create(root_, m).value();
  for (const char* p : {"@photos/a.jpg", "@photos/b/c.jpg", "@home/d.txt"}) {
    ASSERT_TRUE(st->ReplaceSourceWithHash(p, 1, base::Time::FromUnix(1), "h", {{0, "x"}}, {{1, 0}}));
  }
  ASSERT_TRUE(st->Close());
  VolumeRenameCounts counts;
  {
    auto lk = e.lock();
    ASSERT_TRUE(e.core().sideStores().countVolumeRenameLocked("@photos", "photos", counts));
  }
  EXPECT_EQ(counts.Vectors, 2);
  EXPECT_EQ(vectors::Store::Open(root_, "all").value()->Source("@photos/a.jpg").value().found, true);
  VolumeRenameCounts renamed;
  {
    auto lk = e.lock();
    ASSERT_TRUE(e.core().sideStores().renameVolumeLocked("photos", "pics", renamed));
  }
  EXPECT_EQ(renamed.Vectors, 2);
  auto after = vectors::Store::Open(root_, "all").value();
  EXPECT_TRUE(after->Source("@pics/b/c.jpg").value().found);
  EXPECT_FALSE(after->Source("@photos/a.jpg").value().found);
  ASSERT_TRUE(after->Close());
}

}  // namespace
}  // namespace zar::app::testing
