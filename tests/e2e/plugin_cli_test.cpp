// The plugin command through the built zar: a package built by its source folder's
// build.sh (wat2wasm and a small archive writer) taken through stage, install, approve,
// grant and enable, its action run in a real `zar plugin-worker` child, a development
// install, quarantine, static-player inspection, and plugin jobs run by the runner of
// the command that got the project's runner lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../support/plugin_package.h"
#include "../support/tempdir.h"
#include "base/filelock.h"
#include "base/json.h"
#include "platform/process.h"
#include "plugins/host/registry.h"
#include "ports.h"

namespace zar::e2e {
namespace {

const std::string kZar = std::string(ZAR_BINARY_DIR) + "/bin/zar";
constexpr std::string_view kID = "demo.cli";

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs zar in dir with only PATH (and the extra variables given) in its environment.
Ran RunZar(const zar::testing::TempDir& tmp, const std::string& dir, std::vector<std::string> args,
           const std::vector<std::string>& extra_env = {}) {
  args.insert(args.begin(), kZar);
  const std::string out_path = tmp.Path("zar-out.txt");
  const std::string err_path = tmp.Path("zar-err.txt");
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  platform::SpawnOptions opts{args,
                              env,
                              dir,
                              platform::Stdio::Null(),
                              platform::Stdio::File(out_path),
                              platform::Stdio::File(err_path)};
  Ran r;
  auto child = platform::Spawn(std::move(opts));
  EXPECT_TRUE(child) << child.error().Message();
  if (!child) return r;
  auto st = child->Wait();
  r.code = st && st->exited ? st->code : -1;
  r.out = zar::testing::ReadFile(out_path);
  r.err = zar::testing::ReadFile(err_path);
  return r;
}

// Answers every call with a result whose output is the call envelope it was given, so
// a test sees exactly what the host sent.
constexpr std::string_view kGuestWAT = R"((module
  (import "zar_plugin_v1" "output_set" (func $output_set (param i32 i32) (result i32)))
  (memory (export "memory") 4)
  (data (i32.const 16) "{\"schema\":\"zar.plugin.result/v1\",\"output\":")
  (global $next (mut i32) (i32.const 65536))
  (func (export "zar_abi_version") (result i32) (i32.const 0x10000))
  (func (export "zar_alloc") (param $n i32) (result i32) (local $p i32)
    (local.set $p (global.get $next))
    (global.set $next (i32.add (global.get $next) (i32.and (i32.add (local.get $n) (i32.const 7)) (i32.const -8))))
    (local.get $p))
  (func (export "zar_free") (param i32))
  (func $copy (param $dst i32) (param $src i32) (param $n i32)
    (block $done
      (loop $next_byte
        (br_if $done (i32.eqz (local.get $n)))
        (i32.store8 (local.get $dst) (i32.load8_u (local.get $src)))
        (local.set $dst (i32.add (local.get $dst) (i32.const 1)))
        (local.set $src (i32.add (local.get $src) (i32.const 1)))
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br $next_byte))))
  (func (export "zar_invoke") (param $op i32) (param $opn i32) (param $in i32) (param $inn i32) (result i32)
    (call $copy (i32.const 196608) (i32.const 16) (i32.const 42))
    (call $copy (i32.const 196650) (local.get $in) (local.get $inn))
    (i32.store8 (i32.add (i32.const 196650) (local.get $inn)) (i32.const 125))
    (drop (call $output_set (i32.const 196608) (i32.add (local.get $inn) (i32.const 43))))
    (global.set $next (i32.const 65536))
    (i32.const 0)))
)";

// The fixture manifest under this suite's id, with two requests and one action whose
// input and output are any object.
const std::string kManifest = [] {
  std::string m(zar::testing::kPackageManifest);
  m.replace(m.find("demo.package"), 12, kID);
  return m + R"(
[[requests]]
capability = "plugin.log"

[[requests]]
capability = "plugin.progress"

[[contributions.actions]]
id = "echo"
entrypoint = "echo"
input_schema = "schemas/in.json"
output_schema = "schemas/out.json"
)";
}();

