#include "errnote/errnote.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <set>

#include "base/strings.h"

namespace zar::errnote {
namespace {

// One libbacktrace state per process: it caches the executable's debug information
// after the first lookup and is safe to use from any thread.
backtrace_state* tracer() {
  static backtrace_state* state = backtrace_create_state(nullptr, 1, [](void*, const char*, int) {}, nullptr);
  return state;
}

struct Collect {
  StackTrace* out;
};

int onFrame(void* data, uintptr_t pc) {
  auto* c = static_cast<Collect*>(data);
  if (pc == 0 || pc == uintptr_t(-1)) return 1;
  c->out->PCs.push_back(pc);
  return c->out->PCs.size() >= StackTrace::kMaxFrames ? 1 : 0;
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

struct Frame {
  std::string function;
  std::string file;
  int line = 0;
  bool found = false;
};

Error annotated(std::string message, std::vector<Error> causes, Payloader note) {
  auto holder = std::make_shared<const Payloader>(std::move(note));
  return Error(std::move(message), std::move(causes), std::shared_ptr<const void>(holder, holder.get()),
               &typeid(Payloader));
}

Error withStack(const Error& cause, StackTrace stack) {
  Payloader note{std::string(kKindStack), stack, stack};
  return annotated(cause.Message(), {cause}, std::move(note));
}

}  // namespace

[[gnu::noinline]] StackTrace callers(int skip) {
  StackTrace st;
  Collect c{&st};
  // 2: this function and the constructor that asked for the stack.
  backtrace_simple(tracer(), 2 + skip, onFrame, [](void*, const char*, int) {}, &c);
  return st;
}

std::string StackTrace::String() const {
  std::string out;
  for (uintptr_t pc : PCs) {
    Frame f;
    backtrace_pcinfo(
        tracer(), pc,
        [](void* data, uintptr_t, const char* file, int line, const char* function) -> int {
          auto* fr = static_cast<Frame*>(data);
          if (!function) return 0;
          fr->function = demangle(function);
          fr->file = file ? file : "?";
          fr->line = line;
          fr->found = true;
          return 1;
        },
        [](void*, const char*, int) {}, &f);
    // Debug information names member functions without their class; the symbol
    // table has the full name, and also names frames that have no line table.
    backtrace_syminfo(
        tracer(), pc,
        [](void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
          auto* fr = static_cast<Frame*>(data);
          if (!symname) return;
          fr->function = demangle(symname);
          if (!fr->found) fr->file = "?";
          fr->found = true;
        },
        [](void*, const char*, int) {}, &f);
    if (!f.found) continue;
    if (!out.empty()) out += '\n';
    out += f.function;
    out += "\n\t";
    out += f.file;
    out += ':';
    out += std::to_string(f.line);
  }
  return out;
}

[[gnu::noinline]] Error New(std::string_view msg) {
  return annotated(std::string(msg), {}, Payloader{{}, std::string(msg), callers(0)});
}

Error Sentinel(std::string_view msg, std::string_view kind) {
  return annotated(std::string(msg), {}, Payloader{std::string(kind), std::string(msg), StackTrace{}});
}

[[gnu::noinline]] Error ErrorfList(std::string_view fmt, std::initializer_list<FmtArg> args) {
  return withStack(zar::ErrorfList(fmt, args), callers(0));
}

[[gnu::noinline]] Error Wrap(const Error& cause, std::string_view msg) {
  std::string text(msg);
  text += ": ";
  text += cause.Message();
  Error inner = annotated(std::move(text), {cause}, Payloader{std::string(kKindMessage), std::string(msg), std::nullopt});
  return withStack(inner, callers(0));
}

[[gnu::noinline]] std::optional<Error> WrapfList(const std::optional<Error>& cause, std::string_view fmt,
                                                 std::initializer_list<FmtArg> args) {
  if (!cause) return std::nullopt;
  std::string msg = zar::Format(fmt, args);
  std::string text = msg + ": " + cause->Message();
  Error inner = annotated(std::move(text), {*cause}, Payloader{std::string(kKindMessage), std::move(msg), std::nullopt});
  return withStack(inner, callers(0));
}

Error Annotate(const Error& cause, std::string_view kind, Payload payload) {
  return annotated(cause.Message(), {cause}, Payloader{std::string(kind), std::move(payload), std::nullopt});
}

const Payloader* PayloaderOf(const Error& err) {
  // As<> searches the node first and then its causes, so a hit that a cause also
  // yields belongs to the cause, not to err.
  const Payloader* p = err.As<Payloader>();
  if (!p) return nullptr;
  for (const Error& c : err.Causes()) {
    if (c.As<Payloader>() == p) return nullptr;
  }
  return p;
}

std::string ErrorKind(const Error& err) {
  const Payloader* p = PayloaderOf(err);
  if (!p) return {};
  if (!p->Kind.empty()) return p->Kind;
  return p->Stack && !p->Stack->Empty() ? std::string(kKindBasic) : std::string(kKindSentinel);
}

const StackTrace* StackTracerOf(const Error& err) {
  const Payloader* p = PayloaderOf(err);
  return p && p->Stack ? &*p->Stack : nullptr;
}

namespace {

bool walkFrom(const Error& err, const std::function<bool(const Error&)>& visit) {
  if (!visit(err)) return false;
  const auto& causes = err.Causes();
  if (causes.size() > 1) {
    for (const Error& c : causes) {
      if (!walkFrom(c, visit)) return false;
    }
    return true;
  }
  if (causes.size() == 1) return walkFrom(causes[0], visit);
  return true;
}

}  // namespace

void walk(const Error& err, const std::function<bool(const Error&)>& visit) { walkFrom(err, visit); }

StackTrace StackOf(const Error& err) {
  StackTrace found;
  walk(err, [&](const Error& e) {
    const StackTrace* st = StackTracerOf(e);
    if (!st || st->Empty()) return true;
    found = *st;
    return false;
  });
  return found;
}

std::vector<std::string> strandsOf(const Error& err, std::string_view kind) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  walk(err, [&](const Error& e) {
    const Payloader* p = PayloaderOf(e);
    if (!p || ErrorKind(e) != kind) return true;
    const std::string* s = std::get_if<std::string>(&p->Value);
    if (s && !s->empty() && seen.insert(*s).second) out.push_back(*s);
    return true;
  });
  return out;
}

std::vector<Attr> Attrs(const Error& err) {
  std::vector<Attr> out;
  walk(err, [&](const Error& e) {
    const Payloader* p = PayloaderOf(e);
    if (!p || p->Kind != kKindAttrs) return true;
    if (const auto* a = std::get_if<std::vector<Attr>>(&p->Value)) out.insert(out.end(), a->begin(), a->end());
    return true;
  });
  return out;
}

std::string Format(const Error& err, char verb, bool plus) {
  switch (verb) {
    case 's': return err.Message();
    case 'q': return base::Quote(err.Message());
    case 'v': break;
    default: return {};
  }
  if (!plus) return err.Message();
  std::string out = err.Message();
  for (const auto& h : strandsOf(err, kKindHint)) out += "\nHINT: " + h;
  for (const auto& d : strandsOf(err, kKindDetail)) out += "\nDETAIL: " + d;
  for (const auto& a : Attrs(err)) out += "\n" + a.Key + "=" + a.Value;
  std::string stack = StackOf(err).String();
  if (!stack.empty()) out += "\n" + stack;
  return out;
}

}  // namespace zar::errnote
