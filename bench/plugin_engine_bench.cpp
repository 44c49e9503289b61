// The engines under the plugin-worker child, side by side in one run:
// - the counting guest's zar_invoke (an i64 counted to 100,000,000) through a child on
//   the compiling engine (its first invoke and the next), beside node running the same
//   module's export, and beside the same child on the interpreter;
// - a child's cold start (spawn, hello, load, ready) plus its first invoke of the echo
//   guest, on each engine (median of 31 paired rounds).
// Printed as `row | label | zar | peer | ratio |`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/process.h"
#include "plugincontract/worker/frame.h"

namespace wk = zar::plugincontract::worker;
using Clock = std::chrono::steady_clock;

namespace {

std::string guestPath(const char* name) { return std::string(ZAR_PLUGIN_GUEST_DIR) + "/" + name + ".wasm"; }

std::string guest(const char* name) {
  std::ifstream in(guestPath(name), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

zar::json::Value frame(std::string_view type, std::string id) {
  return zar::json::Value::MakeObject({{"schema", zar::json::Value(wk::kFrameSchema)},
                                       {"type", zar::json::Value(type)},
                                       {"messageId", zar::json::Value(std::move(id))},
                                       {"protocolMajor", zar::json::Value(1)}});
}

std::string pathEnv() { return std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"); }

struct Child {
  zar::platform::Child proc;
  std::optional<wk::FrameReader> in;
  std::optional<wk::FrameWriter> out;
  int next = 0;

  // interpreted: the child cannot load the compiling engine and stands in with the
  // interpreter, as on a machine without the library.
  bool Start(const std::string& module, bool interpreted) {
    zar::platform::SpawnOptions o;
    o.argv = {ZAR_BIN, "plugin-worker"};
    o.env = {pathEnv()};
    if (interpreted) o.env.push_back("ZAR_WASM_COMPILER_LIBRARY=/nonexistent/libjavascriptcore.so");
    o.std_in = zar::platform::Stdio::Pipe();
    o.std_out = zar::platform::Stdio::Pipe();
    o.std_err = zar::platform::Stdio::Null();
    auto c = zar::platform::Spawn(std::move(o));
    if (!c) return false;
    proc = std::move(*c);
    in.emplace(proc.Stdout().Get());
    out.emplace(proc.Stdin().Get());
    if (!wk::ReadWorkerFrame(*in, "B")) return false;
    if (!wk::WriteWorkerFrame(*out, "B", frame("hello", "p-hello-1"))) return false;
    if (!wk::WriteWorkerFrame(*out, "B", frame("load", "p-load-1"), module)) return false;
    auto ready = wk::ReadWorkerFrame(*in, "B");
    return ready && wk::TextMember(ready->Header, "type") == "ready";
  }
  bool Invoke(const std::string& op, const std::string& input) {
    auto h = frame("invoke", "c" + std::to_string(++next));
    h.Set("operation", op);
    if (!wk::WriteWorkerFrame(*out, "B", h, input)) return false;
    auto r = wk::ReadWorkerFrame(*in, "B");
    return r && wk::TextMember(r->Header, "type") == "result";
  }
  void Stop() {
    proc.Stdin().Reset();
    (void)proc.Wait();
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The first invoke of the counting guest in a started child, in ms; with second, the
// next one in the same child too (the first of a tiered child also waits for the
// compiling engine to open and compile the guest).
double countInChild(bool interpreted, double* second = nullptr) {
  Child c;
  if (!c.Start(guest("count"), interpreted)) return -1;
  auto t0 = Clock::now();
  bool ok = c.Invoke("count", "{}");
  double took = ms(Clock::now() - t0);
  if (ok && second) {
    t0 = Clock::now();
    ok = c.Invoke("count", "{}");
    *second = ms(Clock::now() - t0);
  }
  c.Stop();
  return ok ? took : -1;
}

// node running the same export once the module is instantiated, in ms.
double countInNode() {
  std::string script = "/tmp/zar-plugin-engine-bench.js";
  std::ofstream(script) << "const fs=require('fs');\n"
                           "const m=new WebAssembly.Module(fs.readFileSync(process.argv[2]));\n"
                           "const i=new WebAssembly.Instance(m,{zar_plugin_v1:{output_set:()=>0}});\n"
                           "const t0=process.hrtime.bigint();\n"
                           "i.exports.zar_invoke(0,0,0,0);\n"
                           "console.log(Number(process.hrtime.bigint()-t0)/1e6);\n";
  std::string cmd = "node " + script + " " + guestPath("count");
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double took = -1;
  if (fscanf(p, "%lf", &took) != 1) took = -1;
  pclose(p);
  return took;
}

// A cold start plus the first echo invoke, in ms.
double coldStart(const std::string& module, bool interpreted) {
  Child c;
  auto t0 = Clock::now();
  if (!c.Start(module, interpreted) || !c.Invoke("echo", R"({"a":1})")) return -1;
  double took = ms(Clock::now() - t0);
  c.Stop();
  return took;
}

double median(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

void row(const char* label, double zar, double peer, const char* unit) {
  std::printf("row | %s | %.1f %s | %.1f %s | %.2fx |\n", label, zar, unit, peer, unit, peer > 0 ? zar / peer : 0.0);
}

}  // namespace

int main() {
  double second = -1;
  double compiled = countInChild(false, &second);
  double node = countInNode();
  double interpreted = countInChild(true);
  row("count to 1e8: a fresh worker's first zar_invoke (compiler) vs node", compiled, node, "ms");
  row("count to 1e8: the next zar_invoke in that worker vs node", second, node, "ms");
  row("count to 1e8: worker on the compiler vs on the interpreter", compiled, interpreted, "ms");
  // Paired: each round starts one child of each kind, so that both see the same load.
  std::vector<double> cold_compiled, cold_interpreted;
  std::string echo = guest("echo");
  for (int i = 0; i < 31; i++) {
    cold_compiled.push_back(coldStart(echo, false));
    cold_interpreted.push_back(coldStart(echo, true));
    if (cold_compiled.back() < 0 || cold_interpreted.back() < 0) return 1;
  }
  row("worker cold start + first invoke: compiler vs interpreter", median(cold_compiled), median(cold_interpreted),
      "ms");
  return compiled < 0 || node < 0 || interpreted < 0;
}
