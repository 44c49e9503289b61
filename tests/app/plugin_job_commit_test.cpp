// The engine's job artifact commit over a real project: create-only and replace through
// the engine's writes (the index, the kept version), the refusals (a linked artifact
// folder among them), the sidecar path rule and the fingerprint comparison of a sidecar
// read from disk.
#include "app/plugins/job_commit.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "app/engine.h"
#include "app/save/pending_writes.h"
#include "app/save/project_saves.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "plugincontract/problem/problem.h"
#include "../support/crash_child.h"
#include "../support/tempdir.h"
#include "../support/tree_digest.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using plugins::JobArtifactWrite;
using plugins::jobs::JobFingerprint;
using testing::Bg;
using testing::ProjectTest;

class JobCommitTest : public ProjectTest {
 protected:
  std::string Home(std::string_view rel) const { return base::Join(root_, rel); }
  EngineJobCommit Commit() { return EngineJobCommit(engine_->core(), engine_->Saves()); }
  bool Indexed(std::string_view path) {
    auto lk = engine_->lock();
    auto st = engine_->core().ensureStore(false);
    if (!st || !*st) return false;
    auto r = (*st)->GetVolume("home", path);
    return r && r->has_value();
  }
  static JobArtifactWrite Write(std::string path, std::string data, std::string overwrite = "never") {
    return JobArtifactWrite{"01JOB", "acme.p", std::move(path), std::move(data), std::move(overwrite)};
  }
};

TEST(JobArtifactMetaPath, SidecarBesideTheArtifact) {
  EXPECT_EQ(jobArtifactMetaPath("out/scan.tar.gz"), "out/scan.tar.meta.json");
  EXPECT_EQ(jobArtifactMetaPath("notes"), "notes.meta.json");
  EXPECT_EQ(jobArtifactMetaPath("out/.hidden"), "out/.hidden.meta.json");
  EXPECT_EQ(jobArtifactMetaPath("out/a.meta.json"), "out/a.meta.json");
  EXPECT_EQ(jobArtifactMetaPath(""), "");
}

TEST(JobArtifactMetaPath, FingerprintsCompareStringsAsStoredAndParametersAsNumbers) {
  auto fp = [](std::string_view json) {
    auto v = json::Parse(json);
    EXPECT_TRUE(v);
    return asJobFingerprint(&*v);
  };
  JobFingerprint spec = fp(R"({"source_sha256":"abc","processor_id":"p","parameters":{"n":1.0}})");
  EXPECT_TRUE(fingerprintEqual(fp(R"({"source_sha256":"abc","processor_id":"p","parameters":{"n":1}})"), spec));
  EXPECT_FALSE(fingerprintEqual(fp(R"({"source_sha256":"abc","processor_id":"p ","parameters":{"n":1}})"), spec));
  EXPECT_FALSE(fingerprintEqual(fp(R"({"source_sha256":"abc","processor_id":"p"})"), spec));
  EXPECT_TRUE(fingerprintEqual(fp(R"({"source_sha256":"abc","parameters":{}})"), fp(R"({"source_sha256":"abc"})")));
  EXPECT_TRUE(fingerprintEqual(asJobFingerprint(nullptr), fp(R"({"source_sha256":"","processor_id":""})")));
}

