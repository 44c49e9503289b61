#include "plugincontract/guest/invoke.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fsutil.h"
#include "plugincontract/guest/module.h"
#include "plugincontract/problem/problem.h"
#include "wasm/runtime.h"

namespace zar::plugincontract::guest {
namespace {

// The engine the guests of the running test compile for.
GuestSettings settings;

CompiledGuest compiled(const std::string& name, GuestSettings with = settings) {
  auto text = base::ReadFileLimited(std::string(ZAR_PLUGIN_GUEST_DIR) + "/" + name + ".wasm", 1 << 24);
  EXPECT_TRUE(text) << name;
  auto g = CompileGuestModule(base::Context::Background(),
                              std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()), with);
  EXPECT_TRUE(g) << name << ": " << g.error().Message();
  EXPECT_EQ(g->Runtime->EngineName(), with.Engine == GuestEngine::Interpreter ? "interpreter" : "compiler");
  return std::move(*g);
}

// Every case of the guest interface runs on each engine, with the same expectations; on
// the tiered road the calls of a case start on the interpreter and move to native code
// whenever it comes.
class GuestInvoke : public ::testing::TestWithParam<GuestEngine> {
 protected:
  void SetUp() override { settings.Engine = GetParam(); }
  void TearDown() override { settings = {}; }
};

INSTANTIATE_TEST_SUITE_P(Engines, GuestInvoke,
                         ::testing::Values(GuestEngine::Interpreter, GuestEngine::Compiler, GuestEngine::Tiered),
                         [](const auto& info) {
                           switch (info.param) {
                             case GuestEngine::Interpreter: return std::string("Interpreter");
                             case GuestEngine::Compiler: return std::string("Compiler");
                             case GuestEngine::Tiered: break;
                           }
                           return std::string("Tiered");
                         });

Result<GuestOutcome> invoke(const CompiledGuest& g, std::string_view op, std::string_view input = "{}",
                            const Blobs& blobs = {}, const HostCallFn& handler = {}) {
  return InvokeCompiledGuest(base::Context::Background(), g.Runtime, *g.Module, op, input, blobs, handler);
}

std::string issueOf(const Result<GuestOutcome>& r) {
  if (r) return "no failure";
  const auto* i = r.error().As<PackageIssue>();
  return i ? i->Message() : "plain: " + r.error().Message();
}

TEST_P(GuestInvoke, OutputAndProblemSlots) {
  auto g = compiled("echo");
  auto echo = invoke(g, "echo", R"({"a":1})");
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(echo->Returned, 7);
  EXPECT_EQ(echo->Output, R"({"a":1})");
  EXPECT_FALSE(echo->Problem);

  auto none = invoke(g, "none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Output);
  EXPECT_FALSE(none->Problem);

  // The second output and a problem after it are both refused with 1.
  auto slots = invoke(g, "slots");
  ASSERT_TRUE(slots);
  EXPECT_EQ(slots->Output, R"({"first":true})");
  EXPECT_EQ(slots->OutputBlobs, (Blobs{{1, "[0,1,1]"}}));

  // A zero-length output stores nothing, so the problem that follows is kept.
  auto empty = invoke(g, "empty", "not json");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Output);
  EXPECT_EQ(empty->Problem, "not json");
}

TEST_P(GuestInvoke, BlobTables) {
  auto g = compiled("blob");
  auto r = invoke(g, "blobs", "{}", {{1, "content"}, {2, "head"}});
  ASSERT_TRUE(r) << r.error().Message();
  // len, read all, read at the end, beyond, negative capacity, unknown handle; the
  // first created handle after inputs 1 and 2; writes: at 0, appending, past the end,
  // into an input; drop; commit of the kept and of the dropped blob; grown length.
  EXPECT_EQ(r->Output, "[7,7,0,-1,-1,-1,3,0,0,-1,-1,0,0,-1,5]");
  // The dropped blob is gone; the uncommitted-but-kept one is returned.
  EXPECT_EQ(r->OutputBlobs, (Blobs{{3, "abcde"}}));
  auto empty_input = invoke(g, "blobs", "{}", {{1, ""}});
  ASSERT_TRUE(empty_input);
  EXPECT_EQ(empty_input->Output, "[0,0,0,-1,-1,-1,2,0,0,-1,-1,0,0,-1,5]");
}

TEST_P(GuestInvoke, HostCallsAndAnswerBlobs) {
  auto g = compiled("hostcall");
  json::Value seen;
  HostCallFn handler = [&](const json::Value& req) -> Result<json::Value> {
    seen = req;
    return *json::Parse(R"({"schema":"zar.plugin.host.result/v1","output":{},)"
                        R"("blobs":[{"handle":"7"},{"handle":3},{"handle":"9"},{"handle":3.5}],)"
                        R"("_zar_host_blob_payloads":{"7":"c2V2ZW4=","3":"dGhyZWU="}})");
  };
  auto r = invoke(g, "call", R"({"capability":"plugin.state"})", {}, handler);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(seen, *json::Parse(R"({"capability":"plugin.state"})"));
  auto out = json::Parse(*r->Output);
  ASSERT_TRUE(out) << *r->Output;
  // Blob 3 is renumbered first (handle 1), then 7 (handle 2); the response takes 3.
  std::string answer =
      R"({"blobs":[{"handle":"2"},{"handle":1},{"handle":"9"},{"handle":3.5}],"output":{},"schema":"zar.plugin.host.result/v1"})";
  int64_t len = static_cast<int64_t>(answer.size());
  EXPECT_EQ(*out, *json::Parse(R"({"codes":[3,)" + std::to_string(len) + ",-1," + std::to_string(len) + "," +
                               std::to_string(len) + R"(,0,-1],"answer":)" + answer + "}"));
  EXPECT_EQ(r->OutputBlobs, (Blobs{{1, "three"}, {2, "seven"}}));

  // A failing handler, no handler and a request that is not an object all give 0.
  HostCallFn failing = [](const json::Value&) -> Result<json::Value> { return Fail("down"); };
  for (auto [input, h] : std::vector<std::pair<std::string, HostCallFn>>{
           {"{}", failing}, {"{}", HostCallFn()}, {"[1]", handler}}) {
    auto f = invoke(g, "call", input, {}, h);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f->Output, R"({"codes":[0,-1,-1,-1,-1,0,-1],"answer":null})") << input;
  }
}

