// Checkpoint envelopes, their checks against a launch, the project reads and stores,
// and the poster preparation, over envelopes made by an independent Python writer
// (struct, zlib.crc32, json) and files written here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/context.h"
#include "../support/shell.h"
#include "../support/tempdir.h"
#include "base/hash.h"
#include "executable/checkpoint.h"
#include "executable/poster.h"
#include "files/index/errors.h"

namespace zar::executable::checkpoint_tests {
namespace {

using zar::testing::Bg;

const PreviewSwitches kOff{false, false};
const std::string kSHA(64, 'a');  // the writer's source revision is "ab" * 32
const std::string kWriterSHA = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "ab";
  return s;
}();

const Problem* AsProblem(const Error& e) { return e.As<Problem>(); }

// The writer's envelopes, by case name, in dir.
std::map<std::string, std::string> WriterEnvelopes(const zar::testing::TempDir& dir) {
  std::string names = zar::testing::ShellOutput("python3 '" ZAR_SOURCE_DIR "/tests/executable/preview_writer.py' checkpoints '" +
                                                dir.Path() + "'");
  std::map<std::string, std::string> out;
  std::vector<std::string> list;
  EXPECT_TRUE(json::Decode(names, list)) << names;
  for (const std::string& n : list) out[n] = zar::testing::ReadFile(dir / n);
  EXPECT_GT(out.size(), 20u);
  return out;
}

class Checkpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    envelopes_ = WriterEnvelopes(gen_);
  }
  const std::string& Env(const std::string& name) {
    EXPECT_TRUE(envelopes_.count(name)) << name;
    return envelopes_[name];
  }
  zar::testing::TempDir gen_;
  zar::testing::TempDir vol_;
  std::map<std::string, std::string> envelopes_;
};

TEST_F(Checkpoints, EnvelopesDecodeOrFailForTheirFirstFault) {
  struct Case {
    std::string name, want;  // want "" decodes
  };
  const std::string m = "checkpoint envelope malformed: ";
  for (const Case& c : std::vector<Case>{
           {"valid", ""},
           {"empty-payload", ""},
           {"custom-engine", ""},
           {"folded-names", ""},
           {"sha-any-64", ""},
           {"truncated", m + "truncated"},
           {"magic", m + "magic"},
           {"h0-24", m + "lengths"},
           {"extra-byte", m + "lengths"},
           {"short-byte", m + "lengths"},
           {"header-checksum", m + "header checksum"},
           {"payload-checksum", m + "payload checksum"},
           {"header-json", m + "header json"},
           {"header-not-json", m + "header json"},
           {"empty-header", m + "schema"},
           {"provider", m + "provider"},
           {"engine-build", m + "engine"},
           {"engine-id", m + "engine"},
           {"wrapper", m + "wrapper"},
           {"sha-63", m + "source sha256"},
           {"sha-65", m + "source sha256"},
           {"recipe-profile", m + "recipe profile"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string& bytes = Env(c.name);
    auto env = decodeCheckpointEnvelope(bytes);
    // The file reader takes the same path through the 16 MiB bound.
    auto file = ReadCheckpointFile(gen_ / c.name);
    if (c.want.empty()) {
      ASSERT_TRUE(env) << env.error().Message();
      ASSERT_TRUE(file) << file.error().Message();
      EXPECT_EQ(file->Header.Schema, "zar.executable-checkpoint.v1");
      EXPECT_EQ(file->Payload, env->Payload);
      continue;
    }
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().Message(), c.want);
    EXPECT_TRUE(env.error().Is(ErrCheckpointMalformed));
    EXPECT_FALSE(env.error().Is(ErrCheckpointMismatch));
    EXPECT_EQ(AsProblem(env.error()), nullptr);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().Message(), c.want);
    // Wrapped once more, it is still the sentinel.
    Error wrapped = Errorf("reading %s: %w", c.name, env.error());
    EXPECT_TRUE(wrapped.Is(ErrCheckpointMalformed));
  }

  auto valid = decodeCheckpointEnvelope(Env("valid"));
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->Header.Provider.ID, "test-preview");
  EXPECT_EQ(valid->Header.Engine.Build, "b1");
  EXPECT_EQ(valid->Header.Source.Path, "game.tprev");
  EXPECT_EQ(valid->Header.Recipe.EntryID, "e1");
  EXPECT_EQ(valid->Payload, "state");
  auto folded = decodeCheckpointEnvelope(Env("folded-names"));
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->Header.Engine.ID, "opaque-wasm");
  EXPECT_EQ(folded->Header.Source.SHA256, kWriterSHA);
}

