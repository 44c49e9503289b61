// The parent side of a plugin worker against the built `zar plugin-worker` and the real
// guests; small sh children stand in only where a real child cannot misbehave that way.
#include "plugins/runtime/worker.h"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/json.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/worker/frame.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "../support/context.h"
#include "../support/tempdir.h"

namespace zar::plugins::runtime {
// Named, so that the helpers of test files built together in one unit never meet.
namespace worker_test {
namespace {

namespace pc = zar::plugincontract;
namespace wk = zar::plugincontract::worker;
using zar::testing::Bg;
using namespace std::chrono_literals;

constexpr std::string_view kPlugin = "acme.echo";
constexpr std::string_view kDigest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string guestModule(const std::string& name) {
  auto bytes = base::ReadFileLimited(std::string(ZAR_PLUGIN_GUEST_DIR) + "/" + name + ".wasm", 1 << 24);
  EXPECT_TRUE(bytes) << name;
  return bytes ? *bytes : std::string();
}

std::shared_ptr<runtimeWorker> startGuest(const std::string& name, WorkerTimeouts timeouts = {}) {
  auto w = spawnWorker(Bg(), ZAR_BIN, kPlugin, kDigest, guestModule(name), timeouts);
  EXPECT_TRUE(w) << w.error().Message();
  return w ? *w : nullptr;
}

const pc::PackageIssue* issueOf(const Error& err) { return err.As<pc::PackageIssue>(); }

json::Value parsed(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Frames as a child would write them, for scripted children to replay.
std::string childFrames(const std::vector<std::pair<json::Value, std::string>>& frames) {
  std::ostringstream out;
  wk::FrameWriter w(out);
  for (const auto& [header, body] : frames) EXPECT_TRUE(wk::WriteWorkerFrame(w, "B", header, body));
  return out.str();
}

json::Value childHeader(std::string_view type, std::string_view id) {
  return json::Value::MakeObject({{"schema", json::Value(wk::kFrameSchema)},
                                  {"type", json::Value(type)},
                                  {"messageId", json::Value(id)},
                                  {"protocolMajor", json::Value(1)}});
}

// A scripted child: writes the canned frames, then runs tail (a shell line). Its
// arguments and environment are kept in args.txt and env.txt.
std::string scriptedChild(const zar::testing::TempDir& dir, std::string_view frames, std::string_view tail) {
  dir.Write("out.bin", frames);
  std::string script = "#!/bin/sh\necho \"$@\" > '" + dir.Path("args.txt") + "'\nenv > '" + dir.Path("env.txt") +
                       "'\ncat '" + dir.Path("out.bin") + "'\n" + std::string(tail) + "\n";
  dir.Write("child.sh", script, 0755);
  return dir.Path("child.sh");
}

std::vector<wk::WorkerFrame> framesIn(const std::string& bytes) {
  wk::FrameReader r(bytes);
  std::vector<wk::WorkerFrame> out;
  for (;;) {
    auto f = wk::ReadWorkerFrame(r, "B");
    if (!f) {
      EXPECT_TRUE(f.error().Is(wk::ErrEndOfInput)) << f.error().Message();
      return out;
    }
    out.push_back(std::move(*f));
  }
}

TEST(RuntimeWorker, MarshalCallEnvelope) {
  const pc::Blobs blobs{{1, "abc"}, {2, "de"}, {9, "x"}};
  struct Case {
    std::string input;
    pc::Blobs blobs;
    std::string envelope;  // "" when the input itself must come back unchanged
    std::string call_id;
  } cases[] = {
      {"", {}, R"({"schema":"zar.plugin.call/v1","callId":"given","input":{},"blobs":[]})", "given"},
      {R"({"schema":"zar.plugin.call/v1", "callId":" c7 ","input":1})", {}, "", "c7"},
      {R"({"schema":"zar.plugin.call/v1","callId":"  ","input":1})", {},
       R"({"callId":"given","input":1,"schema":"zar.plugin.call/v1"})", "given"},
      {R"([1, 2])", blobs,
       R"({"schema":"zar.plugin.call/v1","callId":"given","input":[1,2],"blobs":[)"
       R"({"name":"content","handle":1,"bytes":3,"mediaType":"application/octet-stream"},)"
       R"({"name":"head","handle":2,"bytes":2,"mediaType":"application/octet-stream"},)"
       R"({"name":"blob","handle":9,"bytes":1,"mediaType":"application/octet-stream"}]})",
       "given"},
  };
  for (const auto& c : cases) {
    auto env = marshalCallEnvelope(c.input, "given", c.blobs);
    ASSERT_TRUE(env) << c.input << ": " << env.error().Message();
    EXPECT_EQ(env->Envelope, c.envelope.empty() ? c.input : c.envelope) << c.input;
    EXPECT_EQ(env->CallID, c.call_id) << c.input;
  }
  EXPECT_FALSE(marshalCallEnvelope("not json", "given", {}));
}

TEST(RuntimeWorker, EchoesThroughTheRealChildAndStopsCleanly) {
  auto w = startGuest("echo");
  ASSERT_TRUE(w);
  auto r = w->invoke(Bg(), kPlugin, kDigest, "echo", R"({"a":1})", {}, {}, {});
  ASSERT_TRUE(r) << r.error().Message();
  // hello and load took ids 1 and 2, so the invoke's own id is 3.
  EXPECT_EQ(parsed(r->Body),
            parsed(R"({"schema":"zar.plugin.call/v1","callId":"p-invoke-3","input":{"a":1},"blobs":[]})"));
  // A guest that stores nothing still answers with an object.
  auto none = w->invoke(Bg(), kPlugin, kDigest, "none", "{}", {}, {}, {});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->Body, "{}");

  auto started = std::chrono::steady_clock::now();
  w->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto exit = w->Exited();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String();
  EXPECT_FALSE(w->Alive());
  EXPECT_FALSE(w->invoke(Bg(), kPlugin, kDigest, "echo", "{}", {}, {}, {}));
}

TEST(RuntimeWorker, LoadProblemIsWasmInvalidWithTheFrameBody) {
  auto w = spawnWorker(Bg(), ZAR_BIN, kPlugin, kDigest, "", {});
  ASSERT_FALSE(w);
  const auto* issue = issueOf(w.error());
  ASSERT_TRUE(issue) << w.error().Message();
  EXPECT_EQ(issue->Code, "plugin.wasm_invalid");
  EXPECT_EQ(issue->Detail, R"({"code":"plugin.wasm_invalid","detail":"empty module","schema":"zar.plugin.problem/v1"})");
}

TEST(RuntimeWorker, GuestProblemsTakeCodeAndDetailOrTheirFallbacks) {
  auto w = startGuest("echo");
  ASSERT_TRUE(w);
  // The echo guest stores its call envelope as the problem; a call document with an id
  // of its own is sent unchanged, so its members are the problem's.
  struct Case {
    std::string members;
    std::string code, detail;
  } cases[] = {
      {R"("code":"plugin.acme.bad-input","detail":"no pages","title":"Bad")", "plugin.acme.bad-input", "no pages"},
      {R"("title":"Only a title")", "plugin.internal", "Only a title"},
      {R"("code":"plugin.acme.x")", "plugin.acme.x", "guest invoke failed"},
  };
  for (const auto& c : cases) {
    std::string input = R"({"schema":"zar.plugin.call/v1","callId":"c1",)" + c.members + "}";
    auto r = w->invoke(Bg(), kPlugin, kDigest, "problem", input, {}, {}, {});
    ASSERT_FALSE(r) << c.members;
    const auto* issue = issueOf(r.error());
    ASSERT_TRUE(issue) << r.error().Message();
    EXPECT_EQ(issue->Code, c.code);
    EXPECT_EQ(issue->Detail, c.detail);
  }
  EXPECT_TRUE(w->Alive());
}

TEST(RuntimeWorker, ResultOverEightMebibytesIsRefusedAndTheWorkerStaysInStep) {
  auto w = startGuest("echo");
  ASSERT_TRUE(w);
  // A call envelope with its own id is echoed byte for byte, so its size is the result's.
  auto envelopeOf = [](size_t size) {
    std::string head = R"({"schema":"zar.plugin.call/v1","callId":"c","pad":")";
    return head + std::string(size - head.size() - 2, 'x') + R"("})";
  };
  auto edge = w->invoke(Bg(), kPlugin, kDigest, "echo", envelopeOf(kMaxResultBytes), {}, {}, {});
  ASSERT_TRUE(edge) << edge.error().Message();
  EXPECT_EQ(edge->Body.size(), kMaxResultBytes);
  auto r = w->invoke(Bg(), kPlugin, kDigest, "echo", envelopeOf(kMaxResultBytes + 1), {}, {}, {});
  ASSERT_FALSE(r);
  const auto* issue = issueOf(r.error());
  ASSERT_TRUE(issue) << r.error().Message();
  EXPECT_EQ(issue->Code, "plugin.limit_exceeded");
  EXPECT_EQ(issue->Detail, "guest result exceeds max output size");
  auto next = w->invoke(Bg(), kPlugin, kDigest, "none", "{}", {}, {}, {});
  EXPECT_TRUE(next) << next.error().Message();
}

