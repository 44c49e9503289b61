#include "plugincontract/worker/child.h"

#include <unistd.h>

#include <ostream>
#include <span>
#include <utility>

#include "plugincontract/guest/invoke.h"
#include "plugincontract/guest/module.h"
#include "base/strings.h"
#include "plugincontract/problem/problem.h"
#include "version/version.h"
#include "wasm/runtime.h"

namespace zar::plugincontract::worker {

namespace {

constexpr std::string_view kFraming = "B";
constexpr std::string_view kDiag = "zar: plugin-worker: ";

json::Value frameHeader(std::string_view type, std::string id, std::string_view reply_to = {}) {
  json::Value h = json::Value::MakeObject({{"schema", json::Value(kFrameSchema)},
                                           {"type", json::Value(type)},
                                           {"messageId", json::Value(std::move(id))},
                                           {"protocolMajor", json::Value(1)}});
  if (!reply_to.empty()) h.Set("replyTo", std::string(reply_to));
  return h;
}

std::string problemDocument(std::string_view code, std::string_view detail) {
  json::Writer w;
  w.BeginObject();
  w.Key("code");
  w.String(code);
  w.Key("detail");
  w.String(detail);
  w.Key("schema");
  w.String(kProblemSchema);
  w.EndObject();
  return *std::move(w).Finish();
}

// An error that is itself a package issue keeps its code; any other, wrapping ones
// included, is an internal failure with the error's text.
std::pair<std::string, std::string> problemOf(const Error& err) {
  const auto* issue = err.As<PackageIssue>();
  if (issue && err.Causes().empty()) return {issue->Code, issue->Detail};
  return {"plugin.internal", err.Message()};
}

std::string wholeText(const Error& err) {
  if (const auto* issue = err.As<PackageIssue>()) return issue->Message();
  return err.Message();
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class Child {
 public:
  Child(FrameReader& in, FrameWriter& out, std::ostream& err) : in_(in), out_(out), err_(err) {}
  ~Child() {
    if (guest_.Runtime) (void)guest_.Runtime->Close();
  }

  int Run() {
    // The hello says which engine runs the guest, yet opening the compiler's library
    // and starting its engine take several times as long as a first invocation on the
    // interpreter: so only the library's file is looked for here, and the guest starts
    // on the interpreter while its native code is made beside it. The interpreter
    // stands in, said once, when the library is not there (here) or fails (later).
    auto missing = wasm::CompilerMissing();
    if (missing) sayInterpreted(*missing);
    auto hello = frameHeader("hello", nextID("w-hello"));
    hello.Set("zarVersion", ReleaseVersion());
    hello.Set("pid", static_cast<long long>(::getpid()));
    hello.Set("wasmEngine", missing ? "interpreter" : "compiler");
    if (auto st = write(hello); !st) return diag("hello: " + st.error().Message());

    auto parent_hello = ReadWorkerFrame(in_, kFraming);
    if (!parent_hello) return diag("read parent hello: " + parent_hello.error().Message());
    if (auto t = TextMember(parent_hello->Header, "type"); t != "hello") return diag("expected hello, got " + base::Quote(t));

    auto load = ReadWorkerFrame(in_, kFraming);
    if (!load) return diag("read load: " + load.error().Message());
    if (auto t = TextMember(load->Header, "type"); t != "load") return diag("expected load, got " + base::Quote(t));
    std::string load_id = TextMember(load->Header, "messageId");
    guest::GuestEngine engine = missing ? guest::GuestEngine::Interpreter : guest::GuestEngine::Tiered;
    if (auto failure = loadGuest(load->Body, memoryPages(load->Header), engine)) {
      (void)write(frameHeader("problem", "w-problem-1", load_id), problemDocument(failure->first, failure->second));
      return 1;
    }
    if (auto st = write(frameHeader("ready", nextID("w-ready"), load_id)); !st) {
      return diag("ready: " + st.error().Message());
    }
    int code = serve();
    // A library that failed to open is told even when no invocation came after.
    guest_.Module->StopNative();
    noteNativeFailure();
    return code;
  }

  std::string nextID(std::string_view word) { return Sprintf("%s-%d", word, ++counter_); }

 private:
  // The code and detail of a module that cannot be served, or nothing once compiled.
  std::optional<std::pair<std::string, std::string>> loadGuest(std::string_view module, uint32_t memory_pages,
                                                               guest::GuestEngine engine) {
    if (module.empty()) return std::pair<std::string, std::string>{"plugin.wasm_invalid", "empty module"};
    auto surface = guest::ScanGuestWASM(bytesOf(module));
    if (!surface) return std::pair<std::string, std::string>{"plugin.wasm_invalid", wholeText(surface.error())};
    auto issues = guest::ValidateGuestSurface(surface->Exports, surface->Imports);
    if (!issues.empty()) return std::pair<std::string, std::string>{issues[0].Code, issues[0].Detail};
    auto compiled = guest::CompileGuestModule(base::Context::Background(), bytesOf(module), {memory_pages, engine});
    if (!compiled) return std::pair<std::string, std::string>{"plugin.wasm_invalid", wholeText(compiled.error())};
    guest_ = std::move(*compiled);
    return std::nullopt;
  }

  // The guest's memory limit from the load's limits member; 0 (every guest's 65,536
  // pages) when absent or out of range.
  static uint32_t memoryPages(const json::Value& load) {
    const json::Value* limits = load.IsObject() ? load.Get("limits") : nullptr;
    const json::Value* pages = limits && limits->IsObject() ? limits->Get("memoryPages") : nullptr;
    auto n = pages && pages->IsNumber() ? pages->AsInt64() : std::nullopt;
    return n && *n >= 1 && *n <= 65536 ? static_cast<uint32_t>(*n) : 0;
  }

  int serve() {
    for (;;) {
      auto frame = ReadWorkerFrame(in_, kFraming);
      if (!frame) {
        if (frame.error().Is(ErrEndOfInput)) {
          (void)write(frameHeader("stopped", nextID("w-stopped")));
          return 0;
        }
        return diag("read: " + frame.error().Message());
      }
      std::string type = TextMember(frame->Header, "type");
      std::string id = TextMember(frame->Header, "messageId");
      if (type == "ping") {
        if (!write(frameHeader("pong", nextID("w-pong"), id))) return 1;
      } else if (type == "invoke") {
        if (!invoke(*frame)) return 1;
      } else if (type == "drain") {
        (void)write(frameHeader("stopped", nextID("w-stopped"), id));
        return 0;
      } else {
        return diag("unexpected frame " + base::Quote(type));
      }
    }
  }

  // False when a result could not be written, which ends the child.
  bool invoke(const WorkerFrame& frame) {
    std::string id = TextMember(frame.Header, "messageId");
    std::string operation = TextMember(frame.Header, "operation");
    auto call = ParseInvokeFrame(frame.Header, frame.Body);
    if (!call) {
      problemReply(call.error(), id);
      return true;
    }
    WorkerHostRelay relay{&in_, &out_, std::string(kFraming), [this](std::string_view w) { return nextID(w); }};
    auto outcome = guest::InvokeCompiledGuest(
        base::Context::Background(), guest_.Runtime, *guest_.Module, operation, call->Envelope, call->InputBlobs,
        [&relay](const json::Value& request) { return relay.Call(request); });
    noteNativeFailure();
    if (!outcome) {
      problemReply(outcome.error(), id);
      return true;
    }
    if (outcome->Problem) {
      (void)write(frameHeader("problem", nextID("w-problem"), id), *outcome->Problem);
      return true;
    }
    auto header = frameHeader("result", nextID("w-result"), id);
    if (auto map = encodeWorkerBlobPayloads(outcome->OutputBlobs)) header.Set("outputBlobPayloads", std::move(*map));
    // Output blobs travel base64-encoded in the header; ones that do not fit get a
    // problem for this invoke, and the child stays ready, rather than a failed write
    // that the parent would take for a lost worker.
    if (auto encoded = EncodeWorkerHeader(header); !encoded) {
      (void)write(frameHeader("problem", nextID("w-problem"), id),
                  problemDocument("plugin.limit_exceeded", "guest output blobs exceed frame header limit"));
      return true;
    }
    return write(header, outcome->Output ? std::string_view(*outcome->Output) : std::string_view("{}")).has_value();
  }

  void problemReply(const Error& err, std::string_view reply_to) {
    auto [code, detail] = problemOf(err);
    (void)write(frameHeader("problem", nextID("w-problem"), reply_to), problemDocument(code, detail));
  }

  Status write(const json::Value& header, std::string_view body = {}) {
    return WriteWorkerFrame(out_, kFraming, header, body);
  }

  void sayInterpreted(const std::string& why) {
    said_interpreted_ = true;
    err_ << kDiag << "compiling WebAssembly engine unavailable, guests run on the interpreter: " << why << "\n";
    err_.flush();
  }

  void noteNativeFailure() {
    if (said_interpreted_ || !guest_.Module) return;
    if (auto why = guest_.Module->NativeFailure()) sayInterpreted(*why);
  }

  int diag(const std::string& text) {
    err_ << kDiag << text << "\n";
    err_.flush();
    return 1;
  }

  FrameReader& in_;
  FrameWriter& out_;
  std::ostream& err_;
  int64_t counter_ = 0;  // the last message id number handed out
  bool said_interpreted_ = false;
  guest::CompiledGuest guest_;
};

}  // namespace

std::string ReleaseVersion() {
  std::string record = version::String();
  std::string_view first = std::string_view(record).substr(0, record.find('\n'));
  size_t blank = first.find(' ');
  return blank == std::string_view::npos ? std::string() : std::string(first.substr(blank + 1));
}

Result<json::Value> WorkerHostRelay::Call(const json::Value& request) {
  if (!stdin_ || !stdout_) return FailIssue("plugin.internal", "worker host relay unavailable");
  auto body = guest::MarshalHostEnvelope(request);
  if (!body) return FailIssue("plugin.internal", "host request encode failed");
  std::string word = "w-host-call";
  auto header = frameHeader("host_call", nextID ? nextID(word) : word);
  if (auto id = TextMember(request, "callId"); !id.empty()) header.Set("callId", std::move(id));
  ZAR_CHECK(WriteWorkerFrame(*stdout_, kind, header, *body));
  for (;;) {
    if (ctx.Done()) {
      auto st = ctx.Err();
      return Fail(st ? Error(std::string("context done")) : st.error());
    }
    WorkerFrame frame = ZAR_TRY(ReadWorkerFrame(*stdin_, kind));
    std::string type = TextMember(frame.Header, "type");
    if (type != "host_result" && type != "host_problem") continue;  // nothing else is answered mid-call
    auto answer = json::Parse(frame.Body);
    if (!answer || !answer->IsObject()) return FailIssue("plugin.internal", "host reply envelope invalid");
    return std::move(*answer);
  }
}

int RunPluginWorker(FrameReader& in, FrameWriter& out, std::ostream& err) { return Child(in, out, err).Run(); }

}  // namespace zar::plugincontract::worker
