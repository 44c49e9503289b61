// Compiled regular expressions in RE2 syntax (the syntax Go's regexp package
// accepts), with Go's matching, iteration and replacement rules. A Regex is an
// immutable handle to one shared compiled program: copies are cheap and every
// method is safe to call from many threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zar::base {

class Regex {
 public:
  // Compiles pattern; a bad pattern gives Go's text, e.g.
  // "error parsing regexp: missing closing ): `a(b`".
  static Result<Regex> Compile(std::string_view pattern);
  // Compiles a pattern written into the program; aborts with the message if it is bad,
  // so use it only for literals whose validity the tests prove.
  static Regex MustCompile(std::string_view pattern);

  // True when the expression matches anywhere in s (Go's MatchString).
  bool Match(std::string_view s) const;
  // True when the expression matches the whole of s.
  bool FullMatch(std::string_view s) const;
  // The leftmost match as {begin, end} byte offsets, or nullopt.
  std::optional<std::pair<size_t, size_t>> FindIndex(std::string_view s) const;
  // The leftmost match, or nullopt.
  std::optional<std::string_view> Find(std::string_view s) const;
  // The leftmost match and its groups (index 0 = whole match). A group that took no
  // part in the match is an empty view whose data() is null, so it can be told from
  // a group that matched the empty string.
  std::optional<std::vector<std::string_view>> FindSubmatch(std::string_view s) const;
  // Successive non-overlapping matches, at most limit of them (limit < 0: all), with Go's
  // rule that an empty match right after a previous match is skipped.
  std::vector<std::string_view> FindAll(std::string_view s, int limit = -1) const;
  // The same, with the groups of every match.
  std::vector<std::vector<std::string_view>> FindAllSubmatch(std::string_view s, int limit = -1) const;
  // Every match replaced by repl after Go's Expand: $1 or ${1} a group by number,
  // $name or ${name} by name, $$ a dollar sign; a missing group expands to nothing.
  // Backslashes are not special ("\1" stays as written).
  std::string ReplaceAll(std::string_view s, std::string_view repl) const;
  // Every match replaced by repl taken literally.
  std::string ReplaceAllLiteral(std::string_view s, std::string_view repl) const;

  // Number of capturing groups.
  int NumSubexp() const;
  // Index of the named group, or -1.
  int SubexpIndex(std::string_view name) const;
  // The source text of the expression.
  const std::string& Pattern() const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  template <class F>
  void eachMatch(std::string_view s, int limit, size_t ngroups, F deliver) const;
  template <class F>
  std::string replace(std::string_view s, F append_repl) const;

  // Never null: every Regex comes out of Compile.
  std::shared_ptr<const Impl> impl_;
};

// Escapes every metacharacter (\.+*?()|[]{}^$) so the result matches s literally, as Go's QuoteMeta.
std::string QuoteMeta(std::string_view s);

}  // namespace zar::base