TEST_F(Checkpoints, TheEnvelopeLimitComesBeforeAnyDecoding) {
  // Zeros have no magic: only the size can refuse the first, only the decoder the second.
  const int64_t limit = 16 << 20;
  {
    std::string big(static_cast<size_t>(limit) + 1, '\0');
    vol_.Write("over.ckpt", big);
    big.pop_back();
    vol_.Write("at.ckpt", big);
  }
  auto over = ReadCheckpointFile(vol_ / "over.ckpt");
  ASSERT_FALSE(over);
  const Problem* p = AsProblem(over.error());
  ASSERT_NE(p, nullptr) << over.error().Message();
  EXPECT_EQ(p->Code, "limit");
  EXPECT_EQ(p->Title, "Limit exceeded");
  EXPECT_EQ(p->Detail, "checkpoint exceeds envelope limit");
  EXPECT_EQ(p->SourceRevision, "");
  EXPECT_EQ(ReadCheckpointFile(vol_ / "at.ckpt").error().Message(), "checkpoint envelope malformed: magic");

  // A reader's own limit, and a reader that fails.
  const std::string& valid = Env("valid");
  auto reader = [](const std::string& data) {
    auto at = std::make_shared<size_t>(0);
    return [&data, at](char* buf, size_t n) -> Result<size_t> {
      size_t k = std::min(n, data.size() - *at);
      std::memcpy(buf, data.data() + *at, k);
      *at += k;
      return k;
    };
  };
  EXPECT_TRUE(ParseCheckpointEnvelope(reader(valid), static_cast<int64_t>(valid.size())));
  EXPECT_EQ(ParseCheckpointEnvelope(reader(valid), static_cast<int64_t>(valid.size()) - 1).error().Message(),
            "limit: checkpoint exceeds envelope limit");
  EXPECT_TRUE(ParseCheckpointEnvelope(reader(valid), 0));
  auto broken = ParseCheckpointEnvelope([](char*, size_t) -> Result<size_t> { return Fail("disk on fire"); }, 0);
  EXPECT_EQ(broken.error().Message(), "disk on fire");
}

TEST_F(Checkpoints, ContextsCheckSourceProfileEntryAndArtifacts) {
  const CheckpointHeader h = decodeCheckpointEnvelope(Env("valid"))->Header;               // opaque-wasm
  const CheckpointHeader custom = decodeCheckpointEnvelope(Env("custom-engine"))->Header;  // custom-engine
  const CheckpointHeader runtime = decodeCheckpointEnvelope(Env("package-runtime"))->Header;
  struct Case {
    std::string label;
    const CheckpointHeader* header;
    CheckpointContext ctx;
    std::string want;
  };
  const std::string mm = "checkpoint envelope mismatch: ";
  for (const Case& c : std::vector<Case>{
           {"empty context", &h, {}, ""},
           {"empty context, other engine", &custom, {}, ""},
           {"all fields agree", &h, {"x", kWriterSHA, "run", "e1", "opaque:opaque-wasm"}, ""},
           {"package-runtime", &runtime, {"", "", "", "", "opaque:package-runtime"}, ""},
           {"source differs", &h, {"", kSHA, "", "", ""}, mm + "source sha256"},
           {"profile differs", &h, {"", "", "Run", "", ""}, mm + "profile"},
           {"entry differs", &h, {"", "", "", "e2", ""}, mm + "entry"},
           {"other revision", &h, {"", "", "", "", "opaque:test-launch"}, mm + "artifacts revision"},
           {"salted revision", &h, {"", "", "", "", "hmac:1234"}, mm + "artifacts revision"},
           {"engine outside the four", &custom, {"", "", "", "", "opaque:custom-engine"},
            "parse: profile has no artifacts revision"},
       }) {
    SCOPED_TRACE(c.label);
    zar::Status st = ValidateCheckpointAgainstContext(vol_.Path(), {}, "salt", *c.header, c.ctx);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(st.error().Is(ErrCheckpointMismatch), c.want.starts_with(mm));
  }
  // The header's own rules come first, before any context field.
  CheckpointHeader bad = h;
  bad.Schema = "zar.executable-checkpoint.v2";
  EXPECT_EQ(ValidateCheckpointAgainstContext(vol_.Path(), {}, "", bad, {"", kSHA}).error().Message(),
            "checkpoint envelope malformed: schema");
  EXPECT_EQ(*checkpointArtifactsRevision("", kOff, "", runtime), "opaque:package-runtime");
}