TEST_P(GuestInvoke, FailuresEndOnlyTheInvocation) {
  auto trap = compiled("trap");
  for (std::string op : {"trap", "deep", "oob"}) {
    auto r = invoke(trap, op);
    ASSERT_FALSE(r) << op;
    ASSERT_TRUE(r.error().As<PackageIssue>()) << op;
    EXPECT_EQ(r.error().As<PackageIssue>()->Code, "plugin.wasm_invalid") << op;
    // A fresh instance serves the next call.
    auto ok = invoke(trap, "fine");
    ASSERT_TRUE(ok) << op << ": " << ok.error().Message();
    EXPECT_EQ(ok->Output, R"({"ok":true})");
  }
  EXPECT_EQ(issueOf(invoke(compiled("noresult"), "x")), "plugin.wasm_invalid: zar_invoke returned unexpected arity");
  // The ABI check comes before zar_alloc, which would trap in this guest.
  EXPECT_EQ(issueOf(invoke(compiled("abi2"), "x")),
            "plugin.abi_unsupported: guest ABI major 2 is unsupported (host supports 1)");
  auto wrong = issueOf(invoke(compiled("wrongsig"), "x"));
  EXPECT_EQ(wrong.rfind("plugin.wasm_invalid: ", 0), 0u) << wrong;
  EXPECT_EQ(issueOf(invoke(compiled("noinvoke"), "x")), "plugin.wasm_invalid: missing zar_invoke export");
}

// The manifest's memory limit: growth stops at it, a guest that starts above it fails
// that invocation only, and without a limit growth goes past it.
TEST_P(GuestInvoke, MemoryLimit) {
  auto limited = compiled("grow", {64, GetParam()});  // memory_mib = 4
  for (int round = 0; round < 2; round++) {
    auto r = invoke(limited, "grow");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Output, R"({"pages":64})");
  }
  auto big = compiled("bigmem", {64, GetParam()});
  EXPECT_EQ(issueOf(invoke(big, "x")),
            "plugin.wasm_invalid: wasm: link failed: memory of 100 pages exceeds the limit of 64 pages");
  EXPECT_TRUE(invoke(big, "x").error().As<PackageIssue>());
  EXPECT_TRUE(invoke(compiled("bigmem", {0, GetParam()}), "x"));
  EXPECT_TRUE(invoke(compiled("bigmem", {100, GetParam()}), "x"));
}

