#include "config/lines.h"

#include "base/strings.h"
#include "base/utf8.h"
#include "config/writer.h"

namespace zar::config::internal {
namespace {

using base::TrimSpace;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's strconv.Unquote for a double-quoted text; false when it is not one.
bool unquote(std::string_view q, std::string& out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  std::string_view s = q.substr(1, q.size() - 2);
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\n') return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return false;
    char e = s[i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n >= s.size()) return false;
        uint32_t v = 0;
        for (size_t k = 1; k <= n; ++k) {
          int h = hexValue(s[i + k]);
          if (h < 0) return false;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
          base::AppendRune(out, static_cast<char32_t>(v));
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          if (i + 2 >= s.size()) return false;
          uint32_t v = 0;
          for (size_t k = 0; k < 3; ++k) {
            char d = s[i + k];
            if (d < '0' || d > '7') return false;
            v = v * 8 + static_cast<uint32_t>(d - '0');
          }
          if (v > 255) return false;
          out += static_cast<char>(v);
          i += 2;
          break;
        }
        return false;
    }
  }
  return true;
}

bool bareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Where a comment begins in a trimmed header line: the first "#" outside quoted keys.
size_t commentStart(std::string_view t) {
  char quote = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (quote) {
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The lines after the header at index h up to the next header of either kind.
size_t sectionEnd(const std::vector<std::string>& lines, size_t h) {
  size_t j = h + 1;
  while (j < lines.size() && tableName(lines[j]).empty() && !isArrayTableHeader(lines[j])) ++j;
  return j;
}

std::string joinConfigLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return base::Split(text, "\n");
}

std::string tableName(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.starts_with('#')) return {};
  if (size_t hash = commentStart(t); hash != std::string_view::npos) t = TrimSpace(t.substr(0, hash));
  if (t.size() <= 2 || t.front() != '[' || t.back() != ']' || t[1] == '[') return {};
  return std::string(TrimSpace(t.substr(1, t.size() - 2)));
}

bool isBareKey(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!bareKeyChar(c)) return false;
  return true;
}

std::string formatKey(std::string_view key) { return isBareKey(key) ? std::string(key) : QuoteTOML(key); }

std::optional<std::vector<std::string>> splitDottedKey(std::string_view s) {
  std::vector<std::string> parts;
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  while (true) {
    skip_blanks();
    if (i >= s.size()) return std::nullopt;
    std::string part;
    if (s[i] == '"') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      if (j >= s.size() || !unquote(s.substr(i, j + 1 - i), part)) return std::nullopt;
      i = j + 1;
    } else if (s[i] == '\'') {
      size_t j = s.find('\'', i + 1);
      if (j == std::string_view::npos) return std::nullopt;
      part = std::string(s.substr(i + 1, j - i - 1));
      i = j + 1;
    } else {
      size_t j = i;
      while (j < s.size() && bareKeyChar(s[j])) ++j;
      if (j == i) return std::nullopt;
      part = std::string(s.substr(i, j - i));
      i = j;
    }
    parts.push_back(std::move(part));
    skip_blanks();
    if (i == s.size()) return parts;
    if (s[i] != '.') return std::nullopt;
    ++i;
  }
}

bool sameTable(std::string_view name, std::string_view table) {
  if (name == table) return true;
  auto a = splitDottedKey(name);
  auto b = splitDottedKey(table);
  return a && b && *a == *b;
}

std::string volumesTableName(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.empty() || t.starts_with('#')) return {};
  if (size_t hash = t.find('#'); hash != std::string_view::npos) t = TrimSpace(t.substr(0, hash));
  if (t.size() <= 4 || !t.starts_with("[[") || !t.ends_with("]]")) return {};
  return std::string(TrimSpace(t.substr(2, t.size() - 4)));
}

bool isArrayTableHeader(std::string_view line) { return TrimSpace(line).starts_with("[["); }

bool isKeyLine(std::string_view line, std::string_view key) {
  std::string_view t = TrimSpace(line);
  if (t.empty() || t.starts_with('#')) return false;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view k = TrimSpace(t.substr(0, eq));
  if (k.size() > 1 && k.front() == '"') {
    std::string unq;
    if (unquote(k, unq)) return unq == key;
  }
  return k == key;
}

std::string leadingSpace(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t' || line[n] == '\v' || line[n] == '\f' ||
                             line[n] == '\r'))
    ++n;
  return std::string(line.substr(0, n));
}

std::string patchTableString(std::string_view text, std::string_view table, std::string_view key,
                             std::string_view value) {
  std::string new_line = std::string(key) + " = " + QuoteTOML(value);
  std::string header = "[" + std::string(table) + "]";
  if (TrimSpace(text).empty()) return header + "\n" + new_line + "\n";

  std::vector<std::string> lines = splitLines(text);
  size_t h = 0;
  while (h < lines.size() && !sameTable(tableName(lines[h]), table)) ++h;
  if (h == lines.size()) {
    std::string out(text);
    if (!out.ends_with('\n')) out += '\n';
    if (!out.ends_with("\n\n")) out += '\n';
    return out + header + "\n" + new_line + "\n";
  }
  size_t end = sectionEnd(lines, h);
  for (size_t j = h + 1; j < end; ++j) {
    if (isKeyLine(lines[j], key)) {
      // Anything after the old value, a trailing comment included, goes with it.
      lines[j] = leadingSpace(lines[j]) + new_line;
      return joinConfigLines(lines);
    }
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(h + 1), new_line);
  return joinConfigLines(lines);
}

std::string removeTable(std::string_view text, std::string_view table) {
  std::vector<std::string> lines = splitLines(text);
  size_t h = 0;
  while (h < lines.size() && !sameTable(tableName(lines[h]), table)) ++h;
  if (h == lines.size()) {
    std::string out(text);
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    return out;
  }
  size_t end = sectionEnd(lines, h);
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(h), lines.begin() + static_cast<std::ptrdiff_t>(end));
  if (lines.empty()) return {};
  return joinConfigLines(lines);
}

}  // namespace zar::config::internal
