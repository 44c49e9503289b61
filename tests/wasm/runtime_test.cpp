#include "wasm/runtime.h"

#include "../support/tempdir.h"
#include "base/context.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace w = zar::wasm;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Guest(const std::string& name) {
  std::ifstream in(std::string(ZAR_WASM_GUEST_DIR) + "/" + name + ".wasm", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return {s.begin(), s.end()};
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::shared_ptr<w::Runtime> NewRuntime(w::RuntimeConfig cfg = {}) {
  auto rt = w::Runtime::New(cfg);
  EXPECT_TRUE(rt.has_value());
  EXPECT_TRUE((*rt)->AddWasi().has_value());
  return *rt;
}

w::StopFn StopAfter(std::chrono::milliseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  return [deadline]() -> std::optional<zar::Error> {
    if (std::chrono::steady_clock::now() >= deadline) return zar::Error(std::string("deadline passed"));
    return std::nullopt;
  };
}

// The shared temporary folder, named for this suite, as a path for std::filesystem.
class TempDir : public zar::testing::TempDir {
 public:
  TempDir() : zar::testing::TempDir("zar-wasm-") {}
  fs::path path() const { return Path(); }
};

// A runtime with the "env" module that core.wat imports.
std::shared_ptr<w::Runtime> CoreRuntime(w::RuntimeConfig cfg = {}) {
  auto rt = NewRuntime(cfg);
  w::HostModule env{"env", {}};
  env.Functions.push_back({"add", {{w::ValType::I32, w::ValType::I32}, {w::ValType::I32}},
                           [](w::Caller& c, std::span<const w::Value> a, std::span<w::Value> r) -> zar::Status {
                             // Reads guest memory too, to show the caller's memory is reachable.
                             auto bytes = c.Range(16, 10);
                             if (!bytes || std::string(bytes->begin(), bytes->end()) != "guest data") {
                               return zar::Fail("memory not visible");
                             }
                             r[0] = w::Value::I32(a[0].AsI32() + a[1].AsI32());
                             return {};
                           }});
  env.Functions.push_back({"fail", {}, [](w::Caller&, std::span<const w::Value>, std::span<w::Value>) -> zar::Status {
                             return zar::Fail("host says no");
                           }});
  EXPECT_TRUE(rt->RegisterHostModule(env).has_value());
  return rt;
}

// The core behaviour, run on each engine; the compiling one must really be in use.
class WasmEngines : public ::testing::TestWithParam<w::EngineKind> {
 protected:
  std::shared_ptr<w::Runtime> Core(w::RuntimeConfig cfg = {}) {
    cfg.Engine = GetParam();
    auto rt = CoreRuntime(cfg);
    EXPECT_EQ(rt->EngineName(), GetParam() == w::EngineKind::Compiler ? "compiler" : "interpreter");
    return rt;
  }
  std::shared_ptr<w::Runtime> Bare(w::RuntimeConfig cfg = {}) {
    cfg.Engine = GetParam();
    return NewRuntime(cfg);
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, WasmEngines,
                         ::testing::Values(w::EngineKind::Interpreter, w::EngineKind::Compiler),
                         [](const auto& info) {
                           return std::string(info.param == w::EngineKind::Compiler ? "Compiler" : "Interpreter");
                         });

}  // namespace

TEST_P(WasmEngines, HostFunctionsValuesAndFeatures) {
  auto rt = Core();
  EXPECT_FALSE(rt->RegisterHostModule({"env", {}}).has_value());
  auto mod = rt->Compile(Guest("core"));
  ASSERT_TRUE(mod.has_value()) << mod.error().Message();
  auto inst = rt->Instantiate(**mod, {});
  ASSERT_TRUE(inst.has_value()) << inst.error().Message();
  auto& in = **inst;

  std::vector<w::Value> args{w::Value::I32(40), w::Value::I32(2)};
  auto r = in.Call("call_add", args);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)[0].AsI32(), 42);

  std::vector<w::Value> pair_args{w::Value::I64(0x1'8000'0000LL)};
  auto pair = in.Call("pair", pair_args);
  ASSERT_TRUE(pair.has_value());
  ASSERT_EQ(pair->size(), 2u);  // multi-value
  EXPECT_EQ((*pair)[0].AsI64(), -2147483648LL);  // sign extension
  EXPECT_EQ((*pair)[1].AsF64(), 6442450944.0);

  std::vector<w::Value> big{w::Value::F64(1e30)};
  EXPECT_EQ((*in.Call("sat", big))[0].AsI32(), INT32_MAX);  // saturating conversion
  EXPECT_TRUE(in.Call("fill", {}).has_value());             // bulk memory
  EXPECT_EQ(*in.Read(0, 2), std::string("\x07\x07"));
  EXPECT_EQ((*in.Call("simd", {}))[0].AsI32(), 44);

  auto failed = in.Call("call_fail", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "host says no");

  EXPECT_FALSE(in.Call("nope", {}).has_value());
  EXPECT_FALSE(in.Call("call_add", {}).has_value());  // wrong arity
}

