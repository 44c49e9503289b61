#include "plugins/contrib/accept.h"

#include <string>
#include <vector>

#include "base/strings.h"
#include "base/unicode.h"

namespace zar::plugins::contrib {

namespace {

using plugincontract::schema::Document;

std::vector<std::string> nonEmptyTexts(const Document* accept, std::string_view member) {
  std::vector<std::string> out;
  const Document* v = accept->Get(member);
  const auto* list = v ? v->AsList() : nullptr;
  if (!list) return out;
  for (const Document& d : *list) {
    if (const std::string* t = d.AsText(); t && !t->empty()) out.push_back(*t);
  }
  return out;
}

}  // namespace

bool mediaTypeMatches(std::string_view pattern, std::string_view mime) {
  std::string p = base::ToLowerAscii(base::TrimUnicodeSpace(pattern));
  std::string m = base::ToLowerAscii(base::TrimUnicodeSpace(mime));
  if (p.empty() || m.empty()) return false;
  if (p.size() >= 2 && p.ends_with("/*")) return m.starts_with(std::string_view(p).substr(0, p.size() - 1));
  return p == m;
}

bool acceptMatches(const Document* accept, const files::Record& file) {
  if (!accept || !accept->AsObject()) return false;
  if (const Document* hv = accept->Get("host_viewer")) {
    if (const std::string* t = hv->AsText(); t && !t->empty()) return !file.Link.has_value();
  }
  std::vector<std::string> extensions = nonEmptyTexts(accept, "extensions");
  std::vector<std::string> media_types = nonEmptyTexts(accept, "media_types");
  std::string ext = base::ToLowerAscii(file.Extension);
  for (const std::string& e : extensions) {
    if (base::ToLowerAscii(e) == ext) return true;
  }
  if (!file.Mime.empty()) {
    for (const std::string& m : media_types) {
      if (mediaTypeMatches(m, file.Mime)) return true;
    }
  }
  return extensions.empty() && media_types.empty();
}

std::string FileExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') return "";
    if (c == '.') return base::ToLowerAscii(path.substr(i - 1));
  }
  return "";
}

}  // namespace zar::plugins::contrib