TEST_F(JobCommitTest, CreateOnlyAndReplaceGoThroughTheEnginesWrites) {
  ASSERT_TRUE(base::MkdirAll(Home("out")).has_value());
  Open();
  auto sub = engine_->Events().Subscribe();
  EngineJobCommit commit = Commit();
  auto made = commit.CommitJobArtifact(Bg(), Write("out/a.txt", "noop job 01JOB unit 0\n"));
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Path, "@home/out/a.txt");
  EXPECT_EQ(zar::testing::ReadFile(Home("out/a.txt")), "noop job 01JOB unit 0\n");
  EXPECT_TRUE(Indexed("out/a.txt"));
  // The write's event names the artifact alone and counts it among the indexed files.
  auto ev = sub.Events->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Reason, "convert");
  EXPECT_EQ(ev->Paths, std::vector<std::string>{"@home/out/a.txt"});
  EXPECT_EQ(ev->Files, 1);
  EXPECT_FALSE(ev->ScannedAt.IsZero());

  struct Refusal {
    std::string path;
    std::string overwrite;
    std::string message;
  };
  ASSERT_TRUE(base::MkdirAll(Home("out/folder")).has_value());
  const Refusal refusals[] = {
      {"out/a.txt", "never", "destination already exists: @home/out/a.txt"},
      {"out/a.txt", "REPLACE", "destination already exists: @home/out/a.txt"},
      {"out/folder", "never", "destination already exists: @home/out/folder"},
      {"missing/a.txt", "never", "file not found"},
      {"missing/a.txt", "replace", "file not found"},
      {"./", "never", "artifact path is required"},
      {"/", "replace", "artifact path is required"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.path + " " + r.overwrite);
    auto refused = commit.CommitJobArtifact(Bg(), Write(r.path, "x", r.overwrite));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find(r.message), std::string::npos) << refused.error().Message();
  }
  EXPECT_FALSE(base::Lstat(Home("missing")).has_value());  // no folder is made

  auto replaced = commit.CommitJobArtifact(Bg(), Write("out/a.txt", "second\n", "replace"));
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_EQ(replaced->Path, "@home/out/a.txt");
  EXPECT_EQ(zar::testing::ReadFile(Home("out/a.txt")), "second\n");
  auto versions = engine_->Saves().Versions(Bg(), "out/a.txt");
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->size(), 1u);  // the first content kept as a saved version
  auto fresh = commit.CommitJobArtifact(Bg(), Write("out/b.txt", "new", "replace"));
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->Path, "@home/out/b.txt");
}

// The folder a job writes its artifacts to lies in the project tree, where anyone who
// writes the project may have put a link: an artifact never lands behind one.
TEST_F(JobCommitTest, ArtifactsNeverGoThroughALinkedFolder) {
  zar::testing::TempDir outside{"zar-artifacts-out-"};
  zar::testing::TempDir sibling{"zar-artifacts-sibling-"};
  outside.Write("out/keep.txt", "kept");
  sibling.Write("out/keep.txt", "kept");
  Open();
  EngineJobCommit commit = Commit();
  const struct {
    std::string target;
    std::string refusal;
  } links[] = {
      {outside.Path() + "/out", "path escapes project root"},
      {sibling.Path() + "/out", "path escapes project root"},
      {".zevarizov", "path is reserved by zar"},
  };
  for (const auto& l : links) {
    SCOPED_TRACE(l.target);
    ASSERT_EQ(::symlink(l.target.c_str(), Home("out").c_str()), 0);
    const std::string outside_before = zar::testing::TreeDigest(outside.Path()),
                      sibling_before = zar::testing::TreeDigest(sibling.Path());
    for (const char* policy : {"never", "replace"}) {
      for (const char* name : {"out/a.txt", "out/keep.txt"}) {
        auto refused = commit.CommitJobArtifact(Bg(), Write(name, "x", policy));
        ASSERT_FALSE(refused) << name << " " << policy;
        EXPECT_NE(refused.error().Message().find(l.refusal), std::string::npos) << refused.error().Message();
      }
    }
    EXPECT_EQ(zar::testing::TreeDigest(outside.Path()), outside_before);
    EXPECT_EQ(zar::testing::TreeDigest(sibling.Path()), sibling_before);
    EXPECT_FALSE(base::Exists(base::Join(root_, ".zevarizov/a.txt")));
    ASSERT_EQ(::unlink(Home("out").c_str()), 0);
  }
}