TEST_P(WasmEngines, TrapsComeBackAsErrors) {
  auto rt = Core();
  auto mod = rt->Compile(Guest("core"));
  ASSERT_TRUE(mod.has_value());
  auto inst = std::move(*rt->Instantiate(**mod, {}));
  std::vector<w::Value> zero_div{w::Value::I32(1), w::Value::I32(0)};
  std::vector<w::Value> far{w::Value::I32(1 << 20)};
  std::vector<w::Value> one{w::Value::I32(1)};
  struct Case {
    const char* fn;
    std::span<const w::Value> args;
    const char* text;
  } cases[] = {
      {"unreachable", {}, "unreachable"},
      {"div", zero_div, "divide by zero"},
      {"load", far, "out of bounds"},
      {"recurse", one, "exhausted"},
  };
  for (auto& c : cases) {
    auto r = inst->Call(c.fn, c.args);
    ASSERT_FALSE(r.has_value()) << c.fn;
    EXPECT_TRUE(r.error().Is(w::ErrTrap)) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.text), std::string::npos) << r.error().Message();
  }
  // The instance still serves calls after a trap.
  std::vector<w::Value> args{w::Value::I32(1), w::Value::I32(2)};
  EXPECT_EQ((*inst->Call("call_add", args))[0].AsI32(), 3);
}

TEST_P(WasmEngines, MemoryCap) {
  w::RuntimeConfig cfg;
  cfg.MemoryLimitPages = 4;
  auto rt = Core(cfg);
  auto big = rt->Compile(Guest("bigmem"));
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Is(w::ErrInvalidModule));

  auto inst = std::move(*rt->Instantiate(**rt->Compile(Guest("core")), {}));
  std::vector<w::Value> three{w::Value::I32(3)}, one{w::Value::I32(1)};
  EXPECT_EQ((*inst->Call("grow", three))[0].AsI32(), 1);  // 1 -> 4 pages
  EXPECT_EQ((*inst->Call("grow", one))[0].AsI32(), -1);   // refused beyond the cap
  EXPECT_EQ(inst->Memory().size(), 4u * 65536);

  EXPECT_EQ(w::PagesForBytes(0), 0u);
  EXPECT_EQ(w::PagesForBytes(1), 1u);
  EXPECT_EQ(w::PagesForBytes(536870912), 8192u);
  EXPECT_EQ(w::PagesForBytes(5LL << 30), 65536u);
}

TEST_P(WasmEngines, InvalidModulesAndLinkErrors) {
  auto rt = Bare();
  std::vector<uint8_t> junk{0, 'a', 's', 'm', 2, 0, 0, 0};
  auto bad = rt->Compile(junk);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(w::ErrInvalidModule));

  auto mod = rt->Compile(Guest("core"));  // imports env, which this runtime lacks
  ASSERT_TRUE(mod.has_value());
  auto inst = rt->Instantiate(**mod, {});
  ASSERT_FALSE(inst.has_value());
  EXPECT_TRUE(inst.error().Is(w::ErrLink)) << inst.error().Message();

  // A host function whose signature differs from the import is refused at link time.
  w::HostModule env{"env", {}};
  env.Functions.push_back({"add", {{w::ValType::I32}, {w::ValType::I32}},
                           [](w::Caller&, std::span<const w::Value>, std::span<w::Value>) -> zar::Status { return {}; }});
  env.Functions.push_back({"fail", {}, [](w::Caller&, std::span<const w::Value>, std::span<w::Value>) -> zar::Status { return {}; }});
  ASSERT_TRUE(rt->RegisterHostModule(env).has_value());
  auto mismatched = rt->Instantiate(**mod, {});
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_TRUE(mismatched.error().Is(w::ErrLink)) << mismatched.error().Message();

  ASSERT_TRUE(rt->Close().has_value());
  EXPECT_TRUE(rt->Compile(Guest("core")).error().Is(w::ErrRuntimeClosed));
}