TEST_F(Checkpoints, ProjectReadsRefuseBadPathsAndTellMalformedFromStale) {
  const std::string& root = vol_.Path();
  vol_.Write("saves/good.ckpt", Env("valid"));
  vol_.Write("saves/bad.ckpt", Env("payload-checksum"));
  vol_.Write("saves/custom.ckpt", Env("custom-engine"));
  std::filesystem::create_directories(vol_ / "saves/folder");

  // Switched off, nothing is looked at: not even a path that climbs out.
  auto off = ReadCheckpointProject(Bg(), root, kOff, "", {"../../etc/passwd", kSHA});
  ASSERT_FALSE(off);
  ASSERT_NE(AsProblem(off.error()), nullptr);
  EXPECT_EQ(AsProblem(off.error())->Code, "execution-disabled");
  EXPECT_EQ(AsProblem(off.error())->Title, "Execution disabled");
  EXPECT_EQ(AsProblem(off.error())->SourceRevision, kSHA);

  auto empty = ReadCheckpointProject(Bg(), root, {}, "", {"./", kSHA});
  EXPECT_EQ(empty.error().Message(), "parse: checkpoint path required");
  EXPECT_EQ(AsProblem(empty.error())->SourceRevision, kSHA);
  EXPECT_TRUE(ReadCheckpointProject(Bg(), root, {}, "", {"saves/../../x.ckpt"}).error().Is(files::ErrPathEscapes));
  EXPECT_TRUE(ReadCheckpointProject(Bg(), root, {}, "", {"saves/folder"}).error().Is(files::ErrIsDirectory));
  EXPECT_TRUE(ReadCheckpointProject(Bg(), root, {}, "", {"saves/none.ckpt"}).error().Is(files::ErrNotFound));

  // A file that does not decode is the plain malformed error, not a problem.
  auto bad = ReadCheckpointProject(Bg(), root, {}, "", {"saves/bad.ckpt"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(AsProblem(bad.error()), nullptr);
  EXPECT_TRUE(bad.error().Is(ErrCheckpointMalformed));
  EXPECT_EQ(bad.error().Message(), "checkpoint envelope malformed: payload checksum");

  // One that belongs to another launch is "stale-artifacts" with the error's text.
  auto stale = ReadCheckpointProject(Bg(), root, {}, "", {"\\saves\\good.ckpt", kSHA});
  ASSERT_FALSE(stale);
  const Problem* p = AsProblem(stale.error());
  ASSERT_NE(p, nullptr) << stale.error().Message();
  EXPECT_EQ(p->Code, "stale-artifacts");
  EXPECT_EQ(p->Title, "Artifacts changed");
  EXPECT_EQ(p->Detail, "checkpoint envelope mismatch: source sha256");
  EXPECT_EQ(p->SourceRevision, kSHA);

  auto custom = ReadCheckpointProject(Bg(), root, {}, "", {"saves/custom.ckpt", "", "", "", "opaque:x"});
  EXPECT_EQ(custom.error().Message(), "parse: profile has no artifacts revision");

  auto good = ReadCheckpointProject(Bg(), root, {}, "salt", {"/saves/good.ckpt", kWriterSHA, "run", "e1",
                                                             "opaque:opaque-wasm"});
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->Payload, "state");

  base::CancelableContext cancel = base::WithCancel(Bg());
  cancel.cancel();
  EXPECT_FALSE(ReadCheckpointProject(cancel.ctx, root, {}, "", {"saves/good.ckpt"}));
}

TEST_F(Checkpoints, StoresWriteTheEnvelopeOnceAndNeverReplace) {
  const std::string& root = vol_.Path();
  const std::string& valid = Env("valid");
  std::filesystem::create_directories(vol_ / "saves");
  auto store = [&](std::string rel, std::string_view bytes, CheckpointStoreRequest req = {},
                   PreviewSwitches sw = {}) {
    req.Dest = rel;
    req.Envelope = bytes;
    return StoreCheckpointProject(Bg(), root, rel, sw, req);
  };
  auto problem = [](const zar::Status& st) -> Problem {
    EXPECT_FALSE(st);
    if (st) return {};
    const Problem* p = st.error().As<Problem>();
    EXPECT_NE(p, nullptr) << st.error().Message();
    return p ? *p : Problem{};
  };

  EXPECT_EQ(problem(store("saves/off.ckpt", valid, {.SourceSHA256 = kSHA}, kOff)).Code, "execution-disabled");
  Problem broken = problem(store("saves/b.ckpt", Env("extra-byte"), {.SourceSHA256 = kSHA}));
  EXPECT_EQ(broken.Code, "parse");
  EXPECT_EQ(broken.Detail, "checkpoint envelope malformed: lengths");
  EXPECT_EQ(broken.SourceRevision, kSHA);
  Problem stale = problem(store("saves/s.ckpt", valid, {.ProfileID = "other"}));
  EXPECT_EQ(stale.Code, "stale-artifacts");
  EXPECT_EQ(stale.Detail, "checkpoint envelope mismatch: profile");
  Problem custom = problem(store("saves/c.ckpt", Env("custom-engine"), {.ArtifactsRevision = "opaque:x"}));
  EXPECT_EQ(custom.Code, "parse");
  EXPECT_EQ(custom.Detail, "parse: profile has no artifacts revision");
  EXPECT_EQ(problem(store("./", valid)).Detail, "checkpoint destination required");
  EXPECT_TRUE(store("../out.ckpt", valid).error().Is(files::ErrPathEscapes));
  EXPECT_TRUE(store(".zevarizov/x.ckpt", valid).error().Is(files::ErrReservedPath));
  for (const char* never : {"off.ckpt", "b.ckpt", "s.ckpt", "c.ckpt"}) {
    EXPECT_FALSE(std::filesystem::exists(vol_ / (std::string("saves/") + never))) << never;
  }
  EXPECT_FALSE(std::filesystem::exists(vol_.Path() + "/../out.ckpt"));

  // The stored bytes are the envelope received, in a new file of mode 0644.
  const ::mode_t old_mask = ::umask(022);
  zar::Status st = store("saves\\one.ckpt", valid, {.SourceSHA256 = kWriterSHA, .ArtifactsRevision = "opaque:opaque-wasm"});
  ::umask(old_mask);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(zar::testing::ReadFile(vol_ / "saves/one.ckpt"), valid);
  struct stat info {};
  ASSERT_EQ(::stat((vol_ / "saves/one.ckpt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // An existing name is refused and keeps its bytes.
  vol_.Write("saves/kept.ckpt", "mine");
  zar::Status again = store("./saves//kept.ckpt", valid);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(files::ErrDestinationExists));
  EXPECT_EQ(again.error().Message(), "destination already exists: saves/kept.ckpt");
  EXPECT_EQ(zar::testing::ReadFile(vol_ / "saves/kept.ckpt"), "mine");
  // A link in that place is not followed either.
  std::filesystem::create_symlink(gen_ / "elsewhere", vol_ / "saves/link.ckpt");
  EXPECT_TRUE(store("saves/link.ckpt", valid).error().Is(files::ErrDestinationExists));
  EXPECT_FALSE(std::filesystem::exists(gen_ / "elsewhere"));
}

TEST_F(Checkpoints, OfTwoStoresToOneNameExactlyOneWins) {
  std::filesystem::create_directories(vol_ / "saves");
  const std::string& valid = Env("valid");
  for (int round = 0; round < 20; ++round) {
    const std::string rel = "saves/race-" + std::to_string(round) + ".ckpt";
    std::atomic<int> ok{0}, exists{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i) {
      ts.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        CheckpointStoreRequest req;
        req.Envelope = valid;
        zar::Status st = StoreCheckpointProject(Bg(), vol_.Path(), rel, {}, req);
        if (st) ++ok;
        else if (st.error().Is(files::ErrDestinationExists)) ++exists;
      });
    }
    go = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 1) << rel;
    EXPECT_EQ(exists.load(), 1) << rel;
    EXPECT_EQ(zar::testing::ReadFile(vol_ / rel), valid);
  }
}

