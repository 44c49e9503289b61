#include "site/records.h"

#include "base/strings.h"
#include "base/unicode.h"
#include "files/index/paths.h"

namespace zar::site {

bool ListingQuery::orderDesc() const { return !base::EqualFoldAscii(base::TrimUnicodeSpace(Order), "asc"); }

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = text.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
    out.append(text.substr(pos, at - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string pageURLPath(std::string_view id, std::string_view root_id) {
  if (id.empty() || id == root_id) return "/";
  std::string_view inner = trimSlashes(id);
  if (inner.empty()) return "/";
  return "/" + std::string(inner) + "/";
}

std::string pageFile(std::string_view id, std::string_view root_id) {
  if (id == root_id) return "index.html";
  return std::string(id) + "/index.html";
}

std::string homeRel(std::string_view ref) {
  std::string_view t = base::TrimUnicodeSpace(ref);
  if (t.empty() || t.front() != '@') return std::string(ref);
  auto parsed = files::ParseZarPath(t);
  if (!parsed || parsed->Volume != "home") return std::string(ref);
  return parsed->Rel;
}

std::string nodeLayoutPath(const files::SiteTreeNode& node) {
  return node.Layout && !node.Layout->File.empty() ? node.Layout->File : std::string(kDefaultLayoutPath);
}

pageLayout loadPageLayout(std::string_view root, const files::SiteTreeNode& node) {
  pageLayout out;
  out.path = nodeLayoutPath(node);
  out.layout = files::ReadLayout(root, homeRel(out.path));
  return out;
}

}  // namespace zar::site