TEST_F(JobCommitTest, FingerprintChecksReadTheSidecar) {
  ASSERT_TRUE(base::MkdirAll(Home("out")).has_value());
  zar::testing::WriteFile(Home("out/a.meta.json"),
                          R"({"fingerprint":{"source_sha256":"abc","processor_id":"p","processor_version":""},)"
                          R"("schema":"zar.plugin.job-artifact-meta/v1"})");
  zar::testing::WriteFile(Home("b.meta.json"), "not json");
  Open();
  EngineJobCommit commit = Commit();
  JobFingerprint want;
  want.SourceSHA256 = "abc";
  want.ProcessorID = "p";
  for (const char* path : {"out/a.txt", "out/a.meta.json", "out/a.tar"}) {
    auto m = commit.ArtifactFingerprintMatches(Bg(), path, want);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_TRUE(*m) << path;
  }
  JobFingerprint other = want;
  other.ProcessorID = "q";
  EXPECT_FALSE(*commit.ArtifactFingerprintMatches(Bg(), "out/a.txt", other));
  EXPECT_FALSE(*commit.ArtifactFingerprintMatches(Bg(), "b.txt", want));        // not JSON
  EXPECT_FALSE(*commit.ArtifactFingerprintMatches(Bg(), "c.txt", want));        // no sidecar
  EXPECT_FALSE(*commit.ArtifactFingerprintMatches(Bg(), "missing/a.txt", want));  // no folder
  EXPECT_FALSE(*commit.ArtifactFingerprintMatches(Bg(), "./", want));
}

TEST_F(JobCommitTest, AReadOnlyServerWritesNoArtifact) {
  ASSERT_TRUE(base::MkdirAll(Home("out")).has_value());
  zar::testing::WriteFile(Home(".zevarizov/config.toml"), "[server]\nreadOnly = true\n");
  zar::testing::WriteFile(Home("out/a.txt"), "mine");
  Open();
  EngineJobCommit commit = Commit();
  for (const char* policy : {"never", "replace"}) {
    for (const char* path : {"out/new.txt", "out/a.txt"}) {
      SCOPED_TRACE(std::string(policy) + " " + path);
      auto refused = commit.CommitJobArtifact(Bg(), Write(path, "x", policy));
      ASSERT_FALSE(refused);
      const auto* problem = refused.error().As<plugincontract::PackageIssue>();
      ASSERT_NE(problem, nullptr) << refused.error().Message();
      EXPECT_EQ(problem->Code, "plugin.read_only_mode");
    }
  }
  EXPECT_FALSE(base::Lstat(Home("out/new.txt")).has_value());
  EXPECT_EQ(zar::testing::ReadFile(Home("out/a.txt")), "mine");
  auto versions = engine_->Saves().Versions(Bg(), "out/a.txt");
  EXPECT_TRUE(!versions || versions->empty());
}

// A job's commits killed at any moment of a run (new artifacts and replacements of one
// artifact, of another length each time): after the next open every artifact on disk is
// whole, its index row has its size, and nothing but the artifacts is left in the folder.
TEST_F(JobCommitTest, CommitsKilledAtAnyMomentLeaveWholeIndexedArtifacts) {
  ASSERT_TRUE(base::MkdirAll(Home("out")).has_value());
  WriteFile(Home("out/r.txt"), "generation start\n");
  OpenScanned();
  ASSERT_TRUE(engine_->Close().has_value());
  engine_.reset();
  auto replacement = [](int i) { return "generation " + std::string(static_cast<size_t>(i % 7 + 1), 'x') + "\n"; };
  auto created = [](int round, int i) { return "artifact " + std::to_string(round) + "-" + std::to_string(i) + "\n"; };
  const int delays_us[] = {0, 1000, 4000, 10000, 25000, 60000};
  // Every moment twice: the new artifacts settled one by one, then in batches of three
  // committed together.
  for (int round = 0; round < 2 * static_cast<int>(std::size(delays_us)); round++) {
    const bool batched = round >= static_cast<int>(std::size(delays_us));
    SCOPED_TRACE(std::to_string(delays_us[round % std::size(delays_us)]) + (batched ? " us, batched" : " us"));
    auto r = zar::testing::KillChildAt(
        [&](const std::function<void()>& reached) {
          auto e = Engine::Open(root_);
          if (!e) ::_exit(2);
          EngineJobCommit commit((*e)->core(), (*e)->Saves());
          std::shared_ptr<plugins::JobArtifactBatch> batch = batched ? commit.OpenArtifactBatch() : nullptr;
          const base::Context ctx = batch ? base::WithValue(Bg(), plugins::kJobArtifactBatchKey, batch) : Bg();
          reached();
          for (int i = 0;; i++) {
            const std::string name = "out/c" + std::to_string(round) + "-" + std::to_string(i) + ".txt";
            if (!commit.CommitJobArtifact(ctx, Write(name, created(round, i)))) ::_exit(4);
            if (batch && i % 3 == 2 && !batch->Commit(Bg())) ::_exit(6);
            if (!commit.CommitJobArtifact(Bg(), Write("out/r.txt", replacement(i), "replace"))) ::_exit(5);
          }
        },
        std::chrono::microseconds(delays_us[round % std::size(delays_us)]));
    ASSERT_TRUE(r.reached) << r.Describe();
    ASSERT_TRUE(r.killed) << r.Describe();

    Open();
    auto names = base::ReadDirNames(Home("out"));
    ASSERT_TRUE(names.has_value());
    for (const std::string& n : *names) {
      SCOPED_TRACE(n);
      const std::string bytes = zar::testing::ReadFile(Home("out/" + n));
      if (n == "r.txt") {
        EXPECT_TRUE(bytes == "generation start\n" || (bytes.starts_with("generation x") && bytes.ends_with("x\n")))
            << bytes;
      } else {
        ASSERT_TRUE(n.starts_with("c") && n.ends_with(".txt")) << "left in the folder";
        const std::string id = n.substr(1, n.size() - 5);
        EXPECT_EQ(bytes, "artifact " + id + "\n");
      }
      auto lk = engine_->lock();
      auto st = engine_->core().ensureStore(false);
      ASSERT_TRUE(st && *st);
      auto row = (*st)->GetVolume("home", "out/" + n);
      ASSERT_TRUE(row && row->has_value()) << "not indexed";
      EXPECT_EQ((*row)->Size, static_cast<int64_t>(bytes.size()));
    }
    ASSERT_TRUE(engine_->Close().has_value());
    engine_.reset();
  }
}