TEST(RuntimeWorker, InvokePastTheDeadlineKillsTheChild) {
  auto w = startGuest("spin", WorkerTimeouts{300ms, 5s});
  ASSERT_TRUE(w);
  auto r = w->invoke(Bg(), kPlugin, kDigest, "spin", "{}", {}, {}, {});
  ASSERT_FALSE(r);
  const auto* issue = issueOf(r.error());
  ASSERT_TRUE(issue) << r.error().Message();
  EXPECT_EQ(issue->Code, "plugin.timeout");
  EXPECT_EQ(issue->Detail, "invoke deadline exceeded");
  EXPECT_FALSE(w->Alive());
  auto exit = w->Exited();
  ASSERT_TRUE(exit);
  EXPECT_FALSE(exit->exited);
  EXPECT_EQ(exit->signal, SIGKILL);
}

// $ZAR_WORKER_EXE may name a wrapper that starts the real worker as its own child, or
// waits before it does: the deadline ends the wrapper and everything it started, and
// the call returns, whatever the wrapper does.
TEST(RuntimeWorker, AWrapperAndWhatItStartedEndAtTheDeadline) {
  zar::testing::TempDir dir;
  dir.Write("forks.sh", std::string("#!/bin/sh\n") + ZAR_BIN + " plugin-worker\n", 0755);
  dir.Write("waits.sh", std::string("#!/bin/sh\nsleep 600\nexec ") + ZAR_BIN + " plugin-worker\n", 0755);

  auto w = spawnWorker(Bg(), dir.Path("forks.sh"), kPlugin, kDigest, guestModule("spin"), WorkerTimeouts{300ms, 5s});
  ASSERT_TRUE(w) << w.error().Message();
  auto r = (*w)->invoke(Bg(), kPlugin, kDigest, "spin", "{}", {}, {}, {});
  ASSERT_FALSE(r);
  const auto* issue = issueOf(r.error());
  ASSERT_TRUE(issue) << r.error().Message();
  EXPECT_EQ(issue->Code, "plugin.timeout");

  auto started = spawnWorker(Bg(), dir.Path("waits.sh"), kPlugin, kDigest, guestModule("echo"),
                             WorkerTimeouts{5s, 5s, 300ms});
  ASSERT_FALSE(started);
  issue = issueOf(started.error());
  ASSERT_TRUE(issue) << started.error().Message();
  EXPECT_EQ(issue->Code, "plugin.timeout");
}