// An instance limit below the runtime's: growing past it answers -1, a module that
// starts larger compiles but each instantiation fails, and the runtime goes on serving.
TEST_P(WasmEngines, InstanceMemoryLimit) {
  w::RuntimeConfig cfg;
  cfg.InstanceMemoryPages = 4;
  auto rt = Core(cfg);
  auto big = rt->Compile(Guest("bigmem"));
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  for (int round = 0; round < 2; round++) {
    auto refused = rt->Instantiate(**big, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(w::ErrLink)) << refused.error().Message();
    EXPECT_NE(refused.error().Message().find("memory of 300 pages exceeds the limit of 4 pages"), std::string::npos)
        << refused.error().Message();

    auto inst = rt->Instantiate(**rt->Compile(Guest("core")), {});
    ASSERT_TRUE(inst.has_value()) << inst.error().Message();
    std::vector<w::Value> three{w::Value::I32(3)}, one{w::Value::I32(1)};
    EXPECT_EQ((*(*inst)->Call("grow", three))[0].AsI32(), 1);
    EXPECT_EQ((*(*inst)->Call("grow", one))[0].AsI32(), -1);
    EXPECT_EQ((*inst)->Memory().size(), 4u * 65536);
  }

  // Without a limit of its own an instance grows past it, and starts larger too.
  auto open = Core();
  auto inst = std::move(*open->Instantiate(**open->Compile(Guest("core")), {}));
  std::vector<w::Value> many{w::Value::I32(1000)};
  EXPECT_EQ((*inst->Call("grow", many))[0].AsI32(), 1);
  EXPECT_TRUE(open->Instantiate(**open->Compile(Guest("bigmem")), {}).has_value());
}

// Features beyond the 2.0 core are refused unless the runtime asks for them.
TEST_P(WasmEngines, LaterFeaturesAreRefused) {
  auto rt = Bare();
  // (func $f (return_call $f)), a tail call.
  std::vector<uint8_t> tail{0, 'a', 's', 'm', 1, 0, 0, 0, 1, 4, 1, 0x60, 0, 0, 3, 2, 1, 0,
                            10, 6, 1, 4, 0, 0x12, 0, 0x0b};
  // (memory 1 1 shared), threads.
  std::vector<uint8_t> shared{0, 'a', 's', 'm', 1, 0, 0, 0, 5, 4, 1, 3, 1, 1};
  for (const auto* bytes : {&tail, &shared}) {
    auto r = rt->Compile(*bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(w::ErrInvalidModule)) << r.error().Message();
  }
  w::RuntimeConfig cfg;
  cfg.TailCalls = true;
  EXPECT_TRUE(Bare(cfg)->Compile(tail).has_value());
}

// A tiered module runs on the interpreter until its native code is there and natively
// after, under the same instance memory limit; an instance keeps the engine it began on.
TEST(WasmRuntime, TieredModulesMoveToNativeCode) {
  std::promise<void> release;
  w::RuntimeConfig cfg;
  cfg.Engine = w::EngineKind::Tiered;
  cfg.InstanceMemoryPages = 4;
  cfg.BeforeNativeCompile = [held = release.get_future().share()] { held.wait(); };
  auto rt = CoreRuntime(cfg);
  EXPECT_EQ(rt->EngineName(), "compiler");
  auto mod = rt->Compile(Guest("core"));
  ASSERT_TRUE(mod.has_value()) << mod.error().Message();
  EXPECT_TRUE((*mod)->NativePending());
  auto interpreted = std::move(*rt->Instantiate(**mod, {}));
  release.set_value();
  EXPECT_EQ((*mod)->AwaitNative(), std::nullopt);
  EXPECT_FALSE((*mod)->NativePending());
  EXPECT_EQ((*mod)->NativeFailure(), std::nullopt);
  auto native = std::move(*rt->Instantiate(**mod, {}));
  EXPECT_EQ(interpreted->EngineName(), "interpreter");
  EXPECT_EQ(native->EngineName(), "compiler");
  for (auto* inst : {interpreted.get(), native.get()}) {
    std::vector<w::Value> add{w::Value::I32(40), w::Value::I32(2)}, three{w::Value::I32(3)}, one{w::Value::I32(1)};
    EXPECT_EQ((*inst->Call("call_add", add))[0].AsI32(), 42) << inst->EngineName();
    EXPECT_EQ((*inst->Call("grow", three))[0].AsI32(), 1) << inst->EngineName();
    EXPECT_EQ((*inst->Call("grow", one))[0].AsI32(), -1) << inst->EngineName();
    auto trap = inst->Call("unreachable", {});
    ASSERT_FALSE(trap.has_value());
    EXPECT_EQ(trap.error().Message(), "wasm trap: unreachable executed") << inst->EngineName();
  }
}

