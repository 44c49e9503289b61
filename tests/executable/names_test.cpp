// Safe file names from untrusted suggestions, one table per function; none fails.
#include <gtest/gtest.h>

#include <string>

#include "executable/filename.h"
#include "files/index/names.h"

namespace zar::executable {
namespace {

TEST(ExecutableNames, SafeFilename) {
  struct Case {
    std::string suggested, fallback, ext, want;
  } cases[] = {
      {"../../../CON.txt", "fb", "", "_CON.txt"},
      {"a\\b\\c.bin", "fb", "", "c.bin"},
      {"   ", "fallback", "", "fallback"},
      {"", "", "", "artifact"},
      {"x", "", ".png", "x.png"},
      {"x", "", "png", "x.png"},
      {"x.bin", "", ".png", "x.bin"},
      {"x", "", ".", "x"},
      {"NUL", "", "", "_NUL"},
      {"com9.log", "", "", "_com9.log"},
      {"report.", "", "", "report"},
      {"....", "", ".png", ".png"},
      {"..", "base", ".png", "base.png"},
      {"dir/", "", "", "dir"},
      {"a:b*c?.txt", "", "", "a_b_c_.txt"},
      {"tab\there", "", "", "tabhere"},
      {"/", "", "", "_"},
      {" lead", "x", "", "lead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suggested);
    EXPECT_EQ(SafeFilename(c.suggested, c.fallback, c.ext), c.want);
  }
}

TEST(ExecutableNames, SanitizeImportedName) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a/b", "a_b"},         {"name. . .", "name"},   {"...", "extracted"},  {"COM1", "_COM1"},
      {"COM0", "COM0"},       {"CON.tar.gz", "_CON.tar.gz"}, {"", "extracted"}, {" . ", "extracted"},
      {"lpt3.x", "_lpt3.x"},  {"ok.bin", "ok.bin"},    {"\x01\x7f", "extracted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = SanitizeImportedName(c.name);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(files::ValidName(got)) << got;
  }
}

TEST(ExecutableNames, EntriesDestinationsFoldersAndNumbers) {
  EXPECT_EQ(fallbackBaseFromEntry("disk:PROGRAM NAME"), "PROGRAM_NAME");
  EXPECT_EQ(fallbackBaseFromEntry(":::"), "artifact");
  EXPECT_EQ(fallbackBaseFromEntry("test:entry:0"), "0");
  EXPECT_EQ(fallbackBaseFromEntry("  "), "artifact");
  EXPECT_EQ(fallbackBaseFromEntry("disk:"), "disk");
  EXPECT_EQ(fallbackBaseFromEntry("_é-1_"), "é-1");

  EXPECT_EQ(mimeFallbackExt(" Image/PNG "), ".png");
  EXPECT_EQ(mimeFallbackExt("text/plain; charset=utf-8"), "");
  EXPECT_EQ(mimeFallbackExt("application/json"), ".json");
  EXPECT_EQ(mimeFallbackExt("image/svg+xml"), ".svg");
  EXPECT_TRUE(hasExtFold("A.PRG", "prg"));
  EXPECT_FALSE(hasExtFold("A.PRG", ""));

  struct Dest {
    std::string dest, suggested, want;
  } dests[] = {
      {"out/dir/", "x.PRG", "out/dir/x.PRG"},  // a folder receives the safe suggested name
      {"out/a.prg", "x.PRG", "out/a.prg"},
      {"out/a.bin", "x.PRG", "out/a.bin.PRG"},
      {"@media/roms/", "../CON.prg", "@media/roms/_CON.prg"},
      {"@media/a.bin", "", "@media/a.bin"},
      {"  ", "x.PRG", ""},
      {"@media", "x.PRG", "@media"},
      {"out/na:me/f.bin", "", "out/na_me/f.bin"},
  };
  for (const Dest& d : dests) {
    SCOPED_TRACE(d.dest);
    EXPECT_EQ(DestWithSuggestedFilename(d.dest, d.suggested), d.want);
  }

  struct Beside {
    std::string path, want;
  } besides[] = {
      {"roms/game.zip", "roms/game_files"}, {"game.tar.gz", "game.tar_files"}, {".hidden", "file_files"},
      {"@media/roms/game.zip", "@media/roms/game_files"}, {"@media/game.d64", "@media/game_files"},
      {"CON.zip", "CON_files"},
  };
  for (const Beside& b : besides) {
    SCOPED_TRACE(b.path);
    EXPECT_EQ(UniqueBesideDir(b.path), b.want);
  }

  EXPECT_EQ(NumberedFilename(".rom", 1), "file 1.rom");
  EXPECT_EQ(NumberedFilename("game.rom", 2), "game 2.rom");
  EXPECT_EQ(NumberedFilename(" game.rom ", 0), "game.rom");
  EXPECT_EQ(NumberedFilename("noext", 3), "noext 3");
  EXPECT_EQ(NumberedFilename("a.b/c", 1), "a.b/c 1");
}

}  // namespace
}  // namespace zar::executable
