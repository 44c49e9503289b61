// Annotated errors: values that read like plain messages, unwrap to their causes for
// identity tests (err.Is, err.As), carry the call stack of the place that made them
// and name their kind. Built on zar::Error, so every caller keeps using Is/As/Message;
// Format with "+v" prints the message, the hints, details and attributes found along
// the chain, and the outermost stack. Values never change once made and may be shared
// between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zar::errnote {

// Kinds of the annotations made here, and of the strands the verbose form prints.
inline constexpr std::string_view kKindBasic = "errors.basic";
inline constexpr std::string_view kKindSentinel = "errors.sentinel";
inline constexpr std::string_view kKindMessage = "errors.message";
inline constexpr std::string_view kKindStack = "errors.stack";
inline constexpr std::string_view kKindHint = "errors.hint";
inline constexpr std::string_view kKindDetail = "errors.detail";
inline constexpr std::string_view kKindAttrs = "errors.attrs";

// Program counters of a call stack, innermost first, at most kMaxFrames. Names, files
// and lines are looked up only when the stack is printed.
struct StackTrace {
  static constexpr size_t kMaxFrames = 32;
  std::vector<uintptr_t> PCs;

  bool Empty() const { return PCs.empty(); }
  // One "function\n\tfile:line" per frame whose function is known, joined by "\n".
  std::string String() const;
};

// One structured-log attribute.
struct Attr {
  std::string Key;
  std::string Value;
};

// The value an annotation carries for its kind.
using Payload = std::variant<std::monostate, std::string, StackTrace, std::vector<Attr>>;

// What an annotated error answers about itself (not about its causes): its kind (empty
// for a leaf made without one, see ErrorKind), the kind's value, and, for leaves and
// stack wrappers only, a stack.
struct Payloader {
  std::string Kind;
  Payload Value;
  std::optional<StackTrace> Stack;
};

// The stack of the function that called the function calling this one, skipping skip
// more frames: errnote's own constructors pass 0 so the stack starts at their caller.
StackTrace callers(int skip);

// A leaf error with msg and the caller's stack (kind "errors.basic").
Error New(std::string_view msg);
// A leaf error with msg and a kind and no stack: a package-level value compared by
// identity (err.Is(value)). An empty kind reads "errors.sentinel".
Error Sentinel(std::string_view msg, std::string_view kind);
// The message formatted Errorf-style (%w keeps identity), wrapped with the caller's stack.
Error ErrorfList(std::string_view fmt, std::initializer_list<FmtArg> args);
template <class... A>
[[gnu::always_inline]] inline Error Errorf(std::string_view fmt, const A&... args) {
  return ErrorfList(fmt, {FmtArg(args)...});
}
// "msg: <cause>", unwrapping to cause, wrapped with the caller's stack.
Error Wrap(const Error& cause, std::string_view msg);
// Wrap with a message formatted from fmt and args; no cause gives no error.
std::optional<Error> WrapfList(const std::optional<Error>& cause, std::string_view fmt,
                               std::initializer_list<FmtArg> args);
template <class... A>
[[gnu::always_inline]] inline std::optional<Error> Wrapf(const std::optional<Error>& cause, std::string_view fmt,
                                                         const A&... args) {
  return WrapfList(cause, fmt, {FmtArg(args)...});
}
// cause, annotated with a kind and its payload; the text stays the cause's. This is
// how hints ("errors.hint"), details ("errors.detail") and attributes
// ("errors.attrs") join a chain.
Error Annotate(const Error& cause, std::string_view kind, Payload payload);

// The annotation err itself carries, or null for an error made elsewhere.
const Payloader* PayloaderOf(const Error& err);
// ErrorKind of err itself: "" for an error made elsewhere.
std::string ErrorKind(const Error& err);
// err's own stack, or null when it carries none (only basic and stack wrappers do).
const StackTrace* StackTracerOf(const Error& err);

// Visits err and its causes depth first; a visitor that returns false stops the walk.
void walk(const Error& err, const std::function<bool(const Error&)>& visit);
// The first non-empty stack of the walk, the outermost; empty when none carries one.
StackTrace StackOf(const Error& err);
// The non-empty string payloads of kind along the chain, each once, in walk order.
std::vector<std::string> strandsOf(const Error& err, std::string_view kind);
// The attributes of every "errors.attrs" annotation, in walk order.
std::vector<Attr> Attrs(const Error& err);

// The text of err for a formatting verb: 's' the message, 'q' the message quoted,
// 'v' the message or, with plus, the verbose form; any other verb gives "".
std::string Format(const Error& err, char verb, bool plus = false);

}  // namespace zar::errnote