TEST(WasmRuntime, InterruptsEndlessLoops) {
  auto rt = CoreRuntime();
  auto inst = std::move(*rt->Instantiate(**rt->Compile(Guest("core")), {}));
  auto started = std::chrono::steady_clock::now();
  auto r = inst->Call("spin", {}, StopAfter(std::chrono::milliseconds(50)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(w::ErrInterrupted)) << r.error().Message();
  EXPECT_NE(r.error().Message().find("deadline passed"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // A context deadline, whose reason stays comparable.
  auto timed = zar::base::WithTimeout(zar::base::Context::Background(), std::chrono::milliseconds(40));
  auto by_ctx = inst->Call("spin", {}, w::StopOnDone(timed.ctx));
  ASSERT_FALSE(by_ctx.has_value());
  EXPECT_TRUE(by_ctx.error().Is(w::ErrInterrupted));
  EXPECT_TRUE(by_ctx.error().Is(zar::base::ErrDeadlineExceeded)) << by_ctx.error().Message();

  // From another thread, through a flag, and in a start section.
  std::atomic<bool> flag{false};
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    flag = true;
  });
  w::StopFn by_flag = [&]() -> std::optional<zar::Error> {
    if (flag) return zar::Error(std::string("canceled"));
    return std::nullopt;
  };
  auto looping = rt->Instantiate(**rt->Compile(Guest("startloop")), {}, by_flag);
  ASSERT_FALSE(looping.has_value());
  EXPECT_TRUE(looping.error().Is(w::ErrInterrupted)) << looping.error().Message();
}

TEST(WasmWasi, StdoutArgsEnvAndExitCodes) {
  auto rt = NewRuntime();
  auto mod = rt->Compile(Guest("hello"));
  ASSERT_TRUE(mod.has_value()) << mod.error().Message();
  for (int code : {0, 3}) {
    auto out = std::make_shared<w::Buffer>();
    auto err = std::make_shared<w::Buffer>();
    w::InstanceConfig cfg;
    cfg.Args = {"greeter", std::to_string(code)};
    cfg.Env = {{"WHO", "zar"}};
    cfg.Stdout = out;
    cfg.Stderr = err;
    auto inst = rt->Instantiate(**mod, cfg);
    if (code == 0) {
      ASSERT_TRUE(inst.has_value()) << inst.error().Message();
    } else {
      ASSERT_FALSE(inst.has_value());
      EXPECT_EQ(w::ExitCodeOf(inst.error()), 3u);
      EXPECT_EQ(inst.error().Message(), "exit status 3");
    }
    EXPECT_EQ(out->Text(), "hello zar from greeter, 2 args\n");
    EXPECT_EQ(err->Text(), "to stderr\n");
  }
}

TEST(WasmWasi, NamedInstancesAreUnique) {
  auto rt = NewRuntime();
  auto mod = rt->Compile(Guest("echo"));
  ASSERT_TRUE(mod.has_value());
  auto in = std::make_shared<w::Pipe>();
  auto out = std::make_shared<w::Pipe>();
  w::InstanceConfig cfg;
  cfg.Name = "gs";
  cfg.Stdin = in;
  cfg.Stdout = out;
  // The guest runs on its own thread and talks through the pipes, as a session does.
  std::optional<zar::Status> ended;
  std::jthread guest([&] {
    auto r = rt->Instantiate(**mod, cfg);
    ended = r.has_value() ? zar::Status{} : zar::Status(std::unexpected(r.error()));
    out->CloseWrite();
  });
  ASSERT_TRUE(in->Write("ping\n").has_value());
  std::vector<uint8_t> reply(5);
  ASSERT_TRUE(out->ReadFull(reply).has_value());
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "PING\n");

  auto second = rt->Instantiate(**mod, cfg);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(w::ErrNameInUse));

  in->CloseWrite();
  guest.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value());
}

