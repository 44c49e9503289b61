#include "site/listing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "base/unicode.h"
#include "files/index/paths.h"

namespace zar::site {
namespace {

// A number as Go prints a float64 with %v: the shortest digits that read back, with an
// exponent when the decimal exponent is below -4 or at least 6 (2024, 3.5, 1e+06).
std::string printNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = !mantissa.empty() && mantissa[0] == '-';
  if (neg) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    return out;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits + std::string(int_len - digits.size(), '0');
  } else {
    out += digits.substr(0, int_len) + "." + digits.substr(int_len);
  }
  return out;
}

std::string listingFirstValue(const CollectDoc& doc, std::string_view key) {
  auto v = valueStrings(doc.Values, key);
  return v.empty() ? std::string() : v.front();
}

}  // namespace

std::vector<std::string> valueStrings(const std::map<std::string, json::Value>& values, std::string_view key) {
  auto it = values.find(std::string(key));
  if (it == values.end()) return {};
  const json::Value& v = it->second;
  std::vector<std::string> out;
  switch (v.kind()) {
    case json::Kind::Null: return {};
    case json::Kind::String:
      if (!v.AsString().empty()) out.push_back(v.AsString());
      return out;
    case json::Kind::Array: {
      // JSON cannot tell a list of text from a list of any values that happens to hold
      // only texts; such a list is taken as a list of text, empty texts included.
      const auto& elems = v.Elements();
      bool all_text = std::all_of(elems.begin(), elems.end(), [](const json::Value& e) { return e.IsString(); });
      for (const json::Value& e : elems) {
        if (e.IsString() && (all_text || !e.AsString().empty())) out.push_back(e.AsString());
      }
      return out;
    }
    case json::Kind::Bool: out.push_back(v.AsBool() ? "true" : "false"); return out;
    case json::Kind::Number: {
      if (auto i = v.AsInt64(); i && std::abs(static_cast<double>(*i)) < 1e6) {
        out.push_back(std::to_string(*i));
      } else {
        out.push_back(printNumber(v.AsDouble()));
      }
      return out;
    }
    case json::Kind::Object: {
      // Any other kind is printed as its compact JSON.
      auto text = json::Encode(v);
      if (text && !text->empty()) out.push_back(*text);
      return out;
    }
  }
  return out;
}

std::vector<CatalogFacet> collectDocFacets(const CollectDoc& doc, const std::vector<std::string>& keys) {
  std::vector<CatalogFacet> out;
  for (const std::string& key : keys) {
    for (const std::string& text : valueStrings(doc.Values, key)) {
      std::string v = facetValue(key, text);
      if (!v.empty()) out.push_back({key, std::move(v)});
    }
  }
  return out;
}

std::vector<CatalogFacet> itemFacets(const CollectDoc& doc, const std::vector<std::string>& facet_names) {
  std::vector<std::string> keys;
  auto add = [&](std::string_view raw) {
    std::string k(base::TrimUnicodeSpace(raw));
    if (k.empty() || std::find(keys.begin(), keys.end(), k) != keys.end()) return;
    keys.push_back(std::move(k));
  };
  for (std::string_view k : kStandardFacetKeys) add(k);
  for (const std::string& k : facet_names) add(k);
  return collectDocFacets(doc, keys);
}

std::string docSortKey(const CollectDoc& doc, std::string_view key) {
  if (key == "title") return base::ToLowerString(doc.Title);
  if (key == "modified") {
    std::string m = listingFirstValue(doc, "modified");
    return m.empty() ? doc.Path : m;
  }
  std::string p = listingFirstValue(doc, "published");
  return p.empty() ? doc.Title : p;
}

void sortCollectDocs(std::vector<CollectDoc>& docs, std::string_view sort, std::string_view order) {
  std::string key = base::ToLowerString(base::TrimUnicodeSpace(sort));
  if (key.empty()) key = "published";
  bool asc = base::EqualFold(base::TrimUnicodeSpace(order), "asc");
  std::vector<std::pair<std::string, size_t>> keyed;
  keyed.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) keyed.emplace_back(docSortKey(docs[i], key), i);
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return asc ? a.first < b.first : a.first > b.first;
    return docs[a.second].Path < docs[b.second].Path;
  });
  std::vector<CollectDoc> sorted;
  sorted.reserve(docs.size());
  for (const auto& [k, i] : keyed) sorted.push_back(std::move(docs[i]));
  docs = std::move(sorted);
}