TEST_F(Checkpoints, AFailedWriteLeavesNoFile) {
  std::filesystem::create_directories(vol_ / "saves");
  // A file size limit below the envelope makes the write itself fail (EFBIG, once the
  // signal that would end the process is ignored).
  std::string big = Env("valid");
  ASSERT_GT(big.size(), 100u);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = old;
  low.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  CheckpointStoreRequest req;
  req.Envelope = big;
  zar::Status st = StoreCheckpointProject(Bg(), vol_.Path(), "saves/cut.ckpt", {}, req);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("file too large"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(std::filesystem::exists(vol_ / "saves/cut.ckpt"));
}

TEST(Posters, PreparationAlwaysSendsTheCallerToBrowserCapture) {
  zar::testing::TempDir dir;
  const std::string fixture = "ZAR-TEST-PREVIEW\n0";
  const std::string rev = base::Sha256Hex(fixture);
  dir.Write("g.tprev", fixture);
  dir.Write("p.post", "POSTER");
  dir.Write("plain.txt", "text");
  auto prepare = [&](std::string rel, std::string profile = "test-launch", std::string revision = "",
                     PreviewSwitches sw = {}) {
    return PreparePoster(Bg(), dir.Path(), sw, "salt", {std::move(rel), std::move(revision), std::move(profile)});
  };
  // Switched off, the file is not even looked for.
  auto off = prepare("missing.tprev", "test-launch", rev, kOff);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "execution-disabled: execution disabled");
  EXPECT_EQ(off.error().As<Problem>()->SourceRevision, rev);
  EXPECT_EQ(prepare("g.tprev", " ").error().Message(), "parse: profile id required");
  EXPECT_TRUE(prepare("missing.tprev").error().Is(files::ErrNotFound));
  EXPECT_EQ(prepare("g.tprev", "test-launch", kSHA).error().Message(), "stale-source: source sha256 mismatch");
  EXPECT_EQ(prepare("plain.txt").error().Message(), "parse: unsupported executable format");

  auto none = prepare("g.tprev", "test-launch", rev);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "parse: poster not available");
  EXPECT_EQ(none.error().As<Problem>()->Title, "Parse failed");
  EXPECT_EQ(none.error().As<Problem>()->SourceRevision, rev);

  ProviderDef p;
  p.ID = "poster-test";
  p.Version = "1";
  p.Extensions = {".post"};
  p.Inspect = [](const InspectRequest&) -> Result<Manifest> {
    Manifest m;
    m.Poster.Available = true;
    return m;
  };
  ScopedProviderForTest scoped(std::move(p));
  EXPECT_EQ(prepare("p.post", "any").error().Message(), "parse: no server poster renderer; use browser capture");
}

}  // namespace
}  // namespace zar::executable::checkpoint_tests