// Create-only writes in a batch are whole under their names when they return, and are
// indexed and told of, all in one event, only by the batch's commit; a refused write
// leaves nothing, and the batch is used again after its commit.
TEST_F(JobCommitTest, ABatchIndexesItsArtifactsAtItsCommit) {
  ASSERT_TRUE(base::MkdirAll(Home("out/sub")).has_value());
  Open();
  auto sub = engine_->Events().Subscribe();
  EngineJobCommit commit = Commit();
  std::shared_ptr<plugins::JobArtifactBatch> batch = commit.OpenArtifactBatch();
  ASSERT_NE(batch, nullptr);
  const base::Context ctx = base::WithValue(Bg(), plugins::kJobArtifactBatchKey, batch);
  for (const char* path : {"out/a.txt", "out/sub/b.txt"}) {
    auto made = commit.CommitJobArtifact(ctx, Write(path, std::string(path) + "\n"));
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_EQ(made->Path, "@home/" + std::string(path));
    EXPECT_EQ(zar::testing::ReadFile(Home(path)), std::string(path) + "\n");
    EXPECT_FALSE(Indexed(path));
  }
  auto taken = commit.CommitJobArtifact(ctx, Write("out/a.txt", "again"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(), "destination already exists: @home/out/a.txt");
  EXPECT_FALSE(sub.Events->TryReceive().has_value());
  EXPECT_TRUE(base::MayHoldEntries(PendingWritesDir(root_)));

  ASSERT_TRUE(batch->Commit(Bg()));
  EXPECT_TRUE(Indexed("out/a.txt"));
  EXPECT_TRUE(Indexed("out/sub/b.txt"));
  EXPECT_FALSE(base::MayHoldEntries(PendingWritesDir(root_)));
  auto ev = sub.Events->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Reason, "convert");
  EXPECT_EQ(ev->Paths, (std::vector<std::string>{"@home/out/a.txt", "@home/out/sub/b.txt"}));
  EXPECT_EQ(ev->Files, 2);
  EXPECT_FALSE(sub.Events->TryReceive().has_value());

  ASSERT_TRUE(batch->Commit(Bg()));  // nothing since: no event
  EXPECT_FALSE(sub.Events->TryReceive().has_value());
  ASSERT_TRUE(commit.CommitJobArtifact(ctx, Write("out/c.txt", "c")));
  ASSERT_TRUE(batch->Commit(Bg()));
  EXPECT_TRUE(Indexed("out/c.txt"));
  ev = sub.Events->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Paths, std::vector<std::string>{"@home/out/c.txt"});
  // Another backend's batch is not this one's: the write is settled on its own.
  std::shared_ptr<plugins::JobArtifactBatch> other = Commit().OpenArtifactBatch();
  ASSERT_TRUE(commit.CommitJobArtifact(base::WithValue(Bg(), plugins::kJobArtifactBatchKey, other),
                                       Write("out/d.txt", "d")));
  EXPECT_TRUE(Indexed("out/d.txt"));
}

