// project.files.write as a real guest makes it through the built `zar plugin-worker`,
// with the chunks base64-encoded in the guest and the commit written by the engine's
// binary transactions in a real temporary project: the transfer phases, the limits, the
// grant and path refusals, and what a refused or abandoned transfer leaves behind.
#include "plugins/hostapi/file_write.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "app/engine.h"
#include "base/hash.h"
#include "base/json.h"
#include "plugins/host/host.h"
#include "../support/context.h"
#include "../support/tempdir.h"
#include "engine_file_writer.h"
#include "guest_run.h"
#include "runtime_fixture.h"

namespace zar::plugins::hostapi {
namespace file_write_test {
namespace {

using guestrun::Output;
using guestrun::Problem;
using guestrun::Text;
using runtimetest::Guest;
using runtimetest::Release;
using runtimetest::RuntimeProject;

constexpr std::string_view kPlugin = "acme.writer";

std::string call(std::string_view operation, std::string_view input) {
  return guestrun::Request("project.files.write", operation, input);
}

// n bytes, the i-th (c + i) mod 256: what the guest's "@B64:n:c@" encodes.
std::string pattern(size_t n, int c) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((c + i) & 0xff);
  return out;
}

std::string manifestRequest(std::string_view extensions) {
  return "\n[[requests]]\ncapability = \"project.files.write\"\nscope = { extensions = " + std::string(extensions) +
         " }\n";
}

// A project with an engine, a host whose release of acme.writer is granted
// project.files.write with grant_scope, and the host's temporary folder redirected to a
// folder of the test so that what transfers leave there can be seen.
class FileWrites : public ::testing::Test {
 protected:
  void open(std::string manifest_extra, AnyMap grant_scope, bool with_writer = true) {
    release_ = project_->Add(std::string(kPlugin), Guest("netscript"),
                            [&](testing::PluginPackage& pkg) { pkg.Manifest += manifest_extra; });
    project_->Entry(kPlugin).Grants->Grants.push_back(RegistryGrant{"project.files.write", std::move(grant_scope)});
    project_->Save();
    auto e = app::Engine::Open(project_->dir.Path());
    ASSERT_TRUE(e) << e.error().Message();
    engine_ = *e;
    auto h = Host::Load(project_->dir.Path());
    ASSERT_TRUE(h) << h.error().Message();
    host_ = *h;
    writer_ = std::make_shared<enginewriter::EngineFileWriter>(engine_);
    if (with_writer) host_->SetFileWriteBackend(writer_);
    if (!tmp_set_) {
      const char* old = std::getenv("TMPDIR");
      old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
      tmp_set_ = true;
    }
    ::setenv("TMPDIR", tmp_.Path().c_str(), 1);
  }
  void TearDown() override { closeAll(); }
  void closeAll() {
    if (tmp_set_) {
      if (old_tmpdir_) {
        ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
      tmp_set_ = false;
    }
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
    engine_.reset();
  }

  std::vector<json::Value> run(const std::vector<std::string>& calls) {
    return guestrun::Run(*host_, kPlugin, release_.Digest, calls);
  }
  // The transfer files left in the temporary folder.
  int leftovers() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.Path())) {
      if (e.path().filename().string().starts_with(kFileWriteTempPrefix)) ++n;
    }
    return n;
  }
  bool exists(std::string_view rel) const { return std::filesystem::exists(project_->dir.Path(rel)); }

  std::unique_ptr<RuntimeProject> project_ = std::make_unique<RuntimeProject>();
  Release release_;
  testing::TempDir tmp_{"zar-write-tmp-"};
  std::optional<std::string> old_tmpdir_;
  bool tmp_set_ = false;
  std::shared_ptr<app::Engine> engine_;
  std::shared_ptr<Host> host_;
  std::shared_ptr<enginewriter::EngineFileWriter> writer_;
};

AnyMap jsonExtensions() {
  AnyMap scope;
  scope["extensions"] = json::Value::MakeArray({json::Value(".json")});
  return scope;
}

