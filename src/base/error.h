// Errors as values. An Error is a cheap, immutable, shareable handle: a bare
// sentinel, or a node with a message, the errors it wraps and an optional typed
// payload. Identity survives wrapping (Is/As walk the chain), as the callers that
// compare "file not found" or "index not ready" rely on. Safe to share between threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zar {

class Error;

// A fixed error text compared by identity: declare one as
// `inline const Sentinel ErrNotFound{"file not found"};` and test with err.Is(ErrNotFound).
class Sentinel {
 public:
  constexpr explicit Sentinel(const char* text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  constexpr const char* Text() const { return text_; }

 private:
  const char* text_;
};

// A typed payload (an error with fields, such as a query error) provides its message.
template <class T>
concept ErrorPayload = std::copy_constructible<T> && requires(const T& v) {
  { v.Message() } -> std::convertible_to<std::string>;
};

class Error {
 public:
  // An error with a plain message and no identity of its own.
  explicit Error(std::string message);
  // The sentinel itself; no allocation.
  Error(const Sentinel& s) : sentinel_(&s) {}  // NOLINT: implicit on purpose

  // An error carrying a typed payload, found later with As<T>().
  template <ErrorPayload T>
  static Error Of(T payload) {
    std::string msg = payload.Message();
    auto holder = std::make_shared<const T>(std::move(payload));
    return Error(std::move(msg), {}, std::shared_ptr<const void>(holder, holder.get()), &typeid(T));
  }

  // The full text, as printed ("context: inner").
  std::string Message() const;

  // True when s is this error or any error it wraps.
  bool Is(const Sentinel& s) const;
  // True when target is this error or any it wraps (same sentinel or same node).
  bool Is(const Error& target) const;

  // The first payload of type T along the chain, or null.
  template <class T>
  const T* As() const {
    return static_cast<const T*>(findPayload(typeid(T)));
  }

  // The errors this one wraps directly (empty for leaves).
  const std::vector<Error>& Causes() const;

  // Internal constructor used by Wrap/Errorf/Join.
  Error(std::string message, std::vector<Error> causes,
        std::shared_ptr<const void> payload = {}, const std::type_info* payload_type = nullptr);

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  const void* findPayload(const std::type_info& t) const;

  // Exactly one of sentinel_ and node_ is set.
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const Node> node_;
};

// A value or the error that stands in for it. Dropping one unread is a warning: a
// failure nobody looked at is a fault; a discard that is meant says so with (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

// `return Fail(ErrNotFound);` from any Result-returning function.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(Error(std::move(message))); }
inline std::unexpected<Error> Fail(const char* message) { return Fail(Error(std::string(message))); }

// "context: inner", keeping inner's identity.
Error Wrap(const Error& inner, std::string_view context);
// All non-empty errors joined by newlines; each stays findable by Is/As.
Error Join(std::vector<Error> errs);

// One formatting argument of Errorf. Integers, floating point, text, booleans and errors.
class FmtArg {
 public:
  enum class Kind { Int, Uint, Float, Text, Bool, Err };
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::Int), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::Uint), u_(v) {}
  FmtArg(double v) : kind_(Kind::Float), f_(v) {}
  FmtArg(float v) : kind_(Kind::Float), f_(v) {}
  FmtArg(bool v) : kind_(Kind::Bool), b_(v) {}
  FmtArg(std::string_view v) : kind_(Kind::Text), s_(v) {}
  FmtArg(const std::string& v) : kind_(Kind::Text), s_(v) {}
  FmtArg(const char* v) : kind_(Kind::Text), s_(v ? v : "") {}
  FmtArg(const Error& e) : kind_(Kind::Err), e_(&e) {}
  FmtArg(const Sentinel& s) : kind_(Kind::Text), s_(s.Text()), sentinel_(&s) {}

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool b() const { return b_; }
  std::string_view s() const { return s_; }
  const Error* e() const { return e_; }
  const Sentinel* sentinel() const { return sentinel_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  std::string_view s_;
  const Error* e_ = nullptr;
  const Sentinel* sentinel_ = nullptr;
};

// Go-style formatting: %s %v plain text, %d decimal, %t true/false, %q quoted,
// %w an error's text that stays comparable by identity, %x hex, %o octal,
// %f/%g floats; flags, width and precision as in printf (%04o, %.6f), %% a percent.
std::string Format(std::string_view fmt, std::initializer_list<FmtArg> args);
Error ErrorfList(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return Format(fmt, {FmtArg(args)...});
}
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return ErrorfList(fmt, {FmtArg(args)...});
}

}  // namespace zar

// Propagate a failure out of a Result-returning function; yields the value otherwise.
//   auto text = ZAR_TRY(ReadFileLimited(path, 1 << 20));
#define ZAR_TRY(expr)                                                  \
  ({                                                                   \
    auto&& zar_try_r_ = (expr);                                        \
    if (!zar_try_r_) return std::unexpected(std::move(zar_try_r_).error()); \
    std::move(*zar_try_r_);                                            \
  })

// The same for Status-returning expressions.
#define ZAR_CHECK(expr)                                                \
  do {                                                                 \
    auto&& zar_check_r_ = (expr);                                      \
    if (!zar_check_r_) return std::unexpected(std::move(zar_check_r_).error()); \
  } while (0)
