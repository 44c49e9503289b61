#include "base/pathutil.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/oserror.h"

#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace zar::base {

namespace {

// Whether Clean would return path unchanged: no empty, "." or ".." element and no
// trailing slash ("/" alone is clean). Most paths handed around are, and a copy is all
// they need.
bool alreadyClean(std::string_view path) {
  if (path == "/") return true;
  size_t i = path[0] == '/' ? 1 : 0;
  const size_t n = path.size();
  while (i < n) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = n;
    std::string_view elem = path.substr(i, end - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == n) return true;
    i = end + 1;
  }
  return false;  // a trailing slash
}

}  // namespace

bool IsClean(std::string_view path) { return !path.empty() && alreadyClean(path); }

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  if (alreadyClean(path)) return std::string(path);
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // out[:dotdot] is the part ".." can no longer back up over ("/" or leading "../..").
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && r + 1 < n && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      size_t end = path.find('/', r);
      if (end == std::string_view::npos) end = n;
      out.append(path, r, end - r);
      r = end;
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  // Clean elements mostly join into a clean path, which needs no second copy.
  if (alreadyClean(joined)) return joined;
  return Clean(joined);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (size_t i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::pair<std::string, std::string> Split(std::string_view path) {
  size_t i = path.rfind('/');
  size_t cut = i == std::string_view::npos ? 0 : i + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

std::string Dir(std::string_view path) { return Clean(Split(path).first); }

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; i--) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::string LowerExt(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') {
      std::string_view ext = name.substr(i - 1);
      // Most extensions are ASCII, so the common case skips the Unicode mapper.
      bool ascii = true;
      for (unsigned char b : ext) ascii = ascii && b < 0x80;
      if (!ascii) return ToLowerString(ext);
      std::string out(ext);
      for (char& b : out)
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + ('a' - 'A'));
      return out;
    }
  }
  return {};
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  auto impossible = [&] {
    return Fail("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
  };
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return impossible();

  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') bi++;
    while (ti < tl && targ[ti] != '/') ti++;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
  }
  // A leftover ".." in base would need the name of the folder it climbs out of.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return impossible();
  if (b0 != bl) {
    std::string out = "..";
    for (size_t i = b0; i < bl; i++) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string ToSlash(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool HasPathPrefix(std::string_view path, std::string_view dir) {
  const std::string p = Clean(path);
  const std::string d = Clean(dir);
  if (p == d) return true;
  if (d == ".") return !IsAbs(p) && p != ".." && !HasPrefix(p, "../");
  if (d == "/") return IsAbs(p);
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

namespace {

// The next segment of pattern: leading stars collapsed, then the run up to the next
// '*' outside a class.
struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

Chunk scanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '\\') {
      // A trailing backslash is reported by matchChunk.
      if (i + 1 < pattern.size()) i++;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One possibly escaped code point of a class; chunk must go on after it.
Status getEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Fail(ErrBadPattern);
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(ErrBadPattern);
  }
  Rune d = DecodeRune(chunk);
  if (d.cp == kRuneError && d.width == 1) return Fail(ErrBadPattern);
  chunk.remove_prefix(d.width);
  r = d.cp;
  if (chunk.empty()) return Fail(ErrBadPattern);
  return {};
}

// Whether chunk matches the start of s; on success rest is what follows. After a
// mismatch the chunk is still read to the end so a malformed one is reported.
Status matchChunk(std::string_view chunk, std::string_view s, bool& ok, std::string_view& rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          Rune d = DecodeRune(s);
          r = d.cp;
          s.remove_prefix(d.width);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0;
          ZAR_CHECK(getEsc(chunk, lo));
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            ZAR_CHECK(getEsc(chunk, hi));
          }
          if (lo <= r && r <= hi) match = true;
          nrange++;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(DecodeRune(s).width);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(ErrBadPattern);
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  ok = !failed;
  rest = failed ? std::string_view() : s;
  return {};
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
next_chunk:
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star takes the rest of the name unless it crosses a '/'.
      return name.find('/') == std::string_view::npos;
    }
    bool ok = false;
    std::string_view t;
    Status st = matchChunk(c.chunk, name, ok, t);
    // The last chunk must use up the name, or a later star position could still match.
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (!st) return std::unexpected(st.error());
    if (c.star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        Status st2 = matchChunk(c.chunk, name.substr(i + 1), ok, t);
        if (ok) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          goto next_chunk;
        }
        if (!st2) return std::unexpected(st2.error());
      }
    }
    // A mismatch is only reported once the rest of the pattern is known to be well formed.
    while (!pattern.empty()) {
      Chunk more = scanChunk(pattern);
      pattern = more.rest;
      bool ignored_ok = false;
      std::string_view ignored_rest;
      Status st3 = matchChunk(more.chunk, "", ignored_ok, ignored_rest);
      if (!st3) return std::unexpected(st3.error());
    }
    return false;
  }
  return name.empty();
}

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  char* cwd = ::getcwd(nullptr, 0);
  if (!cwd) return Fail(OsErr("getwd", "", errno));
  std::string out = Join(std::string_view(cwd), path);
  std::free(cwd);
  return out;
}

}  // namespace zar::base