// The failures of the guest interface read the same on both engines.
TEST(GuestEngines, FailAlike) {
  struct Case {
    const char* guest;
    const char* op;
  } cases[] = {{"trap", "trap"}, {"trap", "deep"},  {"trap", "oob"},     {"noresult", "x"},
               {"abi2", "x"},    {"wrongsig", "x"}, {"noinvoke", "x"}, {"echo", "echo"}};
  for (const auto& c : cases) {
    auto interpreted = issueOf(invoke(compiled(c.guest, {0, GuestEngine::Interpreter}), c.op, R"({"a":1})"));
    auto native = issueOf(invoke(compiled(c.guest, {0, GuestEngine::Compiler}), c.op, R"({"a":1})"));
    // The interpreter adds the faulting address to an access outside memory.
    if (auto at = interpreted.find("out of bounds memory access"); at != std::string::npos) {
      interpreted.resize(at + std::string_view("out of bounds memory access").size());
    }
    EXPECT_EQ(interpreted, native) << c.guest << " " << c.op;
  }
}

// A tiered guest whose native code is held back: calls run on the interpreter until it
// is let go, and on native code once it is there, with the same results.
struct HeldGuest {
  std::promise<void> release;
  CompiledGuest guest;

  explicit HeldGuest(const std::string& name, uint32_t memory_pages = 0) {
    GuestSettings with{memory_pages, GuestEngine::Tiered};
    with.BeforeNativeCompile = [held = release.get_future().share()] { held.wait(); };
    guest = compiled(name, with);
  }
  ~HeldGuest() { Release(); }
  void Release() {
    if (!released_) release.set_value();
    released_ = true;
  }

 private:
  bool released_ = false;
};

// Calls before and after the move give the same outputs, the memory limit included.
TEST(TieredGuest, MovesToNativeCodeBetweenCalls) {
  struct Case {
    const char* guest;
    uint32_t pages;
    const char* op;
    const char* input;
    const char* output;
  } cases[] = {{"echo", 0, "echo", R"({"a":1})", R"({"a":1})"}, {"grow", 64, "grow", "{}", R"({"pages":64})"}};
  for (const auto& c : cases) {
    HeldGuest held(c.guest, c.pages);
    auto call = [&](const char* engine) {
      EXPECT_EQ(held.guest.Module->EngineName(), engine) << c.guest;
      auto r = invoke(held.guest, c.op, c.input);
      ASSERT_TRUE(r) << c.guest << ": " << r.error().Message();
      EXPECT_EQ(r->Output, c.output) << c.guest << " on the " << engine;
    };
    call("interpreter");
    call("interpreter");
    held.Release();
    EXPECT_EQ(held.guest.Module->AwaitNative(), std::nullopt);
    call("compiler");
  }
}

// An interpreted call that would make a host call, or that fails, is begun afresh on
// native code: the host sees the request once, and a trap reads as the compiler words
// it, whenever the native code comes.
TEST(TieredGuest, HostCallsAndFailuresWaitForNativeCode) {
  HeldGuest calls("hostcall");
  std::atomic<int> seen{0};
  HostCallFn handler = [&](const json::Value&) -> Result<json::Value> {
    seen++;
    return *json::Parse(R"({"schema":"zar.plugin.host.result/v1","output":{"n":1}})");
  };
  Result<GuestOutcome> called = Fail("not run");
  std::thread caller([&] { called = invoke(calls.guest, "call", R"({"capability":"plugin.state"})", {}, handler); });
  calls.Release();
  caller.join();
  ASSERT_TRUE(called) << called.error().Message();
  EXPECT_EQ(seen.load(), 1);
  auto native = invoke(compiled("hostcall", {0, GuestEngine::Compiler}), "call", R"({"capability":"plugin.state"})",
                       {}, handler);
  ASSERT_TRUE(native);
  EXPECT_EQ(called->Output, native->Output);

  HeldGuest traps("trap");
  Result<GuestOutcome> trapped = Fail("not run");
  std::thread trapper([&] { trapped = invoke(traps.guest, "oob"); });
  traps.Release();
  trapper.join();
  EXPECT_EQ(issueOf(trapped), issueOf(invoke(compiled("trap", {0, GuestEngine::Compiler}), "oob")));
}

TEST(HostEnvelopes, AttachBlobPayloads) {
  EXPECT_EQ(*AttachHostBlobPayloads(R"({"b": 1})", {}), R"({"b": 1})");
  EXPECT_EQ(*AttachHostBlobPayloads(R"({"b": 1})", {{4, "x"}}), R"({"_zar_host_blob_payloads":{"4":"eA=="},"b":1})");
  EXPECT_FALSE(AttachHostBlobPayloads("nope", {{4, "x"}}));
}

}  // namespace
}  // namespace zar::plugincontract::guest
