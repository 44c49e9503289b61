#include "executable/filename.h"

#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "files/index/names.h"
#include "files/index/paths.h"

namespace zar::executable {

namespace {

bool forbiddenInName(char32_t cp) {
  switch (cp) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

// Control characters dropped and the forbidden ones replaced; an invalid byte sequence
// becomes U+FFFD.
std::string scrubCharacters(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    base::Rune r = base::DecodeRune(name.substr(i));
    i += r.width;
    if (r.cp < 0x20 || r.cp == 0x7f) continue;
    if (forbiddenInName(r.cp)) {
      out.push_back('_');
      continue;
    }
    base::AppendRune(out, r.cp);
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// The extension of the last path element: its last "." and what follows; "" without one.
std::string lastElementExt(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

}  // namespace

bool windowsDeviceStem(std::string_view stem) {
  std::string up(stem);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (up == "NUL" || up == "AUX" || up == "CON" || up == "PRN") return true;
  return up.size() == 4 && (base::HasPrefix(up, "COM") || base::HasPrefix(up, "LPT")) && up[3] >= '1' &&
         up[3] <= '9';
}

std::string mimeFallbackExt(std::string_view mime) {
  std::string m = base::ToLowerAscii(base::TrimUnicodeSpace(mime));
  if (m == "image/png") return ".png";
  if (m == "text/plain") return ".txt";
  if (m == "image/svg+xml") return ".svg";
  if (m == "application/json") return ".json";
  return {};
}

std::string fallbackBaseFromEntry(std::string_view entry_id) {
  std::string_view id = base::TrimUnicodeSpace(entry_id);
  if (id.empty()) return "artifact";
  if (size_t colon = id.rfind(':'); colon != std::string_view::npos && colon + 1 < id.size()) {
    id = id.substr(colon + 1);
  }
  std::string out;
  for (size_t i = 0; i < id.size();) {
    base::Rune r = base::DecodeRune(id.substr(i));
    i += r.width;
    if (base::IsLetter(r.cp) || base::IsDigit(r.cp) || r.cp == '-' || r.cp == '_') {
      base::AppendRune(out, r.cp);
    } else {
      out.push_back('_');
    }
  }
  size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "artifact";
  size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

bool hasExtFold(std::string_view name, std::string_view ext) {
  std::string want(ext);
  if (want.empty()) return false;
  if (want[0] != '.') want.insert(0, ".");
  return name.size() >= want.size() && base::EqualFoldAscii(name.substr(name.size() - want.size()), want);
}

std::string sanitizeFilename(std::string_view name) {
  std::string s = trimmed(scrubCharacters(name));
  while (!s.empty() && s.back() == '.') s.pop_back();
  if (s.empty()) return s;
  size_t dot = s.rfind('.');
  std::string stem = s, ext;
  if (dot != std::string::npos && dot > 0) {
    stem = s.substr(0, dot);
    ext = s.substr(dot);
  }
  if (windowsDeviceStem(stem)) stem.insert(0, "_");
  return stem + ext;
}

std::string SafeFilename(std::string_view suggested, std::string_view fallback, std::string_view fallback_ext) {
  std::string name = trimmed(suggested);
  if (!name.empty()) {
    name = base::ToSlash(name);
    std::string_view v = name;
    while (v.size() > 1 && v.back() == '/') v.remove_suffix(1);
    if (size_t slash = v.rfind('/'); slash != std::string_view::npos && v != "/") v = v.substr(slash + 1);
    name = trimmed(v);
  }
  if (name.empty() || name == "." || name == "..") name = std::string(fallback);
  if (name.empty()) name = "artifact";
  std::string out = sanitizeFilename(name);
  std::string_view ext = fallback_ext;
  if (!ext.empty() && ext[0] == '.') ext.remove_prefix(1);
  if (!ext.empty() && out.find('.') == std::string::npos) out += "." + std::string(ext);
  if (files::ValidName(out)) return out;
  // Start again from the fallback; what it gives is not tested again.
  out = sanitizeFilename(fallback);
  if (out.empty()) out = "artifact";
  if (!ext.empty() && !base::HasSuffix(out, "." + std::string(ext))) out += "." + std::string(ext);
  return out;
}

std::string SanitizeImportedName(std::string_view name) {
  std::string s = trimmed(scrubCharacters(trimmed(name)));
  while (!s.empty() && s.back() == '.' && s != "." && s != "..") {
    s.pop_back();
    s = trimmed(s);
  }
  if (s.empty() || s == "." || s == "..") return "extracted";
  size_t dot = s.find('.');
  std::string stem = s, ext;
  if (dot != std::string::npos && dot > 0) {
    stem = s.substr(0, dot);
    ext = s.substr(dot);
  }
  if (windowsDeviceStem(stem)) s.insert(0, "_");
  if (!files::ValidName(s)) return SafeFilename(s, "extracted", ext);
  return s;
}

std::string DestWithSuggestedFilename(std::string_view raw_dest, std::string_view suggested) {
  std::string dest = trimmed(raw_dest);
  if (dest.empty()) return {};
  std::string volume, rel;
  if (auto p = files::ParseZarPath(dest)) {
    volume = p->Volume;
    rel = p->Rel;
  } else {
    rel = base::ToSlash(dest);
  }
  if (rel.empty()) return dest;
  std::vector<std::string> segments;
  for (const std::string& seg : base::Split(rel, "/")) {
    if (!seg.empty()) segments.push_back(SanitizeImportedName(seg));
  }
  if (segments.empty()) return dest;
  // A destination whose last segment has no extension is a folder: the safe suggested
  // name goes inside it. One with an extension is the file itself and stays as named.
  std::string& last = segments.back();
  if (lastElementExt(last).empty()) {
    if (!trimmed(suggested).empty()) segments.push_back(SafeFilename(suggested, "", ""));
  } else if (std::string ext = lastElementExt(base::ToSlash(suggested)); !ext.empty() && !hasExtFold(last, ext)) {
    last += ext;
  }
  std::string joined = base::JoinStrings(segments, "/");
  if (base::HasPrefix(dest, "@") && !volume.empty()) return files::FormatZarPath(volume, joined);
  return joined;
}

std::string UniqueBesideDir(std::string_view project_path) {
  std::string p = files::MustSlash(project_path);
  std::string parent = files::ParentDir(p);
  size_t slash = p.rfind('/');
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  size_t dot = base.rfind('.');
  std::string stem = trimmed(dot == std::string::npos ? base : base.substr(0, dot));
  if (stem.empty() || stem == ".") stem = "file";
  std::string dir = SafeFilename(stem + "_files", "file_files", "");
  return parent.empty() ? dir : parent + "/" + dir;
}

std::string NumberedFilename(std::string_view raw, int n) {
  std::string name = trimmed(raw);
  if (n <= 0) return name;
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  std::string stem = name, ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  if (stem.empty()) stem = "file";
  return stem + " " + std::to_string(n) + ext;
}

}  // namespace zar::executable
