#include "maps/catalogue.h"

#include "base/strings.h"
#include "base/unicode.h"
#include "config/config.h"

namespace zar::maps {
namespace {

std::vector<Entry> builtIn() {
  Entry world;
  world.Name = "world";
  world.Label = "World (low zoom)";
  world.MaxZoom = 6;
  world.License = std::string(kMapLicense);
  world.Attribution = std::string(kMapAttribution);
  Entry europe = world;
  europe.Name = "europe";
  europe.Label = "Europe (mid zoom)";
  europe.MaxZoom = 8;
  europe.BBox = "-25,34.5,45,72";
  return {world, europe};
}

// The URL up to its first "?" or "#".
std::string_view withoutQuery(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

std::string_view cutSuffix(std::string_view s, std::string_view suffix) {
  return base::HasSuffix(s, suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the UTF-8 sequence a lead byte starts (1 for a stray byte).
size_t runeLen(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string humanizeName(std::string_view name) {
  std::string spaced(name);
  for (char& c : spaced)
    if (c == '-' || c == '_') c = ' ';
  std::string out;
  size_t i = 0;
  while (i < spaced.size()) {
    while (i < spaced.size() && asciiSpace(spaced[i])) ++i;
    size_t start = i;
    while (i < spaced.size() && !asciiSpace(spaced[i])) ++i;
    if (start == i) break;
    std::string word = base::ToLowerString(std::string_view(spaced).substr(start, i - start));
    size_t first = std::min(runeLen(uint8_t(word[0])), word.size());
    if (!out.empty()) out += ' ';
    out += base::ToUpperString(std::string_view(word).substr(0, first)) + word.substr(first);
  }
  return out;
}

std::pair<std::string, std::string> nameFromTilesURL(std::string_view url) {
  std::string_view u = withoutQuery(url);
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  auto parts = base::Split(u, "/");
  std::string_view last = parts.back();
  last = cutSuffix(cutSuffix(last, ".pmtiles"), ".tiles");
  std::string text(last);
  if ((text.empty() || text == "basemap" || text == "extract") && parts.size() >= 2) text = parts[parts.size() - 2];
  text = std::string(base::TrimSpace(text));
  if (text.empty()) return {};
  std::string name = text;
  for (char& c : name)
    if (c == ' ') c = '-';
  return {base::ToLowerString(name), humanizeName(text)};
}

std::optional<Entry> PackFromSource(std::string_view source) {
  std::string_view url = base::TrimSpace(source);
  if (url.empty() || base::EqualFold(url, config::kDefaultMapSource)) return std::nullopt;
  auto [name, label] = nameFromTilesURL(url);
  if (name.empty()) return std::nullopt;
  Entry e;
  e.Name = name;
  e.Label = label;
  e.URL = std::string(url);
  e.License = std::string(kMapLicense);
  e.Attribution = std::string(kMapAttribution);
  return e;
}

std::vector<Entry> CatalogueFor(const std::vector<Entry>& configured, std::string_view source) {
  std::vector<Entry> out = builtIn();
  for (Entry e : configured) {
    e.Name = std::string(base::TrimSpace(e.Name));
    if (e.Name.empty()) continue;
    if (e.Label.empty()) e.Label = humanizeName(e.Name);
    bool replaced = false;
    for (Entry& row : out) {
      if (row.Name == e.Name) {
        row = e;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(std::move(e));
  }
  if (auto derived = PackFromSource(source)) {
    for (Entry& row : out) {
      if (row.Name == derived->Name || row.URL == derived->URL) {
        if (row.URL.empty()) row.URL = derived->URL;
        if (row.Label.empty()) row.Label = derived->Label;
        return out;
      }
    }
    out.push_back(std::move(*derived));
  }
  return out;
}

std::optional<Entry> Lookup(std::string_view name, const std::vector<Entry>& configured, std::string_view source) {
  std::string_view n = base::TrimSpace(name);
  for (Entry& row : CatalogueFor(configured, source))
    if (row.Name == n) return std::move(row);
  return std::nullopt;
}

std::string StyleURLFromTiles(std::string_view url) {
  std::string_view u = withoutQuery(base::TrimSpace(url));
  if (base::HasSuffix(u, "/basemap.pmtiles")) return std::string(cutSuffix(u, "basemap.pmtiles")) + "style.json";
  if (base::HasSuffix(u, ".pmtiles")) return std::string(cutSuffix(u, ".pmtiles")) + ".style.json";
  return {};
}

}  // namespace zar::maps
