#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "config/config.h"
#include "maps/archive.h"
#include "maps/catalogue.h"
#include "maps/packs.h"

namespace zar::maps {
namespace {

std::vector<std::string> names(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Name);
  return out;
}

TEST(Catalogue, BuiltInConfiguredAndSourcePacks) {
  EXPECT_EQ(names(CatalogueFor({}, "")), (std::vector<std::string>{"world", "europe"}));
  auto builtIn = CatalogueFor({}, "");
  EXPECT_EQ(builtIn[1].BBox, "-25,34.5,45,72");
  EXPECT_EQ(builtIn[1].MaxZoom, 8);
  EXPECT_EQ(builtIn[0].Attribution, "© OpenStreetMap contributors © Protomaps");

  Entry world;
  world.Name = " world ";
  world.MaxZoom = 3;
  Entry later;
  later.Name = "city";
  later.URL = "https://example.com/alps/extract.pmtiles?v=1";
  auto c = CatalogueFor({world, later}, "");
  ASSERT_EQ(names(c), (std::vector<std::string>{"world", "europe", "city"}));
  EXPECT_EQ(c[0].Label, "World");
  EXPECT_EQ(c[0].MaxZoom, 3);

  // A custom source adds its pack with the full URL; the default in another case adds none.
  const std::string alps = "https://example.com/alps/extract.pmtiles?v=1";
  auto withSource = CatalogueFor({}, alps);
  ASSERT_EQ(names(withSource), (std::vector<std::string>{"world", "europe", "alps"}));
  EXPECT_EQ(withSource[2].Label, "Alps");
  EXPECT_EQ(withSource[2].URL, alps);
  EXPECT_EQ(withSource[2].License, "ODbL");
  std::string upper = base::ToLowerAscii(config::kDefaultMapSource);
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(CatalogueFor({}, upper).size(), 2u);
  // A configured pack with the source's URL absorbs it.
  EXPECT_EQ(names(CatalogueFor({later}, alps)), (std::vector<std::string>{"world", "europe", "city"}));

  EXPECT_TRUE(Lookup(" alps ", {}, alps));
  EXPECT_FALSE(Lookup("Alps", {}, alps));
}

TEST(Catalogue, NamesLabelsAndStyleURLs) {
  struct Case {
    std::string in, name, label;
  } cases[] = {
      {"https://h/packs/Berlin/basemap.pmtiles", "berlin", "Berlin"},
      {"https://h/x/north_america-east.pmtiles#f", "north_america-east", "North America East"},
      {"https://h/New York.tiles/", "new-york", "New York"},
      {"basemap.pmtiles", "basemap", "Basemap"},
      {"https://h/a/ /", "", ""},
  };
  for (const auto& c : cases) {
    auto [name, label] = nameFromTilesURL(c.in);
    EXPECT_EQ(name, c.name) << c.in;
    EXPECT_EQ(label, c.label) << c.in;
  }
  EXPECT_EQ(humanizeName("north_america-east"), "North America East");
  EXPECT_EQ(humanizeName("ÉCOLE-libre"), "École Libre");
  EXPECT_EQ(StyleURLFromTiles("https://h/a/basemap.pmtiles?x=1"), "https://h/a/style.json");
  EXPECT_EQ(StyleURLFromTiles("https://h/planet.pmtiles"), "https://h/planet.style.json");
  EXPECT_EQ(StyleURLFromTiles("https://h/tiles.mbtiles"), "");
}

TEST(PackFolders, ListingRemovalAndPaths) {
  zar::testing::TempDir root("zar-maps-packs-");
  root.Write(".zevarizov/config.toml", "");
  root.Write(".zevarizov/maps/old-city/style.json", "{}");
  header h{};
  h.MaxZoom = 7;
  h.MinLonE7 = -250000000;
  h.MinLatE7 = 345000000;
  h.MaxLonE7 = 450000000;
  h.MaxLatE7 = 720000000;
  std::string archive = serializeHeader(h) + std::string(100, 'x');
  root.Write(".zevarizov/maps/world/basemap.pmtiles", archive);
  root.Write(".zevarizov/maps/tiny/basemap.pmtiles", serializeHeader(header{.MinLonE7 = 5}));
  root.Write(".zevarizov/maps/loose.txt", "");

  Entry world;
  world.Name = "world";
  auto list = List(root.Path(), {world}, "");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Name, "world");
  EXPECT_EQ(list[0].Source, "disk");
  EXPECT_TRUE(list[0].Present);
  EXPECT_TRUE(list[0].Download);
  EXPECT_EQ(list[0].Bytes, int64_t(archive.size()));
  EXPECT_EQ(list[0].MaxZoom, 7);
  EXPECT_EQ(list[0].BBox, "-25,34.5,45,72");
  EXPECT_EQ(list[1].Name, "europe");
  EXPECT_EQ(list[1].Source, "catalogue");
  EXPECT_FALSE(list[1].Present);
  EXPECT_EQ(list[2].Name, "old-city");
  EXPECT_EQ(list[2].Label, "Old City");
  EXPECT_EQ(list[2].Source, "disk");
  EXPECT_TRUE(list[2].Present);
  EXPECT_FALSE(list[2].Download);
  EXPECT_EQ(list[2].Bytes, 0);
  EXPECT_TRUE(list[2].HasStyle);
  EXPECT_EQ(list[3].BBox, "5e-07,0,0,0");

  EXPECT_EQ(Path(root.Path(), "world"), root / ".zevarizov/maps/world/basemap.pmtiles");
  EXPECT_EQ(Path(root.Path(), "../x"), "");
  EXPECT_TRUE(OnDisk(root.Path(), "world"));
  EXPECT_FALSE(OnDisk(root.Path(), "old-city"));
  EXPECT_TRUE(HasStyle(root.Path(), "old-city"));

  struct Case {
    std::string name, want;
  } refused[] = {{"", "unknown map: "}, {"a/b", "unknown map: a/b"}, {"..", "unknown map: .."},
                 {"gone", "unknown map: gone"}, {"loose.txt", "unknown map: loose.txt"}};
  for (const auto& c : refused) {
    auto st = Remove(root.Path(), c.name);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(st.error().Is(ErrUnknownMap));
  }
  ASSERT_TRUE(Remove(root.Path(), " old-city "));
  EXPECT_EQ(List(root.Path(), {}, "").size(), 3u);  // world, europe, tiny
  EXPECT_FALSE(HasStyle(root.Path(), "old-city"));
}

}  // namespace
}  // namespace zar::maps
