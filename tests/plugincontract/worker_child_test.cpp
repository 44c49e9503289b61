// Drives the built `zar plugin-worker` as a child, with only PATH in its environment,
// through this package's own frame codec.
#include "plugincontract/worker/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/fsutil.h"
#include "base/json.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "plugincontract/worker/frame.h"
#include "../support/tempdir.h"

namespace zar::plugincontract::worker {
namespace {

std::string guestBytes(const std::string& name) {
  auto text = base::ReadFileLimited(std::string(ZAR_PLUGIN_GUEST_DIR) + "/" + name + ".wasm", 1 << 24);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

json::Value header(std::string_view type, std::string_view id = {}) {
  json::Value h = json::Value::MakeObject({{"schema", json::Value(kFrameSchema)},
                                           {"type", json::Value(type)},
                                           {"protocolMajor", json::Value(1)}});
  if (!id.empty()) h.Set("messageId", std::string(id));
  return h;
}

class Worker {
 public:
  explicit Worker(std::vector<std::string> env = {}) {
    platform::SpawnOptions o;
    o.argv = {ZAR_BIN, "plugin-worker"};
    o.env = {std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.std_in = platform::Stdio::Pipe();
    o.std_out = platform::Stdio::Pipe();
    o.std_err = platform::Stdio::Pipe();
    auto c = platform::Spawn(std::move(o));
    EXPECT_TRUE(c) << c.error().Message();
    child_ = std::move(*c);
    in_.emplace(child_.Stdout().Get());
    out_.emplace(child_.Stdin().Get());
  }

  void Send(const json::Value& h, std::string_view body = {}) {
    auto st = WriteWorkerFrame(*out_, "B", h, body);
    ASSERT_TRUE(st) << st.error().Message();
  }
  WorkerFrame Next() {
    auto f = ReadWorkerFrame(*in_, "B");
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : WorkerFrame{};
  }
  // The child's hello, then ours and the load of guest (with a memory limit when
  // memory_pages is not 0); the child's answer to it.
  WorkerFrame Start(std::string_view module, long long memory_pages = 0) {
    hello = Next();
    Send(header("hello", "p-hello-1"));
    json::Value load = header("load", "p-load-1");
    load.Set("pluginId", "acme.echo");
    if (memory_pages != 0) {
      load.Set("limits", json::Value::MakeObject({{"memoryPages", json::Value(memory_pages)}}));
    }
    Send(load, module);
    return Next();
  }
  void CloseInput() { child_.Stdin().Reset(); }
  // The exit code and everything the child wrote on standard error.
  std::pair<int, std::string> Finish() {
    CloseInput();
    auto status = child_.Wait();
    auto err = platform::ReadAll(child_.Stderr(), 1 << 20);
    return {status && status->exited ? status->code : -1, err ? *err : std::string()};
  }
  pid_t Pid() const { return child_.Pid(); }

  WorkerFrame hello;

 private:
  platform::Child child_;
  std::optional<FrameReader> in_;
  std::optional<FrameWriter> out_;
};

std::string text(const json::Value& h, std::string_view name) { return TextMember(h, name); }

json::Value invokeHeader(std::string_view id, std::string_view op) {
  json::Value h = header("invoke", id);
  h.Set("operation", std::string(op));
  h.Set("callId", std::string(id));
  return h;
}

TEST(PluginWorker, HelloCarriesTheReleaseVersion) {
  platform::SpawnOptions o;
  o.argv = {ZAR_BIN, "version"};
  o.std_out = platform::Stdio::Pipe();
  auto v = platform::Spawn(std::move(o));
  ASSERT_TRUE(v);
  std::string record = *platform::ReadAll(v->Stdout(), 1 << 16);
  ASSERT_TRUE(v->Wait());
  std::string first = record.substr(0, record.find('\n'));
  std::string release = first.substr(first.find(' ') + 1);

  Worker w;
  WorkerFrame hello = w.Next();
  EXPECT_EQ(text(hello.Header, "type"), "hello");
  EXPECT_EQ(text(hello.Header, "messageId"), "w-hello-1");
  EXPECT_EQ(text(hello.Header, "zarVersion"), release);
  EXPECT_EQ(text(hello.Header, "schema"), "zar.plugin.worker.frame/v1");
  EXPECT_EQ(hello.Header.Get("pid")->AsInt64(), w.Pid());
  EXPECT_EQ(ReleaseVersion(), release);
  // A ping before the hello ends the child.
  w.Send(header("ping", "p-ping-1"));
  EXPECT_EQ(w.Finish(), (std::pair<int, std::string>{1, "zar: plugin-worker: expected hello, got \"ping\"\n"}));
}

TEST(PluginWorker, BadLoadsAnswerWithAProblemAndEnd) {
  struct Case {
    std::string name;
    std::string module;
    std::string code, detail;
  } cases[] = {
      {"empty", "", "plugin.wasm_invalid", "empty module"},
      {"not wasm", "garbage!", "plugin.wasm_invalid", "plugin.wasm_invalid: not a wasm module"},
      {"no zar_invoke", guestBytes("noinvoke"), "plugin.wasm_invalid", "missing required export zar_invoke"},
      {"wasi import", guestBytes("wasi"), "plugin.wasm_import_invalid",
       "forbidden import module \"wasi_snapshot_preview1\".fd_write"},
  };
  for (const auto& c : cases) {
    Worker w;
    WorkerFrame p = w.Start(c.module);
    EXPECT_EQ(text(p.Header, "type"), "problem") << c.name;
    EXPECT_EQ(text(p.Header, "messageId"), "w-problem-1") << c.name;
    EXPECT_EQ(text(p.Header, "replyTo"), "p-load-1") << c.name;
    auto body = json::Parse(p.Body);
    ASSERT_TRUE(body) << c.name;
    EXPECT_EQ(*body, json::Value::MakeObject({{"schema", json::Value("zar.plugin.problem/v1")},
                                              {"code", json::Value(c.code)},
                                              {"detail", json::Value(c.detail)}}))
        << c.name;
    EXPECT_EQ(w.Finish().first, 1) << c.name;
  }
}

TEST(PluginWorker, ServesInvokesPingsAndDrain) {
  Worker w;
  WorkerFrame ready = w.Start(guestBytes("echo"));
  EXPECT_EQ(text(ready.Header, "type"), "ready");
  EXPECT_EQ(text(ready.Header, "messageId"), "w-ready-2");
  EXPECT_EQ(text(ready.Header, "replyTo"), "p-load-1");

  w.Send(header("ping", "p-ping-1"));
  WorkerFrame pong = w.Next();
  EXPECT_EQ(text(pong.Header, "messageId"), "w-pong-3");
  EXPECT_EQ(text(pong.Header, "replyTo"), "p-ping-1");
  w.Send(header("ping"));
  pong = w.Next();
  EXPECT_EQ(text(pong.Header, "messageId"), "w-pong-4");
  EXPECT_FALSE(pong.Header.Get("replyTo"));

  w.Send(invokeHeader("01HCALL", "echo"), R"({"callId":"01HCALL"})");
  WorkerFrame result = w.Next();
  EXPECT_EQ(text(result.Header, "type"), "result");
  EXPECT_EQ(text(result.Header, "messageId"), "w-result-5");
  EXPECT_EQ(text(result.Header, "replyTo"), "01HCALL");
  EXPECT_EQ(result.Body, R"({"callId":"01HCALL"})");

  w.Send(invokeHeader("c2", "none"));
  EXPECT_EQ(w.Next().Body, "{}");
  // Whatever the guest stores as its problem goes out byte for byte.
  w.Send(invokeHeader("c3", "problem"), "not json at all");
  WorkerFrame problem = w.Next();
  EXPECT_EQ(text(problem.Header, "type"), "problem");
  EXPECT_EQ(text(problem.Header, "replyTo"), "c3");
  EXPECT_EQ(problem.Body, "not json at all");

  w.Send(header("drain", "p-drain-1"));
  WorkerFrame stopped = w.Next();
  EXPECT_EQ(text(stopped.Header, "type"), "stopped");
  EXPECT_EQ(text(stopped.Header, "replyTo"), "p-drain-1");
  EXPECT_EQ(w.Finish(), (std::pair<int, std::string>{0, ""}));
}

TEST(PluginWorker, GuestFailuresLeaveTheChildReady) {
  Worker w;
  ASSERT_EQ(text(w.Start(guestBytes("trap")).Header, "type"), "ready");
  for (std::string op : {"trap", "deep", "oob"}) {
    w.Send(invokeHeader("c-" + op, op));
    WorkerFrame p = w.Next();
    EXPECT_EQ(text(p.Header, "type"), "problem") << op;
    EXPECT_EQ(text(*json::Parse(p.Body), "code"), "plugin.wasm_invalid") << op;
    w.Send(invokeHeader("c-next", "fine"));
    EXPECT_EQ(w.Next().Body, R"({"ok":true})") << op;
  }
  // Closing standard input while idle: a stopped frame without replyTo, exit 0.
  w.CloseInput();
  WorkerFrame stopped = w.Next();
  EXPECT_EQ(text(stopped.Header, "type"), "stopped");
  EXPECT_FALSE(stopped.Header.Get("replyTo"));
  EXPECT_EQ(w.Finish().first, 0);
}

// The load's memory limit holds for every invoke; a guest that starts above it gets a
// problem per invoke and the child goes on serving.
TEST(PluginWorker, MemoryLimitFromTheLoad) {
  Worker w;
  ASSERT_EQ(text(w.Start(guestBytes("grow"), 64).Header, "type"), "ready");
  EXPECT_EQ(text(w.hello.Header, "wasmEngine"), "compiler");
  for (std::string id : {"c1", "c2"}) {
    w.Send(invokeHeader(id, "grow"));
    EXPECT_EQ(w.Next().Body, R"({"pages":64})") << id;
  }
  EXPECT_EQ(w.Finish(), (std::pair<int, std::string>{0, ""}));

  Worker big;
  ASSERT_EQ(text(big.Start(guestBytes("bigmem"), 64).Header, "type"), "ready");
  for (std::string id : {"c1", "c2"}) {
    big.Send(invokeHeader(id, "x"));
    WorkerFrame p = big.Next();
    EXPECT_EQ(text(p.Header, "type"), "problem") << id;
    EXPECT_EQ(text(*json::Parse(p.Body), "code"), "plugin.wasm_invalid") << id;
  }
  big.Send(header("ping", "p-ping-1"));
  EXPECT_EQ(text(big.Next().Header, "type"), "pong");
  EXPECT_EQ(big.Finish().first, 0);
}

// What the dynamic loader reports opening while zar runs args in dir.
std::string filesOpened(std::vector<std::string> args, const std::string& dir) {
  platform::SpawnOptions o;
  o.argv = std::move(args);
  o.argv.insert(o.argv.begin(), ZAR_BIN);
  o.env = {std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"), "LD_DEBUG=files"};
  o.dir = dir;
  o.std_in = platform::Stdio::Null();
  o.std_out = platform::Stdio::Null();
  o.std_err = platform::Stdio::Pipe();
  auto c = platform::Spawn(std::move(o));
  EXPECT_TRUE(c) << c.error().Message();
  if (!c) return {};
  auto err = platform::ReadAll(c->Stderr(), 1 << 24);
  (void)c->Wait();
  return err ? *err : std::string();
}

// Commands that run no guest never open the compiling engine's library; the worker,
// which the same check sees open it, does.
TEST(PluginWorker, OnlyTheWorkerOpensTheCompiler) {
  zar::testing::TempDir dir("zar-engine-");
  ASSERT_NE(filesOpened({"init"}, dir.Path()).find("file="), std::string::npos);
  for (const auto& args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"info"}}) {
    std::string opened = filesOpened(args, dir.Path());
    EXPECT_EQ(opened.find("javascriptcoregtk"), std::string::npos) << args[0];
  }
  Worker w({"LD_DEBUG=files"});
  ASSERT_EQ(text(w.Start(guestBytes("echo")).Header, "type"), "ready");
  EXPECT_NE(w.Finish().second.find("javascriptcoregtk"), std::string::npos);
}

// Without the compiling engine's library the child says so once and serves its guest
// on the interpreter.
TEST(PluginWorker, InterpreterStandsInForAMissingCompiler) {
  Worker w({"ZAR_WASM_COMPILER_LIBRARY=/nonexistent/libjavascriptcore.so"});
  ASSERT_EQ(text(w.Start(guestBytes("echo")).Header, "type"), "ready");
  EXPECT_EQ(text(w.hello.Header, "wasmEngine"), "interpreter");
  for (std::string id : {"c1", "c2"}) {
    w.Send(invokeHeader(id, "echo"), R"({"a":1})");
    EXPECT_EQ(w.Next().Body, R"({"a":1})") << id;
  }
  auto [code, err] = w.Finish();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err.rfind("zar: plugin-worker: compiling WebAssembly engine unavailable, guests run on the interpreter: ", 0),
            0u)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A library file that is there but does not open: the hello names the compiler, the
// guest is served on the interpreter all the same, and the failure is said once.
TEST(PluginWorker, InterpreterStandsInForACompilerThatFailsToOpen) {
  std::string not_a_library = std::string(ZAR_PLUGIN_GUEST_DIR) + "/echo.wasm";
  Worker w({"ZAR_WASM_COMPILER_LIBRARY=" + not_a_library});
  ASSERT_EQ(text(w.Start(guestBytes("echo")).Header, "type"), "ready");
  EXPECT_EQ(text(w.hello.Header, "wasmEngine"), "compiler");
  for (std::string id : {"c1", "c2", "c3"}) {
    w.Send(invokeHeader(id, "echo"), R"({"a":1})");
    EXPECT_EQ(w.Next().Body, R"({"a":1})") << id;
  }
  auto [code, err] = w.Finish();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err.rfind("zar: plugin-worker: compiling WebAssembly engine unavailable, guests run on the interpreter: " +
                          not_a_library + " unavailable: ",
                      0),
            0u)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(PluginWorker, RelaysHostCalls) {
  Worker w;
  ASSERT_EQ(text(w.Start(guestBytes("hostcall")).Header, "type"), "ready");
  w.Send(invokeHeader("c1", "call"), R"({"callId":"01HREQ","capability":"plugin.state"})");
  WorkerFrame call = w.Next();
  EXPECT_EQ(text(call.Header, "type"), "host_call");
  EXPECT_EQ(text(call.Header, "messageId"), "w-host-call-3");
  EXPECT_EQ(text(call.Header, "callId"), "01HREQ");
  EXPECT_EQ(call.Body, R"({"callId":"01HREQ","capability":"plugin.state"})");
  // A ping while the guest waits is dropped, never answered.
  w.Send(header("ping", "p-ping-9"));
  json::Value answer = header("host_result", "p-host-1");
  answer.Set("replyTo", "w-host-call-3");
  w.Send(answer, R"({"schema":"zar.plugin.host.result/v1","output":{"n":1}})");
  WorkerFrame result = w.Next();
  EXPECT_EQ(text(result.Header, "type"), "result");
  EXPECT_EQ(text(result.Header, "messageId"), "w-result-4");
  auto out = json::Parse(result.Body);
  ASSERT_TRUE(out) << result.Body;
  EXPECT_EQ(*out->Get("answer"), *json::Parse(R"({"output":{"n":1},"schema":"zar.plugin.host.result/v1"})"));

  // A host answer that is not an object makes host_call give 0; the child goes on.
  w.Send(invokeHeader("c2", "call"), R"({"capability":"plugin.state"})");
  EXPECT_EQ(text(w.Next().Header, "type"), "host_call");
  w.Send(header("host_problem", "p-host-2"), "[1]");
  EXPECT_EQ(w.Next().Body, R"({"codes":[0,-1,-1,-1,-1,0,-1],"answer":null})");

  // A host answer with no call pending is a protocol fault.
  w.Send(header("host_result", "p-host-3"), "{}");
  EXPECT_EQ(w.Finish(), (std::pair<int, std::string>{1, "zar: plugin-worker: unexpected frame \"host_result\"\n"}));
}

TEST(PluginWorker, OutputBlobsBeyondTheHeaderGetAProblem) {
  Worker w;
  ASSERT_EQ(text(w.Start(guestBytes("blob")).Header, "type"), "ready");
  // Input blobs in an invoke body document; output blobs in the result header.
  json::Value inv = invokeHeader("c1", "blobs");
  w.Send(inv, *MarshalInvokeBody("{}", {{1, "content"}, {2, "head"}}));
  WorkerFrame result = w.Next();
  EXPECT_EQ(result.Body, "[7,7,0,-1,-1,-1,3,0,0,-1,-1,0,0,-1,5]");
  EXPECT_EQ(decodeWorkerBlobPayloads(result.Header, "outputBlobPayloads"), (Blobs{{3, "abcde"}}));

  // 900,000 bytes are 1.2 MB of base64: too much for a header.
  w.Send(invokeHeader("c2", "big"), "900000");
  WorkerFrame p = w.Next();
  EXPECT_EQ(text(p.Header, "type"), "problem");
  EXPECT_EQ(text(p.Header, "replyTo"), "c2");
  EXPECT_EQ(*json::Parse(p.Body), *json::Parse(R"({"schema":"zar.plugin.problem/v1","code":"plugin.limit_exceeded",)"
                                               R"("detail":"guest output blobs exceed frame header limit"})"));
  w.Send(invokeHeader("c3", "big"), "1000");
  EXPECT_EQ(w.Next().Body, R"({"big":true})");

  // A frame type the child does not serve in Idle ends it.
  w.Send(header("cancel", "p-cancel-1"));
  EXPECT_EQ(w.Finish(), (std::pair<int, std::string>{1, "zar: plugin-worker: unexpected frame \"cancel\"\n"}));
}

}  // namespace
}  // namespace zar::plugincontract::worker