// Builds the module, the inventory of every member and the package named after the
// folder, the way a plugin author's script would.
constexpr std::string_view kBuildScript = R"(#!/bin/sh
set -e
wat2wasm plugin.wat -o plugin.wasm
python3 - <<'EOF'
import hashlib, json, os, zipfile
members = ["zar-plugin.toml", "icon.svg", "LICENSE", "plugin.wasm", "schemas/in.json", "schemas/out.json"]
def entry(p):
    data = open(p, "rb").read()
    return {"path": p, "bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}
inventory = json.dumps({"schema": "zar.plugin.inventory/v1", "members": [entry(p) for p in members]})
with zipfile.ZipFile(os.path.basename(os.getcwd()) + ".vizediraz", "w", zipfile.ZIP_STORED) as z:
    z.write("zar-plugin.toml")
    z.writestr("META-INF/inventory.json", inventory)
    for p in members[1:]:
        z.write(p)
EOF
)";

class PluginCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kZar)) GTEST_SKIP() << "build the zar target first: " << kZar;
    dir_.Write("proj/.zevarizov/config.toml", "");
    project_ = dir_.Path("proj");
  }

  // A plugin source folder below the temporary folder, with its build script.
  std::string Source(const std::string& name, const std::string& manifest = kManifest) {
    dir_.Write(name + "/plugin.wat", std::string(kGuestWAT));
    dir_.Write(name + "/zar-plugin.toml", manifest);
    dir_.Write(name + "/icon.svg", std::string(zar::testing::kPackageIcon));
    dir_.Write(name + "/LICENSE", "MIT License\n");
    dir_.Write(name + "/schemas/in.json", R"({"type":"object"})");
    dir_.Write(name + "/schemas/out.json", R"({"type":"object"})");
    dir_.Write(name + "/build.sh", std::string(kBuildScript));
    EXPECT_EQ(::chmod(dir_.Path(name + "/build.sh").c_str(), 0755), 0);
    return dir_.Path(name);
  }

  // The source folder built by its own script: the package path.
  std::string Package(const std::string& name, const std::string& manifest = kManifest) {
    const std::string src = Source(name, manifest);
    platform::SpawnOptions opts{{src + "/build.sh"}, {"PATH=/usr/bin:/bin"}, src, platform::Stdio::Null(),
                                platform::Stdio::Null(), platform::Stdio::File(dir_.Path("build-err.txt"))};
    auto child = platform::Spawn(std::move(opts));
    EXPECT_TRUE(child) << child.error().Message();
    if (child) {
      auto st = child->Wait();
      EXPECT_TRUE(st && st->Success()) << zar::testing::ReadFile(dir_.Path("build-err.txt"));
    }
    return src + "/" + name + ".vizediraz";
  }

  Ran Zar(std::vector<std::string> args) { return RunZar(dir_, project_, std::move(args)); }

  // A member of the plugin's status as JSON.
  std::string StatusOf(std::string_view member) {
    Ran r = Zar({"plugin", "--json", "status", std::string(kID)});
    auto doc = json::Parse(r.out);
    const json::Value* v = doc ? doc->Get(member) : nullptr;
    if (!v) return "<none>";
    return v->IsString() ? v->AsString() : json::Encode(*v).value_or("");
  }

  // The capabilities of the plugin's recorded grants, in order.
  std::vector<std::string> GrantOrder() {
    std::vector<std::string> out;
    auto reg = plugins::loadRegistry(project_);
    EXPECT_TRUE(reg) << reg.error().Message();
    if (!reg) return out;
    for (const auto& p : reg->Plugins) {
      if (p.ID != kID || !p.Grants) continue;
      for (const auto& g : p.Grants->Grants) out.push_back(g.Capability);
    }
    return out;
  }

  zar::testing::TempDir dir_;
  std::string project_;
};