// A batch killed after its writes but before its commit: the next open indexes every
// file its markers name (one, or one for each 32 KiB of names), removes a temporary
// named in one whose file never took its name, passes over a torn last line, and
// leaves no marker.
TEST_F(JobCommitTest, ABatchKilledBeforeItsCommitIsSettledByTheNextOpen) {
  ASSERT_TRUE(base::MkdirAll(Home("out")).has_value());
  Open();
  ASSERT_TRUE(engine_->Close().has_value());
  engine_.reset();
  std::vector<std::string> names = {"out/a.txt", "out/b.txt", "out/c.txt"};
  for (int i = 0; i < 120; ++i) names.push_back("out/" + std::string(200, 'x') + std::to_string(i) + ".txt");
  for (const size_t files : {size_t{3}, names.size()}) {
    SCOPED_TRACE(std::to_string(files) + " files");
    ASSERT_TRUE(base::RemoveAll(Home("out")));
    ASSERT_TRUE(base::MkdirAll(Home("out")).has_value());
    auto r = zar::testing::KillChildAt([&](const std::function<void()>& reached) {
      auto e = Engine::Open(root_);
      if (!e) ::_exit(2);
      EngineJobCommit commit((*e)->core(), (*e)->Saves());
      std::shared_ptr<plugins::JobArtifactBatch> batch = commit.OpenArtifactBatch();
      const base::Context ctx = base::WithValue(Bg(), plugins::kJobArtifactBatchKey, batch);
      for (size_t i = 0; i < files; ++i) {
        if (!commit.CommitJobArtifact(ctx, Write(names[i], names[i]))) ::_exit(4);
      }
      reached();
      for (;;) ::pause();
    });
    ASSERT_TRUE(r.reached) << r.Describe();
    ASSERT_TRUE(r.killed) << r.Describe();
    auto markers = base::ReadDirNames(PendingWritesDir(root_));
    ASSERT_TRUE(markers.has_value());
    if (files == 3) {
      ASSERT_EQ(markers->size(), 1u) << "one marker for the whole batch";
    } else {
      ASSERT_GE(markers->size(), 2u);
      ASSERT_LT(markers->size(), 10u);
    }
    const std::string marker = base::Join(PendingWritesDir(root_), markers->front());
    // As if the writer had gone on: the next file named and its temporary begun, then
    // killed inside the append of the one after.
    const std::string temporary = base::AtomicTempPath(Home("out/d.txt"), "0123456789abcdef");
    WriteFile(temporary, "half");
    zar::testing::WriteFile(marker, zar::testing::ReadFile(marker) + R"(
{"path":"@home/out/d.txt","target":")" + Home("out/d.txt") + R"(","temporary":")" + temporary +
                                        "\"}\n{\"path\":\"@home/out/e");

    Open();
    for (size_t i = 0; i < files; ++i) {
      EXPECT_EQ(zar::testing::ReadFile(Home(names[i])), names[i]);
      EXPECT_TRUE(Indexed(names[i])) << names[i];
    }
    EXPECT_EQ(base::ReadDirNames(Home("out")).value_or(std::vector<std::string>{}).size(), files);
    EXPECT_FALSE(base::Exists(temporary));
    EXPECT_FALSE(base::MayHoldEntries(PendingWritesDir(root_)));
    ASSERT_TRUE(engine_->Close().has_value());
    engine_.reset();
  }
}

}  // namespace
}  // namespace zar::app