bool collectPathInFolder(std::string_view doc_path, std::string_view folder) {
  std::string f = files::MustSlash(folder);
  if (!f.empty() && f.back() == '/') f.pop_back();
  if (f.empty()) return true;
  auto stored_folder = files::PersistZarPath(f);
  auto stored_doc = files::PersistZarPath(doc_path);
  if (!stored_folder || !stored_doc) return false;
  return *stored_doc == *stored_folder || stored_doc->starts_with(*stored_folder + "/");
}

std::vector<std::string> itemSlugs(const std::vector<CollectDoc>& docs) {
  std::vector<std::string> own(docs.size());
  std::set<std::string> taken;
  std::vector<std::string> out(docs.size());
  std::vector<bool> placed(docs.size(), false);
  for (size_t i = 0; i < docs.size(); ++i) {
    own[i] = safePathSeg(itemStem(docs[i].Path));
    if (own[i].empty()) {
      placed[i] = true;
      continue;
    }
    // Every document that is the first with its own segment keeps it, so a suffix
    // never takes the segment another document is named by.
    if (taken.insert(own[i]).second) {
      out[i] = own[i];
      placed[i] = true;
    }
  }
  for (size_t i = 0; i < docs.size(); ++i) {
    if (placed[i]) continue;
    for (int n = 2;; ++n) {
      std::string candidate = own[i] + "-" + std::to_string(n);
      if (taken.insert(candidate).second) {
        out[i] = std::move(candidate);
        break;
      }
    }
  }
  return out;
}

std::string listingHTML(const std::vector<listingLink>& items, const std::vector<listingLink>& facets,
                        bool absolute) {
  std::string out;
  auto target = [&](const listingLink& l) { return htmlEscape(absolute ? l.Abs : l.Href); };
  if (!facets.empty()) {
    out += "<nav class=\"zar-facets\">";
    for (const listingLink& l : facets) out += "<a href=\"" + target(l) + "\">" + htmlEscape(l.Title) + "</a> ";
    out += "</nav>";
  }
  out += "<ul class=\"zar-listing\">";
  for (const listingLink& l : items) out += "<li><a href=\"" + target(l) + "\">" + htmlEscape(l.Title) + "</a></li>";
  out += "</ul>";
  return out;
}

std::string listingPageHTML(const std::vector<listingLink>& links, int64_t page, int64_t limit, int64_t total,
                            std::string_view base) {
  std::string out = listingHTML(links, {}, true);
  if (limit < 1 || limit >= total) return out;
  int64_t pages = (total + limit - 1) / limit;
  page = std::clamp<int64_t>(page, 1, pages);
  std::string b = htmlEscape(base);
  out += "<nav class=\"zar-pages\">";
  if (page > 1) {
    std::string prev = page == 2 ? b : b + "?page=" + std::to_string(page - 1);
    out += "<a href=\"" + prev + "\">Previous</a> ";
  }
  if (page < pages) out += "<a href=\"" + b + "?page=" + std::to_string(page + 1) + "\">Next</a>";
  out += "</nav>";
  return out;
}

std::string siblingsHTML(const listingLink* prev, const listingLink* next) {
  if (!prev && !next) return {};
  std::string out = "<nav class=\"zar-siblings\">";
  if (prev) {
    out += "<a class=\"zar-prev\" rel=\"prev\" href=\"" + htmlEscape(prev->Abs) + "\">" + htmlEscape(prev->Title) +
           "</a>";
  }
  if (prev && next) out += " ";
  if (next) {
    out += "<a class=\"zar-next\" rel=\"next\" href=\"" + htmlEscape(next->Abs) + "\">" + htmlEscape(next->Title) +
           "</a>";
  }
  out += "</nav>";
  return out;
}

pageParam queryPage(std::string_view text) {
  std::string_view t = base::TrimUnicodeSpace(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t n = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size() || n < 1) return {};
  return {n, n > 1};
}

}  // namespace zar::site
