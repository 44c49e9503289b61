#include <gtest/gtest.h>

#include "config/basemap.h"
#include "config/chords.h"
#include "config/config.h"

namespace zar::config {
namespace {

TEST(ResolveLiveTest, Cases) {
  struct Case {
    std::string provider, style, attribution;
    MapsLive want;
    std::string error;
  } cases[] = {
      {"", "", "", {"openstreetmap", std::string(kOpenStreetMapStyle), std::string(kOpenStreetMapAttribution)}, ""},
      {" OSM ", "", "", {"openstreetmap", std::string(kOpenStreetMapStyle), std::string(kOpenStreetMapAttribution)}, ""},
      {"openfreemap", "", "", {"openfreemap", std::string(kOpenFreeMapStyle), std::string(kOpenStreetMapAttribution)}, ""},
      {"OpenFreeMap", " https://s/x ", "", {"openfreemap", "https://s/x", std::string(kOpenStreetMapAttribution)}, ""},
      {"Custom", "https://s/x", "© me", {"custom", "https://s/x", "© me"}, ""},
      {"MyTiles", "https://s/x", "© me", {"mytiles", "https://s/x", "© me"}, ""},
      {"custom", "https://s/x", "", {}, "maps: live needs a style URL and attribution"},
      {"custom", "", "", {}, "maps: live needs a style URL and attribution"},
      {" MyTiles", "https://s/x", "", {}, "maps: unknown live provider \" MyTiles\""},
  };
  for (const auto& tc : cases) {
    auto r = ResolveLive(tc.provider, tc.style, tc.attribution);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.has_value()) << tc.provider << ": " << r.error().Message();
      EXPECT_EQ(*r, tc.want) << tc.provider;
    } else {
      ASSERT_FALSE(r.has_value()) << tc.provider;
      EXPECT_EQ(r.error().Message(), tc.error);
    }
  }
}

TEST(OriginTest, FromURL) {
  EXPECT_EQ(OriginFromURL(" https://tiles.example:8443/a/b?x=1 "), "https://tiles.example:8443");
  EXPECT_EQ(OriginFromURL("HTTP://Tiles.example/x"), "http://Tiles.example");
  EXPECT_EQ(OriginFromURL("ftp://tiles.example/x"), "");
  EXPECT_EQ(OriginFromURL("tiles.example/x"), "");
  EXPECT_EQ(OriginFromURL(""), "");
  EXPECT_EQ(OriginFromURL("https:///x"), "");
}

TEST(OriginTest, CSPOrigins) {
  std::vector<std::string> hosted = {"https://a.example/1.pmtiles", "", "https://b.example/2.pmtiles",
                                     "https://a.example/3.pmtiles"};
  EXPECT_TRUE(MapsCSPOrigins("packs", "", "", "", hosted).empty());
  EXPECT_EQ(MapsCSPOrigins(" Hosted ", "", "", "", hosted),
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(MapsCSPOrigins("live", "", "", "", hosted), (std::vector<std::string>{"https://tile.openstreetmap.org"}));
  EXPECT_TRUE(MapsCSPOrigins("live", "custom", "https://s.example/style.json", "", hosted).empty());
  EXPECT_TRUE(MapsCSPOrigins("satellite", "", "", "", hosted).empty());
}

TEST(ChordTest, Normalize) {
  struct Case {
    std::string in, out, error;
  } cases[] = {
      {"Shift+Ctrl+S", "ctrl+shift+s", ""},
      {"cmd+option+Backslash", "alt+meta+\\", ""},
      {"ctrl++", "ctrl+plus", ""},
      {"ctrl+plus", "ctrl+plus", ""},
      {"mod+mod+k", "mod+k", ""},
      {"F5", "f5", ""},
      {" esc ", "escape", ""},
      {"Control + Return", "ctrl+enter", ""},
      {"super+ctl+a", "ctrl+meta+a", ""},
      {"  ", "", ""},
      {"ctrl+", "", "config: empty token in shortcut \"ctrl+\""},
      {"++", "", "config: empty token in shortcut \"++\""},
      {"a+b", "", "config: shortcut \"a+b\" has more than one key"},
      {"ctrl+shift", "", "config: shortcut \"ctrl+shift\" has no key"},
  };
  for (const auto& tc : cases) {
    auto r = NormalizeChord(tc.in);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.has_value()) << tc.in << ": " << r.error().Message();
      EXPECT_EQ(*r, tc.out) << tc.in;
    } else {
      ASSERT_FALSE(r.has_value()) << tc.in;
      EXPECT_EQ(r.error().Message(), tc.error);
    }
  }
}

TEST(KeysTest, ResolvedAndGet) {
  Keys k{.LayoutCycle = "", .Screenshot = "   "};
  EXPECT_EQ(k.Resolved(), (std::pair<std::string, std::string>{"mod+\\", "mod+shift+s"}));
  Keys set{.LayoutCycle = " alt+l", .Screenshot = "ctrl+p"};
  EXPECT_EQ(set.Get("layoutCycle"), " alt+l");
  EXPECT_EQ(set.Get("screenshot"), "ctrl+p");
  EXPECT_EQ(set.Get("LayoutCycle"), "");
}

}  // namespace
}  // namespace zar::config
