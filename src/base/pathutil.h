// Lexical operations on '/'-separated paths with the results of Go's path and
// path/filepath packages on Unix, byte for byte. Nothing here touches the file
// system. Pure functions, safe to call from any thread.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zar::base {

inline const Sentinel ErrBadPattern{"syntax error in pattern"};

// The shortest equivalent path: no "." elements, no duplicate or trailing slashes,
// ".." resolved where a parent is named; "" becomes ".".
std::string Clean(std::string_view path);
// Whether Clean(path) == path, without making it.
bool IsClean(std::string_view path);

// The non-empty elements joined with '/' and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
// Join("a", "b", "c") == "a/b/c".
template <class... S>
  requires(sizeof...(S) > 0 && (std::convertible_to<const S&, std::string_view> && ...))
std::string Join(const S&... elems) {
  return Join({std::string_view(elems)...});
}

// The last element, trailing slashes ignored: "" -> ".", "////" -> "/".
std::string Base(std::string_view path);
// Everything but the last element, cleaned: "abc" -> ".", "/foo" -> "/".
std::string Dir(std::string_view path);
// The suffix from the last '.' of the last element, or "".
std::string Ext(std::string_view path);
// The extension of a file name or path, lower-cased (Unicode simple mapping) with its
// dot: from the last '.' to the end, the search stopping at the last '/' or '\'; ""
// when there is no dot after it.
std::string LowerExt(std::string_view name);
// True when path starts with '/'.
bool IsAbs(std::string_view path);
// Go's filepath.Abs: the path cleaned, joined onto the working directory when relative.
Result<std::string> Abs(std::string_view path);
// {dir, file} split after the last '/': dir keeps its slash, dir + file == path.
std::pair<std::string, std::string> Split(std::string_view path);

// target expressed relative to base, lexically; fails with
// "Rel: can't make <target> relative to <base>" when that needs knowledge of the disk.
Result<std::string> Rel(std::string_view base, std::string_view target);

// s with every backslash turned into '/', for user input that may use either separator.
std::string ToSlash(std::string_view s);
// True when path is dir itself or lies below it (compared after Clean, by whole elements).
bool HasPathPrefix(std::string_view path, std::string_view dir);

// Shell glob over a whole name: '*' any run of non-'/' bytes, '?' one non-'/' code
// point, "[...]" classes with ranges and '^', '\' escapes. Fails with ErrBadPattern
// for a malformed pattern (checked up to the end even after a mismatch).
Result<bool> Match(std::string_view pattern, std::string_view name);

}  // namespace zar::base