// The harness of the next test: run by it as a child process of its own, it starts a
// worker on a looping guest (through the wrapper $ZAR_TEST_WORKER_WRAPPER names, when
// set), names the pid it started in a file, and waits in the invoke.
TEST(RuntimeWorker, ParentHarness) {
  const char* out = std::getenv("ZAR_TEST_WORKER_PARENT_OUT");
  if (!out) GTEST_SKIP() << "run by WorkerEndsWithItsParent";
  const char* wrapper = std::getenv("ZAR_TEST_WORKER_WRAPPER");
  auto w = spawnWorker(Bg(), wrapper ? wrapper : ZAR_BIN, kPlugin, kDigest, guestModule("spin"),
                       WorkerTimeouts{600s, 5s});
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(base::WriteFileAtomic(out, std::to_string((*w)->Pid())));
  (void)(*w)->invoke(Bg(), kPlugin, kDigest, "spin", "{}", {}, {}, {});
}

// The process whose parent is pid, or 0 when there is none.
pid_t childOf(pid_t pid) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = zar::testing::ReadFile(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %ld", &ppid) == 1 && ppid == pid) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

// Gone means no such pid, or one left only as a zombie.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = zar::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A worker whose supervisor is killed while its guest loops ends too: nothing else would
// ever end it, whether the supervisor started it directly or through a wrapper that
// runs it as a child of its own (and so outlives the supervisor).
TEST(RuntimeWorker, WorkerEndsWithItsParent) {
  zar::testing::TempDir dir;
  dir.Write("forks.sh", std::string("#!/bin/sh\n") + ZAR_BIN + " plugin-worker\n", 0755);
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "through a wrapper" : "direct");
    const std::string out = dir.Path(wrapped ? "wrapped.pid" : "direct.pid");
    platform::SpawnOptions opts;
    auto self = platform::SelfExecutable();
    ASSERT_TRUE(self);
    opts.argv = {*self, "--gtest_filter=RuntimeWorker.ParentHarness"};
    opts.env = platform::CurrentEnvironment();
    opts.env.push_back("ZAR_TEST_WORKER_PARENT_OUT=" + out);
    if (wrapped) opts.env.push_back("ZAR_TEST_WORKER_WRAPPER=" + dir.Path("forks.sh"));
    opts.std_out = platform::Stdio::Null();
    auto harness = platform::Spawn(std::move(opts));
    ASSERT_TRUE(harness) << harness.error().Message();
    auto until = std::chrono::steady_clock::now() + 60s;
    std::string pid_text;
    while ((pid_text = zar::testing::ReadFile(out)).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(pid_text.empty()) << "the harness never started its worker";
    const pid_t started = static_cast<pid_t>(std::stol(pid_text));
    // Through a wrapper the worker is the wrapper's child; the handshake it answered
    // before the pid was written says it is running.
    const pid_t worker = wrapped ? childOf(started) : started;
    ASSERT_GT(worker, 0);
    ASSERT_EQ(::kill(worker, 0), 0);
    ASSERT_TRUE(harness->Kill(SIGKILL));
    ASSERT_TRUE(harness->Wait());
    until = std::chrono::steady_clock::now() + 60s;
    while (!(processGone(worker) && processGone(started)) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(processGone(worker)) << "worker " << worker << " outlived its supervisor";
    EXPECT_TRUE(processGone(started)) << "process " << started << " outlived its supervisor";
    if (!processGone(worker)) (void)::kill(worker, SIGKILL);
    if (!processGone(started)) (void)::kill(started, SIGKILL);
  }
}

TEST(RuntimeWorker, CancelledContextEndsTheInvokeWithItsOwnError) {
  auto w = startGuest("spin");
  ASSERT_TRUE(w);
  auto cancel = base::WithCancel(Bg());
  std::jthread later([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  auto r = w->invoke(cancel.ctx, kPlugin, kDigest, "spin", "{}", {}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().Message();
  EXPECT_FALSE(w->Alive());
}

// Holds a host call open until released, so a test knows an invoke is active.
class HeldHostCall {
 public:
  HostCallHandler Handler() {
    return [this](const base::Context&, std::string_view, std::string_view,
                  std::string_view) -> Result<HostCallAnswer> {
      std::unique_lock lk(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
      return HostCallAnswer{R"({"schema":"zar.plugin.host.result/v1"})"};
    };
  }
  void AwaitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

TEST(RuntimeWorker, SecondConcurrentInvokeIsRefused) {
  auto w = startGuest("hostcall");
  ASSERT_TRUE(w);
  HeldHostCall held;
  Result<InvokeResult> first = Fail("not run");
  std::jthread active([&] { first = w->invoke(Bg(), kPlugin, kDigest, "call", "{}", held.Handler(), {}, {}); });
  held.AwaitEntered();
  auto second = w->invoke(Bg(), kPlugin, kDigest, "call", "{}", {}, {}, {});
  ASSERT_FALSE(second);
  const auto* issue = issueOf(second.error());
  ASSERT_TRUE(issue) << second.error().Message();
  EXPECT_EQ(issue->Code, "plugin.limit_exceeded");
  EXPECT_EQ(issue->Detail, "worker already has an active invoke");
  held.Release();
  active.join();
  EXPECT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(w->invoke(Bg(), kPlugin, kDigest, "call", "{}", {}, {}, {}));
}

TEST(RuntimeWorker, HostCallsAreAnsweredWithResultsOrHostProblems) {
  auto w = startGuest("hostcall");
  ASSERT_TRUE(w);
  auto problem = [](std::string_view code, std::string_view title, std::string_view detail) {
    return json::Value::MakeObject({{"schema", json::Value("zar.plugin.host.problem/v1")},
                                    {"code", json::Value(code)},
                                    {"title", json::Value(title)},
                                    {"detail", json::Value(detail)},
                                    {"retryable", json::Value(false)}});
  };
  std::string seen_plugin, seen_digest, seen_request;
  auto answering = [&](Result<HostCallAnswer> answer) -> HostCallHandler {
    return [&, answer](const base::Context&, std::string_view plugin, std::string_view digest,
                       std::string_view request) {
      seen_plugin = plugin;
      seen_digest = digest;
      seen_request = request;
      return answer;
    };
  };
  struct Case {
    std::string name;
    HostCallHandler handler;
    json::Value answer;
  } cases[] = {
      {"result", answering(HostCallAnswer{R"({"schema":"zar.plugin.host.result/v1","ok":true})"}),
       parsed(R"({"schema":"zar.plugin.host.result/v1","ok":true})")},
      {"coded", answering(Fail(Wrap(pc::IssueError("plugin.capability_denied", "no grant"), "lookup"))),
       problem("plugin.capability_denied", "Host call failed", "no grant")},
      {"error", answering(Fail("disk on fire")), problem("plugin.internal", "Host call failed", "disk on fire")},
      {"empty", answering(HostCallAnswer{}), problem("plugin.internal", "Host call failed", "empty host reply")},
      {"none", nullptr, problem("plugin.internal", "Host unavailable", "parent host handler is not configured")},
  };
  for (const auto& c : cases) {
    auto r = w->invoke(Bg(), "acme.caller", "sha256:feed", "call", R"({"ask":1})", c.handler, {}, {});
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    auto out = parsed(r->Body);
    ASSERT_TRUE(out.Get("answer")) << r->Body;
    EXPECT_EQ(*out.Get("answer"), c.answer) << c.name << ": " << r->Body;
  }
  EXPECT_EQ(seen_plugin, "acme.caller");
  EXPECT_EQ(seen_digest, "sha256:feed");
  // The guest sends its call envelope as its request.
  EXPECT_EQ(parsed(seen_request).Get("input")->Get("ask")->AsInt64(), 1);
}

TEST(RuntimeWorker, InputBlobsReachTheGuestInHeaderAndBodyAlike) {
  auto w = startGuest("blob");
  ASSERT_TRUE(w);
  for (size_t size : {size_t{3}, kMaxHeaderBlobBytes, kMaxHeaderBlobBytes + 1, size_t{2} << 20}) {
    auto r = w->invoke(Bg(), kPlugin, kDigest, "read", "{}", {}, {}, {{1, std::string(size, 'i')}});
    ASSERT_TRUE(r) << size << ": " << r.error().Message();
    auto codes = parsed(r->Body);
    ASSERT_TRUE(codes.IsArray()) << r->Body;
    EXPECT_EQ(codes[0].AsInt64(), static_cast<int64_t>(size));
    bool committed = false;
    for (const auto& [handle, bytes] : r->OutputBlobs) committed |= bytes == "abcde";
    EXPECT_TRUE(committed) << size;
  }
}

TEST(RuntimeWorker, ParentFramesOfHandshakeInvokeAndDrain) {
  zar::testing::TempDir dir;
  auto hello = childHeader("hello", "w-hello-7");
  auto ready = childHeader("ready", "w-ready-8");
  auto result = childHeader("result", "w-result-9");
  std::string exe = scriptedChild(
      dir, childFrames({{hello, ""}, {ready, ""}, {result, "{}"}, {result, "{}"}}),
      "exec cat > '" + dir.Path("in.bin") + "'");
  ASSERT_EQ(setenv("ZAR_RUNTIME_TEST_MARK", "1", 1), 0);
  auto w = spawnWorker(Bg(), exe, kPlugin, kDigest, "module-bytes", {});
  unsetenv("ZAR_RUNTIME_TEST_MARK");
  ASSERT_TRUE(w) << w.error().Message();
  // The last byte that still travels in the header, then the first that does not.
  ASSERT_TRUE((*w)->invoke(Bg(), kPlugin, kDigest, "op.a", "{}", {}, {}, {{1, std::string(kMaxHeaderBlobBytes, 'h')}}));
  ASSERT_TRUE(
      (*w)->invoke(Bg(), kPlugin, kDigest, "op.b", "{}", {}, {}, {{1, std::string(kMaxHeaderBlobBytes + 1, 'b')}}));
  (*w)->stop();

  EXPECT_EQ(zar::testing::ReadFile(dir.Path("args.txt")), "plugin-worker\n");
  std::string env = zar::testing::ReadFile(dir.Path("env.txt"));
  EXPECT_NE(env.find(std::string("PATH=") + getenv("PATH") + "\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("ZAR_RUNTIME_TEST_MARK"), std::string::npos) << env;

  auto frames = framesIn(zar::testing::ReadFile(dir.Path("in.bin")));
  ASSERT_EQ(frames.size(), 5u);
  auto member = [](const wk::WorkerFrame& f, std::string_view name) { return wk::TextMember(f.Header, name); };
  for (const auto& f : frames) {
    EXPECT_EQ(member(f, "schema"), wk::kFrameSchema);
    EXPECT_EQ(f.Header.Get("protocolMajor")->AsInt64(), 1);
  }
  EXPECT_EQ(member(frames[0], "type"), "hello");
  EXPECT_EQ(member(frames[0], "messageId"), "p-hello-1");
  EXPECT_EQ(member(frames[0], "replyTo"), "w-hello-7");
  EXPECT_EQ(member(frames[1], "type"), "load");
  EXPECT_EQ(member(frames[1], "messageId"), "p-load-2");
  EXPECT_EQ(member(frames[1], "pluginId"), kPlugin);
  EXPECT_EQ(member(frames[1], "contentDigest"), kDigest);
  EXPECT_EQ(frames[1].Body, "module-bytes");

  EXPECT_EQ(member(frames[2], "type"), "invoke");
  EXPECT_EQ(member(frames[2], "messageId"), "p-invoke-3");
  EXPECT_EQ(member(frames[2], "callId"), "p-invoke-3");
  EXPECT_EQ(member(frames[2], "operation"), "op.a");
  ASSERT_TRUE(frames[2].Header.Get("inputBlobPayloads"));
  EXPECT_EQ(parsed(frames[2].Body).Get("callId")->AsString(), "p-invoke-3");

  EXPECT_EQ(member(frames[3], "messageId"), "p-invoke-4");
  EXPECT_FALSE(frames[3].Header.Get("inputBlobPayloads"));
  auto body = parsed(frames[3].Body);
  EXPECT_EQ(body.Get("schema")->AsString(), wk::kInvokeBodySchema);
  EXPECT_EQ(body.Get("call")->Get("callId")->AsString(), "p-invoke-4");
  auto blobs = wk::ParseInvokeFrame(frames[3].Header, frames[3].Body);
  ASSERT_TRUE(blobs);
  EXPECT_EQ(blobs->InputBlobs.at(1).size(), kMaxHeaderBlobBytes + 1);

  EXPECT_EQ(member(frames[4], "type"), "drain");
  EXPECT_EQ(member(frames[4], "messageId"), "p-drain-5");
}

TEST(RuntimeWorker, LogFramesAreAuditedAndOtherFramesIgnored) {
  zar::testing::TempDir dir;
  auto result = childHeader("result", "w-result-3");
  result.Set("outputBlobPayloads", json::Value::MakeObject({{"5", json::Value(base::Base64Encode("xyz"))}}));
  std::string exe = scriptedChild(dir,
                                  childFrames({{childHeader("hello", "w-hello-1"), ""},
                                               {childHeader("ready", "w-ready-2"), ""},
                                               {childHeader("log", "w-log-1"), R"({"level":"info"})"},
                                               {childHeader("pong", "w-pong-1"), ""},
                                               {result, ""},
                                               {childHeader("problem", "w-problem-4"), "not json"}}),
                                  "exec cat > /dev/null");
  auto w = spawnWorker(Bg(), exe, kPlugin, kDigest, "m", {});
  ASSERT_TRUE(w) << w.error().Message();
  std::vector<std::string> audited;
  auto r = (*w)->invoke(Bg(), kPlugin, kDigest, "op", "{}", {},
                        [&](std::string_view body) { audited.emplace_back(body); }, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "{}");
  EXPECT_EQ(r->OutputBlobs, (pc::Blobs{{5, "xyz"}}));
  EXPECT_EQ(audited, std::vector<std::string>{R"({"level":"info"})"});

  auto bad = (*w)->invoke(Bg(), kPlugin, kDigest, "op", "{}", {}, {}, {});
  ASSERT_FALSE(bad);
  const auto* issue = issueOf(bad.error());
  ASSERT_TRUE(issue) << bad.error().Message();
  EXPECT_EQ(issue->Code, "plugin.internal");
  EXPECT_EQ(issue->Detail.rfind("worker problem envelope invalid: ", 0), 0u) << issue->Detail;
}

TEST(RuntimeWorker, HandshakeFaultsOfScriptedChildren) {
  struct Case {
    std::string name;
    std::string frames;
    std::string tail;
    std::string want;
  } cases[] = {
      {"silent", "", "exit 0", "EOF"},
      {"no hello", childFrames({{childHeader("ready", "w-ready-1"), ""}}), "exec cat > /dev/null",
       R"(worker hello expected, got "ready")"},
      {"no ready", childFrames({{childHeader("hello", "w-hello-1"), ""}, {childHeader("pong", "w-pong-2"), ""}}),
       "exec cat > /dev/null", R"(unexpected worker frame "pong" during start)"},
  };
  for (const auto& c : cases) {
    zar::testing::TempDir dir;
    std::string exe = scriptedChild(dir, c.frames, c.tail);
    auto w = spawnWorker(Bg(), exe, kPlugin, kDigest, "m", {});
    ASSERT_FALSE(w) << c.name;
    EXPECT_NE(w.error().Message().find(c.want), std::string::npos) << c.name << ": " << w.error().Message();
  }
}

TEST(RuntimeWorker, ChildThatNeverSaysHelloIsKilledAtTheHelloDeadline) {
  zar::testing::TempDir dir;
  std::string exe = scriptedChild(dir, "", "echo $$ > '" + dir.Path("pid.txt") + "'\nexec sleep 30");
  WorkerTimeouts t;
  t.Hello = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto w = spawnWorker(Bg(), exe, kPlugin, kDigest, "m", t);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(w);
  const auto* issue = issueOf(w.error());
  ASSERT_TRUE(issue) << w.error().Message();
  EXPECT_EQ(issue->Code, "plugin.timeout");
  EXPECT_EQ(issue->Detail, "invoke deadline exceeded");
  std::string pid = base::ReadFileLimited(dir.Path("pid.txt"), 64).value_or("");
  ASSERT_FALSE(pid.empty());
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);  // killed and reaped
}

TEST(RuntimeWorker, ChildExitingMidCallIsAWorkerLost) {
  zar::testing::TempDir dir;
  // Takes the start of the invoke frame, then goes away without an answer.
  std::string exe = scriptedChild(
      dir, childFrames({{childHeader("hello", "w-hello-1"), ""}, {childHeader("ready", "w-ready-2"), ""}}),
      "head -c 12 > /dev/null\nsleep 0.3\nexit 3");
  auto w = spawnWorker(Bg(), exe, kPlugin, kDigest, "m", {});
  ASSERT_TRUE(w) << w.error().Message();
  auto r = (*w)->invoke(Bg(), kPlugin, kDigest, "op", "{}", {}, {}, {});
  ASSERT_FALSE(r);
  const auto* issue = issueOf(r.error());
  ASSERT_TRUE(issue) << r.error().Message();
  EXPECT_EQ(issue->Code, "plugin.worker_lost");
  EXPECT_EQ(issue->Detail, "worker exited unexpectedly");
  EXPECT_TRUE((*w)->Dead());
}

TEST(RuntimeWorker, AChildThatIsGoneFailsTheInvokeAndNothingElse) {
  zar::testing::TempDir dir;
  // The child lives through the handshake (a child gone before it would fail the
  // handshake's own writes) and is killed after it.
  std::string exe = scriptedChild(
      dir, childFrames({{childHeader("hello", "w-hello-1"), ""}, {childHeader("ready", "w-ready-2"), ""}}),
      "echo $$ > '" + dir.Path("pid.txt") + "'\nexec sleep 30");
  auto w = spawnWorker(Bg(), exe, kPlugin, kDigest, "m", {});
  ASSERT_TRUE(w) << w.error().Message();
  std::string pid;
  while (pid.empty() || pid.back() != '\n') {
    pid = base::ReadFileLimited(dir.Path("pid.txt"), 64).value_or("");
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  while (!(*w)->Exited()) std::this_thread::sleep_for(5ms);
  // Its input pipe is broken now: the write must fail, not raise SIGPIPE here.
  EXPECT_FALSE((*w)->invoke(Bg(), kPlugin, kDigest, "op", "{}", {}, {}, {}));
  EXPECT_FALSE((*w)->Alive());

  auto cancelled = base::WithCancel(Bg());
  cancelled.cancel();
  auto live = startGuest("echo");
  ASSERT_TRUE(live);
  auto r = live->invoke(cancelled.ctx, kPlugin, kDigest, "echo", "{}", {}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  EXPECT_TRUE(live->Alive());
}

TEST(RuntimeWorker, StopKillsAChildThatOutlivesTheGrace) {
  zar::testing::TempDir dir;
  std::string exe = scriptedChild(
      dir, childFrames({{childHeader("hello", "w-hello-1"), ""}, {childHeader("ready", "w-ready-2"), ""}}),
      "exec sleep 30");
  auto w = spawnWorker(Bg(), exe, kPlugin, kDigest, "m", WorkerTimeouts{5s, 300ms});
  ASSERT_TRUE(w) << w.error().Message();
  auto started = std::chrono::steady_clock::now();
  (*w)->stop();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  auto exit = (*w)->Exited();
  ASSERT_TRUE(exit);
  EXPECT_FALSE(exit->exited);
  EXPECT_EQ(exit->signal, SIGKILL);
}

}  // namespace
}  // namespace worker_test
}  // namespace zar::plugins::runtime