TEST(WasmWasi, FilesUnderAHostPreopenStayInside) {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::create_directory(data);
  std::ofstream(data / "in.txt") << "shout";
  std::ofstream(tmp.path() / "outside.txt") << "secret";
  fs::create_directory_symlink(tmp.path(), data / "link");

  auto rt = NewRuntime();
  auto mod = rt->Compile(Guest("files"));
  ASSERT_TRUE(mod.has_value());
  auto mount = w::OpenHostDir(data.string());
  ASSERT_TRUE(mount.has_value());
  auto out = std::make_shared<w::Buffer>();
  auto err = std::make_shared<w::Buffer>();
  w::InstanceConfig cfg;
  cfg.Stdout = out;
  cfg.Stderr = err;
  cfg.Mounts = {{"/data", *mount}};
  auto inst = rt->Instantiate(**mod, cfg);
  ASSERT_TRUE(inst.has_value()) << inst.error().Message() << " " << err->Text();
  EXPECT_EQ(Slurp(data / "out.txt"), "SHOUT");
  EXPECT_EQ(Slurp(data / "sub" / "moved.txt"), "tmp++");
  EXPECT_FALSE(fs::exists(data / "in.txt"));
  EXPECT_EQ(out->Text(),
            "moved size 5\n"
            "entry link\nentry out.txt\nentry sub\n"
            "open /data/../outside.txt: refused\n"
            "open /data/sub/../../outside.txt: refused\n"
            "open /data/link/outside.txt: refused\n"
            "open /etc/passwd: refused\n");
}

TEST(WasmWasi, FilesInAnInMemoryTree) {
  auto tree = std::make_shared<w::MemFs>();
  ASSERT_TRUE(tree->WriteFile("in.txt", "quiet").has_value());
  ASSERT_TRUE(tree->MkdirAll("link").has_value());
  auto rt = NewRuntime();
  auto mod = rt->Compile(Guest("files"));
  ASSERT_TRUE(mod.has_value());
  auto out = std::make_shared<w::Buffer>();
  w::InstanceConfig cfg;
  cfg.Stdout = out;
  cfg.Mounts = {{"/data", tree}};
  auto inst = rt->Instantiate(**mod, cfg);
  ASSERT_TRUE(inst.has_value()) << inst.error().Message();
  EXPECT_EQ(*tree->ReadFile("out.txt"), "QUIET");
  EXPECT_EQ(*tree->ReadFile("sub/moved.txt"), "tmp++");
  EXPECT_FALSE(tree->ReadFile("in.txt").has_value());
  EXPECT_EQ(*tree->List("."), (std::vector<std::string>{"link", "out.txt", "sub"}));
}

TEST(WasmWasi, EscapesAreRefusedByTheMountItself) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "root");
  std::ofstream(tmp.path() / "secret") << "x";
  fs::create_symlink(tmp.path() / "secret", tmp.path() / "root" / "abs");
  fs::create_symlink("../secret", tmp.path() / "root" / "rel");
  auto mount = *w::OpenHostDir((tmp.path() / "root").string());
  for (const char* p : {"abs", "rel"}) {
    std::unique_ptr<w::File> f;
    EXPECT_EQ(mount->Open(p, {}, &f), w::Errno::NotCapable) << p;
    w::FileStat st;
    EXPECT_EQ(mount->Stat(p, true, &st), w::Errno::NotCapable) << p;
    EXPECT_EQ(mount->Stat(p, false, &st), w::Errno::Success) << p;  // the link itself is inside
    EXPECT_EQ(st.type, w::FileType::SymbolicLink);
  }
  w::FileStat st;
  EXPECT_EQ(mount->Unlink("."), w::Errno::Perm);
  EXPECT_EQ(mount->Mkdir("d", 0755), w::Errno::Success);
  EXPECT_EQ(mount->Unlink("d"), w::Errno::IsDir);
  EXPECT_EQ(mount->Rmdir("abs"), w::Errno::NotDir);
  EXPECT_EQ(mount->Stat("d", true, &st), w::Errno::Success);
  EXPECT_EQ(st.type, w::FileType::Directory);
}