TEST_F(PluginCLI, LifecycleToEnabledThenRunAndRemove) {
  // A refused stage or install leaves nothing installed: the project holds only the
  // program's included set.
  const std::string included = Zar({"plugin", "list"}).out;
  EXPECT_EQ(included.find("demo.cli"), std::string::npos) << included;
  dir_.Write("bad.vizediraz", "not a zip");
  Ran bad = Zar({"plugin", "install", dir_.Path("bad.vizediraz")});
  EXPECT_EQ(bad.code, 1) << bad.err;
  EXPECT_EQ(bad.out.find("\"schema\": \"zar.plugin.problem/v1\""), 4u) << bad.out;
  EXPECT_EQ(Zar({"plugin", "list"}).out, included);

  const std::string pkg = Package("src");
  Ran staged = Zar({"plugin", "stage", pkg});
  ASSERT_EQ(staged.code, 0) << staged.err;
  ASSERT_EQ(staged.out.rfind("token stg-", 0), 0u) << staged.out;
  const std::string token = staged.out.substr(6, staged.out.find('\n') - 6);
  EXPECT_NE(staged.out.find("\ndemo.cli  1.0.0  verified\n"), std::string::npos) << staged.out;
  EXPECT_NE(staged.out.find("\ntrust unsigned\nlicence MIT\ncontribution action  echo\n"), std::string::npos)
      << staged.out;
  Ran inspected = Zar({"plugin", "inspect", token});
  EXPECT_EQ(inspected.code, 0) << inspected.err;
  EXPECT_EQ(inspected.out, staged.out.substr(staged.out.find('\n') + 1));

  Ran installed = Zar({"plugin", "install", pkg});
  ASSERT_EQ(installed.code, 0) << installed.err;
  const std::string digest = StatusOf("content_digest");
  EXPECT_EQ(installed.out, "demo.cli  v1  1.0.0  installed-disabled  " + digest + "\n");
  Ran approved = Zar({"plugin", "approve", "demo.cli", "--digest", digest, "--note", "reviewed"});
  EXPECT_EQ(approved.code, 0) << approved.err;
  EXPECT_EQ(approved.out, "demo.cli  v1  1.0.0  approved  " + digest + "\n");

  // One grant call adds one capability and keeps the others of the release.
  ASSERT_EQ(Zar({"plugin", "grant", "demo.cli", "plugin.log", "--digest", digest}).code, 0);
  Ran granted = Zar({"plugin", "grant", "demo.cli", "plugin.progress", "--digest", digest, "--scope", " "});
  ASSERT_EQ(granted.code, 0) << granted.err;
  EXPECT_EQ(GrantOrder(), (std::vector<std::string>{"plugin.progress", "plugin.log"}));
  ASSERT_EQ(Zar({"plugin", "grant", "demo.cli", "plugin.log", "--digest", digest}).code, 0);
  EXPECT_EQ(GrantOrder(), (std::vector<std::string>{"plugin.log", "plugin.progress"}));

  Ran enabled = Zar({"plugin", "enable", "demo.cli", "--digest", digest});
  ASSERT_EQ(enabled.code, 0) << enabled.err;
  EXPECT_EQ(enabled.out, "demo.cli  v1  1.0.0  enabled  " + digest + "  enabled\n");
  Ran json_enabled = Zar({"plugin", "status", "demo.cli", "--json"});
  EXPECT_EQ(json_enabled.out, Zar({"plugin", "--json", "status", "demo.cli"}).out);
  Ran status = Zar({"plugin", "status", "demo.cli"});
  EXPECT_EQ(status.out.rfind("id: demo.cli\nkind: v1\nversion: 1.0.0\ndurable_state: enabled\nenabled: true\n"
                             "content_digest: " + digest + "\nrelease_trust: unsigned\nquarantined: false\n",
                             0),
            0u)
      << status.out;

  // Without input the action is sent "{}"; the guest answers with the envelope it got.
  Ran run = Zar({"plugin", "run", "demo.cli", "echo"});
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  EXPECT_EQ(run.out.rfind("{\"schema\":\"zar.plugin.result/v1\",\"output\":{", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("\"input\":{}"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.back(), '\n');
  // --json re-indents with sorted keys and keeps each number as written.
  Ran sorted = Zar({"plugin", "--json", "run", "demo.cli", "echo", R"({"z":9007199254740993,"a":1.5})"});
  ASSERT_EQ(sorted.code, 0) << sorted.err;
  EXPECT_NE(sorted.out.find("\n    \"input\": {\n      \"a\": 1.5,\n      \"z\": 9007199254740993\n    },\n"),
            std::string::npos)
      << sorted.out;
  EXPECT_LT(sorted.out.find("\"output\""), sorted.out.find("\"schema\""));

  // A player that is not declared: three lines.
  Ran player = Zar({"plugin", "static-player", "inspect", "demo.cli"});
  EXPECT_EQ(player.code, 0) << player.err;
  EXPECT_EQ(player.out, "plugin demo.cli static player\n  digest: " + digest + "\n  enabled: false\n");

  Ran kept = Zar({"plugin", "remove", "demo.cli"});
  EXPECT_EQ(kept.code, 2);
  EXPECT_EQ(kept.err, "zar: usage: zar plugin remove ID [--digest SHA256] --confirm [--json]\n");
  EXPECT_EQ(StatusOf("durable_state"), "enabled");
  // The digest defaults to the active release.
  Ran disabled = Zar({"plugin", "disable", "demo.cli"});
  EXPECT_EQ(disabled.code, 0) << disabled.err;
  EXPECT_EQ(StatusOf("enabled"), "false");
  Ran removed = Zar({"plugin", "remove", "demo.cli", "--confirm", "--json"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_NE(removed.out.find("\"id\": \"demo.cli\""), std::string::npos) << removed.out;
}

// A host fault reaches the client as "internal error" alone; --verbose shows its cause.
TEST_F(PluginCLI, VerboseShowsTheCauseOfAnInternalError) {
  ASSERT_EQ(Zar({"plugin", "dev", Source("src")}).code, 0);
  dir_.Write("garbage.sh", "#!/bin/sh\necho 'this is no worker frame'\n");
  ASSERT_EQ(::chmod(dir_.Path("garbage.sh").c_str(), 0755), 0);
  const std::vector<std::string> env{"ZAR_WORKER_EXE=" + dir_.Path("garbage.sh")};
  Ran plain = RunZar(dir_, project_, {"plugin", "run", "demo.cli", "echo"}, env);
  EXPECT_EQ(plain.code, 3) << plain.err;
  EXPECT_EQ(plain.err, "plugin.internal: Host internal error\n");
  EXPECT_NE(plain.out.find("\"detail\": \"internal error\""), std::string::npos) << plain.out;
  Ran verbose = RunZar(dir_, project_, {"plugin", "run", "--verbose", "demo.cli", "echo"}, env);
  EXPECT_EQ(verbose.code, 3) << verbose.err;
  ASSERT_EQ(verbose.err.rfind("plugin.internal: Host internal error\n", 0), 0u) << verbose.err;
  const std::string cause = verbose.err.substr(verbose.err.find('\n') + 1);
  EXPECT_FALSE(cause.empty());
  EXPECT_NE(cause, "internal error\n");
  EXPECT_EQ(verbose.out, plain.out);
}

// A failed install or update removes the stage it made: a run of failures never fills
// the project's 24 stages.
TEST_F(PluginCLI, FailedInstallsAndUpdatesLeaveNoStage) {
  const std::string pkg = Package("one");
  ASSERT_EQ(Zar({"plugin", "install", pkg}).code, 0);
  for (int i = 0; i < 30; ++i) {
    // Already installed; the same version again without acknowledging the repack.
    Ran again = i % 2 ? Zar({"plugin", "update", std::string(kID), pkg}) : Zar({"plugin", "install", pkg});
    ASSERT_EQ(again.code, 1) << i << again.err << again.out;
  }
  std::error_code ec;
  const std::string staging = project_ + "/.zevarizov/plugins/staging";
  EXPECT_TRUE(!std::filesystem::exists(staging, ec) || std::filesystem::is_empty(staging, ec));
  // Stages the caller keeps fill the project; the refusal tells how to drop one, and
  // dropping one makes room.
  std::string token;
  for (int i = 0; i < 24; ++i) {
    Ran staged = Zar({"plugin", "stage", pkg});
    ASSERT_EQ(staged.code, 0) << i << staged.err << staged.out;
    token = staged.out.substr(6, staged.out.find('\n') - 6);
  }
  Ran full = Zar({"plugin", "stage", pkg});
  EXPECT_EQ(full.code, 1) << full.err << full.out;
  EXPECT_NE(full.out.find("at most 24 staged packages per project"), std::string::npos) << full.out;
  EXPECT_NE(full.err.find("zar plugin drop-stage TOKEN"), std::string::npos) << full.err;
  Ran dropped = Zar({"plugin", "drop-stage", token});
  EXPECT_EQ(dropped.code, 0) << dropped.err << dropped.out;
  Ran gone = Zar({"plugin", "drop-stage", token});
  EXPECT_EQ(gone.code, 1) << gone.err << gone.out;
  EXPECT_NE(gone.out.find("\"code\": \"plugin.stage_not_found\""), std::string::npos) << gone.out;
  EXPECT_EQ(Zar({"plugin", "stage", pkg}).code, 0);
}

// A plugin holds at most 32 releases: the update past them is refused with the remedy,
// and the remedy works; a development loop makes room by itself.
TEST_F(PluginCLI, TheReleaseLimitNamesItsRemedyAndNeverStopsADevelopmentLoop) {
  auto versioned = [](int i) {
    std::string m(kManifest);
    m.replace(m.find("1.0.0"), 5, "1.0." + std::to_string(i));
    return m;
  };
  ASSERT_EQ(Zar({"plugin", "install", Package("r0", versioned(0))}).code, 0);
  const std::string oldest = StatusOf("content_digest");
  for (int i = 1; i < 32; ++i) {
    Ran up = Zar({"plugin", "update", std::string(kID), Package("r" + std::to_string(i), versioned(i))});
    ASSERT_EQ(up.code, 0) << i << up.err << up.out;
  }
  const std::string pkg = Package("r32", versioned(32));
  Ran refused = Zar({"plugin", "update", std::string(kID), pkg});
  EXPECT_EQ(refused.code, 1) << refused.err << refused.out;
  EXPECT_NE(refused.out.find("\"code\": \"plugin.limit_exceeded\""), std::string::npos) << refused.out;
  const std::string remedy = "zar plugin remove demo.cli --digest " + oldest + " --confirm";
  EXPECT_NE(refused.out.find("32 releases"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find(remedy), std::string::npos) << refused.out;
  ASSERT_EQ(Zar({"plugin", "remove", "demo.cli", "--digest", oldest, "--confirm"}).code, 0);
  Ran updated = Zar({"plugin", "update", std::string(kID), pkg});
  EXPECT_EQ(updated.code, 0) << updated.err << updated.out;
  ASSERT_EQ(Zar({"plugin", "remove", "demo.cli", "--confirm"}).code, 0);

  Source("src");
  std::string previous;
  for (int i = 0; i < 34; ++i) {
    dir_.Write("src/LICENSE", "MIT License\n" + std::to_string(i) + "\n");
    Ran dev = RunZar(dir_, dir_.Path(), {"plugin", "dev", "src", "--project", project_});
    ASSERT_EQ(dev.code, 0) << i << dev.err << dev.out;
    const std::string digest = StatusOf("content_digest");
    EXPECT_NE(digest, previous);
    // The release before the active one stays for a rollback.
    if (!previous.empty()) {
      auto reg = plugins::loadRegistry(project_);
      ASSERT_TRUE(reg) << reg.error().Message();
      bool kept = false;
      for (const auto& p : reg->Plugins) {
        for (const auto& r : p.Releases) kept = kept || r.ContentDigest == previous;
      }
      EXPECT_TRUE(kept) << i;
    }
    previous = digest;
  }
}

TEST_F(PluginCLI, UpdateRollbackAndStateWords) {
  ASSERT_EQ(Zar({"plugin", "install", Package("one")}).code, 0);
  const std::string first = StatusOf("content_digest");
  ASSERT_EQ(Zar({"plugin", "approve", "demo.cli", "--digest", first}).code, 0);
  for (const char* cap : {"plugin.log", "plugin.progress"}) {
    ASSERT_EQ(Zar({"plugin", "grant", "demo.cli", cap, "--digest", first}).code, 0);
  }
  std::string manifest(kManifest);
  manifest.replace(manifest.find("1.0.0"), 5, "1.1.0");
  const std::string next_pkg = Package("two", manifest);
  Ran updated = Zar({"plugin", "update", "demo.cli", next_pkg});
  ASSERT_EQ(updated.code, 0) << updated.err << updated.out;
  const std::string second = StatusOf("content_digest");
  EXPECT_NE(second, first);
  EXPECT_EQ(updated.out.rfind("demo.cli  v1  1.1.0  ", 0), 0u) << updated.out;
  Ran back = Zar({"plugin", "rollback", "demo.cli", "--digest", first});
  ASSERT_EQ(back.code, 0) << back.err << back.out;
  EXPECT_EQ(StatusOf("content_digest"), first);

  Ran rebuilt = Zar({"plugin", "rebuild-inspector", "demo.cli", "nope"});
  EXPECT_EQ(rebuilt.code, 1) << rebuilt.err << rebuilt.out;
  EXPECT_NE(rebuilt.out.find("\"schema\": \"zar.plugin.problem/v1\""), std::string::npos) << rebuilt.out;
  Ran purged = Zar({"plugin", "purge-state", "demo.cli", "--confirm"});
  EXPECT_EQ(purged.code, 0) << purged.err << purged.out;
  EXPECT_EQ(purged.out.rfind("demo.cli  v1  1.0.0  ", 0), 0u) << purged.out;
}

TEST_F(PluginCLI, DevInstallsEnabledAndNeverClearsAQuarantine) {
  Source("src");
  // From a working directory that is no project, --project names the one to open.
  Ran dev = RunZar(dir_, dir_.Path(), {"plugin", "dev", "./src", "--project", project_});
  ASSERT_EQ(dev.code, 0) << dev.err;
  const std::string digest = StatusOf("content_digest");
  EXPECT_EQ(dev.out, "dev demo.cli  " + digest + "  enabled\n");
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("src/src.vizediraz")));
  EXPECT_EQ(StatusOf("enabled"), "true");

  Ran quarantined = Zar({"plugin", "quarantine", "demo.cli", "--digest", digest, "--reason", "suspicious"});
  ASSERT_EQ(quarantined.code, 0) << quarantined.err;
  EXPECT_NE(quarantined.out.find("  quarantined\n"), std::string::npos) << quarantined.out;
  Ran again = RunZar(dir_, dir_.Path(), {"plugin", "dev", "src", "--project", project_});
  EXPECT_EQ(again.code, 1) << again.err;
  EXPECT_EQ(again.err.rfind("plugin.quarantined: ", 0), 0u) << again.err;
  EXPECT_NE(again.out.find("\"code\": \"plugin.quarantined\""), std::string::npos) << again.out;
  EXPECT_EQ(StatusOf("quarantined"), "true");
}

TEST_F(PluginCLI, JobsRunWhereTheRunnerLockIsHeld) {
  Source("src");
  ASSERT_EQ(RunZar(dir_, dir_.Path(), {"plugin", "dev", "src", "--project", project_}).code, 0);
  const std::string sha = "sha256:" + std::string(64, 'a');
  // While another owner holds the runner lock, submit only queues the job.
  std::optional<base::FileLock> held;
  {
    auto lock = base::FileLock::Acquire(project_ + "/.zevarizov/plugins/jobs-runner.lock");
    ASSERT_TRUE(lock) << lock.error().Message();
    held.emplace(std::move(*lock));
  }
  Ran submitted = Zar({"plugin", "--json", "job", "submit", "--plugin", "demo.cli", "--kind", "noop", "--path",
                       "docs/a.bin", "--sha256", sha, "--units", "3"});
  ASSERT_EQ(submitted.code, 0) << submitted.err;
  auto job = json::Parse(submitted.out);
  ASSERT_TRUE(job && job->Get("id")) << submitted.out;
  const std::string id = job->Get("id")->AsString();
  EXPECT_EQ(job->Get("state")->AsString(), "queued");
  Ran listed = Zar({"plugin", "job", "list", "--plugin", "demo.cli"});
  EXPECT_EQ(listed.out, id + "  demo.cli  noop  queued  0/3\n");
  held.reset();

  // The watching command's own runner takes the lock and runs it: its events show.
  Ran watched = Zar({"plugin", "job", "watch", id, "--poll-ms", "0"});
  ASSERT_EQ(watched.code, 0) << watched.err;
  EXPECT_NE(watched.out.find("progress "), std::string::npos) << watched.out;
  // The terminal event follows the saved state, so the watch may end before it.
  EXPECT_TRUE(watched.out.ends_with("done completed\n")) << watched.out;

  // Another process sees the finished job without its events.
  Ran again = Zar({"plugin", "job", "watch", id});
  EXPECT_EQ(again.out, "done completed\n");
  Ran status = Zar({"plugin", "job", "status", id});
  EXPECT_EQ(status.out, "id: " + id + "\nplugin_id: demo.cli\nkind: noop\nstate: completed\nsource_path: docs/a.bin\n"
                        "progress: done 3/3\n");
  Ran cancel = Zar({"plugin", "job", "cancel", "nope"});
  EXPECT_EQ(cancel.code, 1);
  EXPECT_NE(cancel.out.find("\"schema\": \"zar.plugin.problem/v1\""), std::string::npos) << cancel.out;
}

TEST_F(PluginCLI, BesideServeTheServerRunsTheJobs) {
  Source("src");
  ASSERT_EQ(RunZar(dir_, dir_.Path(), {"plugin", "dev", "src", "--project", project_}).code, 0);
  const int port = FreePort();
  ASSERT_GT(port, 0);
  platform::SpawnOptions opts{{kZar, "serve", "--port", std::to_string(port)},
                              {"PATH=/usr/bin:/bin"},
                              project_,
                              platform::Stdio::Null(),
                              platform::Stdio::Null(),
                              platform::Stdio::File(dir_.Path("serve-err.txt"))};
  auto serve = platform::Spawn(std::move(opts));
  ASSERT_TRUE(serve) << serve.error().Message();
  // The served runner holds the project's runner lock once it runs.
  const std::string lock_path = project_ + "/.zevarizov/plugins/jobs-runner.lock";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool held_by_serve = false;
  while (!held_by_serve && std::chrono::steady_clock::now() < until) {
    auto done = serve->WaitFor(std::chrono::milliseconds(50));
    ASSERT_TRUE(done && !*done) << zar::testing::ReadFile(dir_.Path("serve-err.txt"));
    if (!std::filesystem::exists(lock_path)) continue;
    auto probe = base::FileLock::TryAcquire(lock_path);
    held_by_serve = probe && !probe->has_value();
  }
  ASSERT_TRUE(held_by_serve) << zar::testing::ReadFile(dir_.Path("serve-err.txt"));

  Ran submitted = Zar({"plugin", "--json", "job", "submit", "--plugin", "demo.cli", "--kind", "noop", "--path",
                       "docs/a.bin", "--sha256", "sha256:" + std::string(64, 'b'), "--units", "3"});
  ASSERT_EQ(submitted.code, 0) << submitted.err;
  auto job = json::Parse(submitted.out);
  ASSERT_TRUE(job && job->Get("id")) << submitted.out;
  const std::string id = job->Get("id")->AsString();
  // The events stay in the serving process: this watch sees only the end.
  Ran watched = Zar({"plugin", "job", "watch", id});
  EXPECT_EQ(watched.code, 0) << watched.err;
  EXPECT_EQ(watched.out, "done completed\n");
  Ran status = Zar({"plugin", "job", "status", id});
  EXPECT_NE(status.out.find("\nprogress: done 3/3\n"), std::string::npos) << status.out;
  ASSERT_TRUE(serve->Kill(SIGTERM).has_value());
  auto st = serve->Wait();
  EXPECT_TRUE(st && st->exited) << zar::testing::ReadFile(dir_.Path("serve-err.txt"));
}

TEST_F(PluginCLI, CapabilitySlotsAndTheOperatorsChoice) {
  dir_.Write("proj/notes/a.txt", "alpha\n");
  dir_.Write("proj/docs/a.pdf", "%PDF-1.4\n");
  ASSERT_EQ(Zar({"scan"}).code, 0);
  Ran alone = Zar({"plugin", "capability", "lookup", "--slot", "files.preview", "--path", "notes/a.txt", "--json"});
  ASSERT_EQ(alone.code, 0) << alone.err << alone.out;
  // --json after the subcommand word is not read: the text form.
  EXPECT_EQ(alone.out, "slot=files.preview path=notes/a.txt filled=true occupants=1 selected=\n");

  std::string manifest(kManifest);
  manifest += "\n[[contributions.offers]]\nid = \"pages\"\nslot = \"media.page\"\n"
              "accept = { extensions = [\".pdf\"] }\n";
  Source("offers", manifest);
  Ran dev = RunZar(dir_, dir_.Path(), {"plugin", "dev", "offers", "--project", project_});
  ASSERT_EQ(dev.code, 0) << dev.err << dev.out;
  Ran two = Zar({"plugin", "capability", "lookup", "--slot", "media.page", "--path", "docs/a.pdf"});
  EXPECT_EQ(two.out, "slot=media.page path=docs/a.pdf filled=false occupants=2 selected=\n") << two.err;
  Ran chosen = Zar({"plugin", "capability", "select", "--slot", "media.page", "--accept-key", "ext:.pdf", "--plugin",
                    "demo.cli"});
  ASSERT_EQ(chosen.code, 0) << chosen.err << chosen.out;
  EXPECT_EQ(chosen.out, "selected demo.cli for slot=media.page accept_key=ext:.pdf\n");
  Ran view = Zar({"plugin", "--json", "capability", "lookup", "--slot", "media.page", "--path", "docs/a.pdf"});
  auto doc = json::Parse(view.out);
  ASSERT_TRUE(doc) << view.out;
  EXPECT_TRUE(doc->Get("filled")->AsBool());
  EXPECT_EQ(doc->Get("selected_plugin_id")->AsString(), "demo.cli");
  // A refusal is printed without its detail, whatever --verbose says.
  Ran refused = Zar({"plugin", "--verbose", "capability", "select", "--slot", "media.page", "--accept-key", "ext:.pdf",
                     "--plugin", "nobody"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << refused.err;
}

TEST_F(PluginCLI, RolloutInstallsASetDisabledOnce) {
  std::string manifest(kManifest);
  manifest.replace(manifest.find("demo.cli"), 8, "zar.cliset");
  const std::string pkg = Package("set", manifest);
  Ran staged = Zar({"plugin", "--json", "stage", pkg});
  ASSERT_EQ(staged.code, 0) << staged.err;
  auto stage = json::Parse(staged.out);
  ASSERT_TRUE(stage) << staged.out;
  const std::string digest = stage->Get("content_digest")->AsString();
  dir_.Write("set/set.json", R"({"schema":"zar.first-party-set/v1","packages":[{"id":"zar.cliset","version":"1.0.0",)"
                             R"("file":"set.vizediraz","archive_digest":")" +
                                 stage->Get("archive_digest")->AsString() + R"(","content_digest":")" + digest +
                                 R"("}]})");
  Ran first = Zar({"plugin", "rollout", dir_.Path("set")});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "verify zar.cliset (1/1)\napply zar.cliset (1/1)\n");
  EXPECT_EQ(first.out, "installed disabled: zar.cliset 1.0.0\n  archive: set.vizediraz\n  content digest: " + digest +
                           "\n  requested capabilities: plugin.log, plugin.progress\n"
                           "  next action: review-enable in Plugins or with the plugin lifecycle commands\n");
  Ran again = Zar({"plugin", "rollout", dir_.Path("set")});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out.rfind("current: zar.cliset 1.0.0\n", 0), 0u) << again.out;
  Ran missing = Zar({"plugin", "rollout", dir_.Path("nowhere")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err.rfind("zar: plugin rollout: ", 0), 0u) << missing.err;
  EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace zar::e2e
