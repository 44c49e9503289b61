#include "doctypes/internal.h"

#include <cmath>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "doctypes/ensure.h"
#include "embedded/embedded.h"

namespace zar::doctypes {
namespace {

// TOML and HTML definition files are small; only starters (JSON) may be larger.
constexpr size_t kTextFileLimit = 262144;
constexpr size_t kJSONFileLimit = 4194304;

bool blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// Numbers become plain doubles, as the generic form of the documents wants them.
bool toDoubles(json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Number: {
      double d = v.AsDouble();
      if (!std::isfinite(d)) return false;
      v = json::Value(d);
      return true;
    }
    case json::Kind::Array: {
      json::Value out = json::Value::MakeArray();
      for (const json::Value& e : v.Elements()) {
        json::Value c = e;
        if (!toDoubles(c)) return false;
        out.Push(std::move(c));
      }
      v = std::move(out);
      return true;
    }
    case json::Kind::Object: {
      json::Value::Object members;
      for (const auto& [k, e] : v.Members()) {
        json::Value c = e;
        if (!toDoubles(c)) return false;
        members.emplace_back(k, std::move(c));
      }
      v = json::Value::MakeObject(std::move(members));
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

std::string upperFirst(std::string_view s) {
  if (s.empty()) return {};
  base::Rune r = base::DecodeRune(s);
  if (r.cp == base::kRuneError && r.width == 1) return std::string(s);
  std::string out;
  base::AppendRune(out, base::ToUpper(r.cp));
  out.append(s.substr(r.width));
  return out;
}

Result<std::string> readTypeFile(const std::string& root, const std::string& id, const std::string& name) {
  // A name that is absolute or climbs out of the type folder is never looked up in
  // the project, so a definition can only ever read its own folder.
  std::string clean = base::Clean(name);
  bool inside = !base::IsAbs(name) && clean != ".." && !base::HasPrefix(clean, "../") && clean != ".";
  if (!root.empty() && inside) {
    size_t limit = base::HasSuffix(name, ".json") ? kJSONFileLimit : kTextFileLimit;
    auto text = base::ReadFileLimited(base::Join(root, "_zar", "types", id, clean), limit);
    if (text) {
      if (!blank(*text)) return text;
    } else if (text.error().Is(base::ErrTooLarge)) {
      return Fail(Errorf("doctypes %s: %s larger than %d bytes", id, name, static_cast<int64_t>(limit)));
    } else if (!text.error().Is(base::ErrNotExist)) {
      return Fail(text.error());
    }
  }
  if (auto data = embedded::Find(std::string(kBuiltinTypesPrefix) + id + "/" + name)) return std::string(*data);
  return Fail(Errorf("doctypes %s: missing %s", id, name));
}

bool genericJSON(std::string_view raw, json::Value& out) {
  auto v = json::Parse(raw);
  if (!v) return false;
  if (!toDoubles(*v)) return false;
  out = std::move(*v);
  return true;
}

}  // namespace zar::doctypes