TEST(WasmWasi, AReadOnlyMountRefusesEveryChange) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "root");
  fs::create_directory(tmp.path() / "root" / "sub");
  std::ofstream(tmp.path() / "root" / "model.onnx") << "weights";
  auto mount = *w::OpenHostDir((tmp.path() / "root").string(), w::HostAccess::ReadOnly);
  std::unique_ptr<w::File> f;
  ASSERT_EQ(mount->Open("model.onnx", {}, &f), w::Errno::Success);
  uint8_t buf[16];
  size_t n = 0;
  EXPECT_EQ(f->Read(buf, &n), w::Errno::Success);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "weights");
  // Written through a descriptor opened for reading, the kernel refuses as well.
  const uint8_t byte = 'x';
  EXPECT_NE(f->Write(std::span(&byte, 1), &n), w::Errno::Success);
  struct Case {
    const char* what;
    w::OpenFlags flags;
  };
  for (const Case& c : {Case{"write", {.write = true}}, Case{"create", {.write = true, .create = true}},
                        Case{"truncate", {.truncate = true}}, Case{"append", {.write = true, .append = true}}}) {
    std::unique_ptr<w::File> g;
    EXPECT_EQ(mount->Open(c.what == std::string("create") ? "new" : "model.onnx", c.flags, &g), w::Errno::Rofs)
        << c.what;
  }
  EXPECT_EQ(mount->Mkdir("d", 0755), w::Errno::Rofs);
  EXPECT_EQ(mount->Rename("model.onnx", "m2"), w::Errno::Rofs);
  EXPECT_EQ(mount->Unlink("model.onnx"), w::Errno::Rofs);
  EXPECT_EQ(mount->Rmdir("sub"), w::Errno::Rofs);
  EXPECT_EQ(Slurp(tmp.path() / "root" / "model.onnx"), "weights");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path() / "root")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"model.onnx", "sub"}));
}

TEST(WasmWasi, FakeClockIsDeterministic) {
  auto rt = NewRuntime();
  auto mod = rt->Compile(Guest("clock"));
  ASSERT_TRUE(mod.has_value());
  auto out = std::make_shared<w::Buffer>();
  w::InstanceConfig cfg;
  cfg.Stdout = out;
  cfg.Clock = w::ClockMode::Fake;
  cfg.Random = [](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), 0xab); };
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt->Instantiate(**mod, cfg).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(15000));
  // The 20 ms sleep advances the fake monotonic clock instead of waiting.
  EXPECT_EQ(out->Text(),
            "wall 1640995200.000000000 1640995200.001000000\n"
            "mono 0 21000000\n"
            "random abababab\n");
}

TEST(WasmWasi, BlockedGuestsAreInterrupted) {
  auto rt = NewRuntime();
  // A guest asleep in poll_oneoff, and one waiting on an empty stdin pipe.
  auto sleeper = rt->Compile(Guest("sleep"));
  ASSERT_TRUE(sleeper.has_value());
  auto r = rt->Instantiate(**sleeper, {}, StopAfter(std::chrono::milliseconds(30)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(w::ErrInterrupted)) << r.error().Message();

  auto echo = rt->Compile(Guest("echo"));
  w::InstanceConfig cfg;
  cfg.Stdin = std::make_shared<w::Pipe>();
  auto waiting = rt->Instantiate(**echo, cfg, StopAfter(std::chrono::milliseconds(30)));
  ASSERT_FALSE(waiting.has_value());
  EXPECT_TRUE(waiting.error().Is(w::ErrInterrupted)) << waiting.error().Message();
}

TEST(WasmStreams, PipeEndsAndBackPressure) {
  w::Pipe p(4);
  std::jthread writer([&] {
    EXPECT_TRUE(p.Write("abcdefghij").has_value());  // waits for the reader twice
    p.CloseWrite();
  });
  std::string got;
  uint8_t buf[3];
  for (;;) {
    auto n = p.Read(buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "abcdefghij");

  // Writes and reads of sizes that never line up with the ring wrap round it many times.
  std::string sent(300000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 131 + i / 997) & 0xFF);
  w::Pipe ring(1000);
  std::jthread chunks([&] {
    size_t at = 0;
    for (size_t k = 1; at < sent.size(); k = k * 7 % 2503 + 1) {
      size_t n = std::min(k, sent.size() - at);
      EXPECT_TRUE(ring.Write(std::string_view(sent).substr(at, n)).has_value());
      at += n;
    }
    ring.CloseWrite();
  });
  std::string received;
  std::vector<uint8_t> rbuf(4096);
  for (size_t k = 3;; k = k * 5 % 1499 + 1) {
    auto n = ring.Read(std::span(rbuf).first(k));
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    received.append(reinterpret_cast<char*>(rbuf.data()), *n);
  }
  EXPECT_EQ(received, sent);

  w::Pipe closed;
  closed.CloseRead();
  EXPECT_TRUE(closed.Write("x").error().Is(w::ErrClosedPipe));
}