TEST_F(FileWrites, ChunksCommitIntoANewFileAndAVersionedReplacement) {
  open("", jsonExtensions());
  auto a = run({
      call("begin", R"({"path":"@home/out.json","mode":"create"})"),
      call("write", R"({"transfer_id":"@TID@","bytes":"@B64:100000:7@"})"),
      call("write", R"({"transfer_id":"@TID@","bytes":"@B64:5:1@"})"),
      call("commit", R"({"transfer_id":"@TID@"})"),
      call("version", R"({"path":"@home/out.json"})"),
      // Replacing needs the version, creating must not have one, and create never overwrites.
      call("begin", R"({"path":"@home/out.json","mode":"replace"})"),
      call("begin", R"({"path":"@home/out.json","mode":"create","version":"sha256:00"})"),
      call("begin", R"({"path":"@home/out.json","mode":"append"})"),
      call("begin", R"({"path":"@home/out.json","mode":"create"})"),
      call("write", R"({"transfer_id":"@TID@","bytes":"@B64:3:9@"})"),
      call("commit", R"({"transfer_id":"@TID@"})"),
      call("abort", R"({"transfer_id":"@TID@"})"),
  });
  const std::string content = pattern(100000, 7) + pattern(5, 1);
  const std::string version = "sha256:" + base::Sha256Hex(content);

  json::Value begun = Output(a[0]);
  EXPECT_EQ(Text(begun, "phase"), "receiving");
  EXPECT_EQ(Text(begun, "transfer_id").size(), 26u);
  EXPECT_EQ(json::Encode(*begun.Get("max_bytes")).value(), "268435456");
  EXPECT_EQ(json::Encode(Output(a[2])).value(), R"({"phase":"receiving","received":100005,"total":0})");
  json::Value committed = Output(a[3]);
  EXPECT_EQ(Text(committed, "phase"), "committed");
  ASSERT_NE(committed.Get("file"), nullptr) << json::Encode(a[3]).value();
  EXPECT_EQ(json::Encode(*committed.Get("file")).value(),
            R"({"path":"@home/out.json","size":100005,"version":")" + version + R"("})");
  EXPECT_EQ(testing::ReadFile(project_->dir.Path("out.json")), content);
  EXPECT_EQ(json::Encode(Output(a[4])).value(), R"({"path":"@home/out.json","version":")" + version + R"("})");

  EXPECT_EQ(Problem(a[5]), "plugin.invalid_input|Version required|get the current version before replacement");
  EXPECT_EQ(Problem(a[6]), "plugin.invalid_input|Invalid version|create must not include a version");
  EXPECT_EQ(Problem(a[7]), "plugin.invalid_input|Invalid write mode|mode must be create or replace");
  // The engine refuses the commit; the transfer stays open and can be aborted.
  EXPECT_EQ(Problem(a[10]), "plugin.conflict|Conflict|destination already exists");
  EXPECT_EQ(json::Encode(Output(a[11])).value(), R"({"aborted":true})");
  EXPECT_EQ(testing::ReadFile(project_->dir.Path("out.json")), content);

  // A replacement against the version read, then against the same, now stale, version.
  auto b = run({
      call("begin", R"({"path":"@home/out.json","mode":"replace","version":")" + version + R"(","total":4})"),
      call("write", R"({"transfer_id":"@TID@","bytes":"@B64:4:65@"})"),
      call("commit", R"({"transfer_id":"@TID@"})"),
      call("begin", R"({"path":"@home/out.json","mode":"replace","version":")" + version + R"("})"),
      call("commit", R"({"transfer_id":"@TID@"})"),
      call("version", R"({"path":"@home/missing.json"})"),
  });
  EXPECT_EQ(Text(*Output(b[2]).Get("file"), "version"), "sha256:" + base::Sha256Hex("ABCD"));
  EXPECT_EQ(testing::ReadFile(project_->dir.Path("out.json")), "ABCD");
  EXPECT_EQ(Problem(b[4]), "plugin.conflict|Conflict|file changed on disk since it was read");
  EXPECT_EQ(Problem(b[5]).substr(0, 17), "plugin.not_found|");
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(FileWrites, AnnouncedTotalsAndChunkLimits) {
  open("", jsonExtensions());
  auto a = run({
      call("begin", R"({"path":"@home/t.json","mode":"create","total":10})"),
      call("write", R"({"transfer_id":"@TID@","bytes":"@B64:6:0@"})"),
      call("write", R"({"transfer_id":"@TID@","bytes":"@B64:6:6@"})"),
      call("commit", R"({"transfer_id":"@TID@"})"),
      call("write", R"({"transfer_id":"@TID@"})"),
      call("write", R"({"transfer_id":"@TID@","bytes":7})"),
      call("write", R"({"transfer_id":"@TID@","bytes":"@B64:262147:0@"})"),
      call("write", R"({"transfer_id":"@TID@","bytes":"@B64:262145:0@"})"),
      call("write", R"({"transfer_id":"@TID@","bytes":"not base64!"})"),
      call("write", R"({"transfer_id":"@TID@","bytes":""})"),
      call("write", R"({"transfer_id":"@TID@","bytes":"@B64:4:6@"})"),
      call("commit", R"({"transfer_id":"@TID@"})"),
      call("begin", R"({"path":"@home/big.json","mode":"create","total":268435457})"),
      call("begin", R"({"path":"@home/big.json","mode":"create","total":-1})"),
      // The largest chunk: 349,528 characters that decode to exactly 262,144 bytes.
      call("begin", R"({"path":"@home/big.json","mode":"create"})"),
      call("write", R"({"transfer_id":"@TID@","bytes":"@B64:262144:3@"})"),
      call("commit", R"({"transfer_id":"@TID@"})"),
  });
  EXPECT_EQ(Problem(a[1]), "ok");
  EXPECT_EQ(Problem(a[2]), "plugin.limit_exceeded|File too large|the transfer exceeds its declared or configured limit");
  EXPECT_EQ(Problem(a[3]), "plugin.invalid_input|Transfer incomplete|received bytes do not match total");
  EXPECT_EQ(Problem(a[4]), "plugin.limit_exceeded|Chunk too large|write chunks must be at most 256 KiB");
  EXPECT_EQ(Problem(a[5]), "plugin.limit_exceeded|Chunk too large|write chunks must be at most 256 KiB");
  EXPECT_EQ(Problem(a[6]), "plugin.limit_exceeded|Chunk too large|write chunks must be at most 256 KiB");
  // 262,145 bytes still fit in 349,528 characters, but not in a chunk.
  EXPECT_EQ(Problem(a[7]), "plugin.invalid_input|Invalid bytes|bytes must be base64 with at most 256 KiB decoded");
  EXPECT_EQ(Problem(a[8]), "plugin.invalid_input|Invalid bytes|bytes must be base64 with at most 256 KiB decoded");
  EXPECT_EQ(json::Encode(Output(a[9])).value(), R"({"phase":"receiving","received":6,"total":10})");
  EXPECT_EQ(json::Encode(Output(a[10])).value(), R"({"phase":"receiving","received":10,"total":10})");
  EXPECT_EQ(testing::ReadFile(project_->dir.Path("t.json")), pattern(6, 0) + pattern(4, 6));
  EXPECT_EQ(Problem(a[12]), "plugin.limit_exceeded|File too large|file exceeds the configured binary transaction limit");
  EXPECT_EQ(Problem(a[13]), "plugin.limit_exceeded|File too large|file exceeds the configured binary transaction limit");
  EXPECT_EQ(Problem(a[15]), "ok");
  EXPECT_EQ(Text(*Output(a[16]).Get("file"), "version"), "sha256:" + base::Sha256Hex(pattern(262144, 3)));

  // The engine's own limit refuses what the backend reports as its largest file.
  writer_->limit_override = 8;
  auto b = run({
      call("begin", R"({"path":"@home/small.json","mode":"create"})"),
      call("write", R"({"transfer_id":"@TID@","bytes":"@B64:9:0@"})"),
      call("write", R"({"transfer_id":"@TID@","bytes":"@B64:8:0@"})"),
      call("commit", R"({"transfer_id":"@TID@"})"),
  });
  EXPECT_EQ(json::Encode(*Output(b[0]).Get("max_bytes")).value(), "8");
  EXPECT_EQ(Problem(b[1]), "plugin.limit_exceeded|File too large|the transfer exceeds its declared or configured limit");
  EXPECT_EQ(Problem(b[3]), "ok");
  writer_->limit_override = 0;
  auto c = run({call("begin", R"({"path":"@home/none.json","mode":"create"})")});
  EXPECT_EQ(Problem(c[0]), "plugin.limit_exceeded|File too large|file exceeds the configured binary transaction limit");
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(FileWrites, OneTransferPerInvocationThatEndsWithIt) {
  open("", jsonExtensions());
  auto a = run({
      call("begin", R"({"path":"@home/a.json","mode":"create"})"),
      call("begin", R"({"path":"@home/b.json","mode":"create"})"),
      call("write", R"({"transfer_id":"00000000000000000000000000","bytes":""})"),
      call("abort", R"({"transfer_id":"@TID@"})"),
      call("commit", R"({"transfer_id":"@TID@"})"),
      call("begin", R"({"path":"@home/b.json","mode":"create"})"),
      call("write", R"({"transfer_id":"@TID@","bytes":"@B64:10:0@"})"),
  });
  EXPECT_EQ(Problem(a[1]), "plugin.conflict|Transfer active|complete or abort the active transfer first");
  EXPECT_EQ(Problem(a[2]), "plugin.invalid_input|Transfer not found|start a transfer in this invocation");
  EXPECT_EQ(Problem(a[3]), "ok");
  EXPECT_EQ(Problem(a[4]), "plugin.invalid_input|Transfer not found|start a transfer in this invocation");
  EXPECT_EQ(Problem(a[5]), "ok");
  // The invocation ended with its transfer open: nothing reached the project, and its
  // temporary file is gone.
  EXPECT_EQ(leftovers(), 0);
  EXPECT_FALSE(exists("a.json"));
  EXPECT_FALSE(exists("b.json"));

  // Its id means nothing to the next invocation.
  std::string id = Text(Output(a[5]), "transfer_id");
  auto b = run({call("commit", R"({"transfer_id":")" + id + R"("})")});
  EXPECT_EQ(Problem(b[0]), "plugin.invalid_input|Transfer not found|start a transfer in this invocation");
  EXPECT_FALSE(exists("b.json"));

  // Outside an invocation there is no transfer to keep.
  json::Value req = json::Parse(call("begin", R"({"path":"@home/c.json","mode":"create"})")).value();
  auto answer = dispatchProjectFilesWriteHostCall(host_->Services(), base::Context::Background(), "project.files.write",
                                                  *json::Parse(R"({"extensions":[".json"]})"), "begin", req);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->Body.find("file writes require an active Plugin invocation"), std::string::npos) << answer->Body;
}

TEST_F(FileWrites, TargetPathsAndOperations) {
  open("", jsonExtensions());
  auto a = run({
      call("begin", R"({"path":"a.json","mode":"create"})"),
      call("begin", R"({"path":"@home/dir/","mode":"create"})"),
      call("begin", R"({"path":" @home/x.json","mode":"create"})"),
      call("begin", R"({"path":"@home/../x.json","mode":"create"})"),
      call("begin", R"({"path":"@Home/x.json","mode":"create"})"),
      call("begin", R"({"path":"@home/x.txt","mode":"create"})"),
      call("version", R"({"path":"@home/x.TXT"})"),
      call("begin", R"({"path":"@home/.zevarizov/x.json","mode":"create"})"),
      call("commit", R"({"transfer_id":"@TID@"})"),
      call("rename", R"({})"),
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Problem(a[i]), "plugin.invalid_input|Invalid file path|path must be a project file path") << i;
  }
  EXPECT_EQ(Problem(a[5]), "plugin.invalid_input|Invalid file path|file extension is outside granted scope");
  EXPECT_EQ(Problem(a[6]), "plugin.invalid_input|Invalid file path|file extension is outside granted scope");
  // The engine's own path rules refuse at the commit.
  EXPECT_EQ(Problem(a[8]), "plugin.invalid_input|Invalid input|path is reserved by zar");
  EXPECT_EQ(Problem(a[9]), "plugin.unsupported|Unsupported file operation|rename");
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(FileWrites, TheGrantOrTheManifestSaysWhichFiles) {
  // The registry contract admits no empty extension list, but the host's copy is what a
  // host call reads, and its refusal must not fall back to the manifest.
  auto empty_grant = [](json::Value list) {
    return [list](Host& host) {
      base::MutexLock lock(host.Mutex());
      RegistryFile copy = host.RegistryLocked();
      for (auto& p : copy.Plugins) {
        for (auto& g : p.Grants->Grants) {
          if (g.Capability == "project.files.write") g.Scope["extensions"] = list;
        }
      }
      host.AdoptRegistryLocked(std::move(copy));
    };
  };
  struct Case {
    std::string name;
    std::string manifest;
    std::function<AnyMap()> scope;
    std::string problem;  // of a begin of @home/n.json; "ok" accepted
    std::function<void(Host&)> patch = {};
  } cases[] = {
      {"grant extensions win over the manifest's", manifestRequest(R"([".txt"])"), jsonExtensions, "ok"},
      {"an empty grant list refuses every write", manifestRequest(R"([".json"])"), jsonExtensions,
       "plugin.capability_denied|Capability not granted|file extension grant is empty",
       empty_grant(json::Value::MakeArray())},
      {"a grant of blank texts is empty too", manifestRequest(R"([".json"])"), jsonExtensions,
       "plugin.capability_denied|Capability not granted|file extension grant is empty",
       empty_grant(json::Value::MakeArray({json::Value(""), json::Value(3)}))},
      {"without grant extensions the manifest's apply", manifestRequest(R"([".JSON", ".md"])"), [] { return AnyMap(); },
       "ok"},
      {"the manifest's may leave the file out", manifestRequest(R"([".md"])"), [] { return AnyMap(); },
       "plugin.invalid_input|Invalid file path|file extension is outside granted scope"},
      {"a manifest without the request", "", [] { return AnyMap(); },
       "plugin.capability_denied|Capability not granted|project.files.write is not requested in manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    closeAll();
    project_ = std::make_unique<RuntimeProject>();
    open(c.manifest, c.scope());
    if (c.patch) c.patch(*host_);
    auto a = run({call("begin", R"({"path":"@home/n.json","mode":"create"})")});
    EXPECT_EQ(Problem(a[0]), c.problem);
  }

  // Disabled, or granted for another release: refused before any file rule.
  project_->Entry(kPlugin).Enabled = false;
  project_->Save();
  auto host = Host::Load(project_->dir.Path());
  ASSERT_TRUE(host);
  (*host)->SetFileWriteBackend(writer_);
  auto a = guestrun::Run(**host, kPlugin, release_.Digest, {call("begin", R"({"path":"@home/n.json","mode":"create"})")});
  EXPECT_EQ(Problem(a[0]), "plugin.capability_denied|Capability not granted|the Plugin release is not active and approved");
  project_->Entry(kPlugin).Enabled = true;
  project_->Entry(kPlugin).Grants->ContentDigest = "sha256:" + std::string(64, 'e');
  project_->Save();
  host = Host::Load(project_->dir.Path());
  ASSERT_TRUE(host);
  a = guestrun::Run(**host, kPlugin, release_.Digest, {call("begin", R"({"path":"@home/n.json","mode":"create"})")});
  EXPECT_EQ(Problem(a[0]), "plugin.capability_denied|Capability not granted|project.files.write is not granted to this digest");
}

TEST_F(FileWrites, WithoutTheEngineWriterNothingIsWritten) {
  open("", jsonExtensions(), false);
  auto a = run({call("begin", R"({"path":"@home/n.json","mode":"create"})")});
  EXPECT_EQ(Problem(a[0]), "plugin.unsupported|File writes unavailable|the Engine writer is not connected");
}

TEST(PluginBinaryError, EngineTextsGiveTheirCodes) {
  struct Case {
    std::string text, code;
  } cases[] = {
      {"destination already exists", "plugin.conflict"},
      {"file changed on disk since it was read", "plugin.conflict"},
      {"file not found", "plugin.not_found"},
      {"binary transaction exceeds its size limit", "plugin.limit_exceeded"},
      {"invalid binary transaction size limit", "plugin.limit_exceeded"},
      {"too many binary transactions are active", "plugin.limit_exceeded"},
      {"path escapes project root", "plugin.invalid_input"},
      {"invalid zar path", "plugin.invalid_input"},
      {"path is reserved by zar", "plugin.invalid_input"},
      {"binary replacement requires an expected version", "plugin.invalid_input"},
      {"disk on fire", "plugin.internal"},
  };
  for (const auto& c : cases) {
    Error mapped = pluginBinaryError(Error(c.text));
    const auto* issue = mapped.As<plugincontract::PackageIssue>();
    ASSERT_NE(issue, nullptr) << c.text;
    EXPECT_EQ(issue->Code, c.code) << c.text;
    EXPECT_EQ(issue->Detail, c.text);
  }
  // An issue passes as it is.
  Error coded = plugincontract::IssueError("plugin.not_found", "plugins not loaded");
  EXPECT_EQ(pluginBinaryError(coded).Message(), "plugin.not_found: plugins not loaded");
}

}  // namespace
}  // namespace file_write_test
}  // namespace zar::plugins::hostapi
