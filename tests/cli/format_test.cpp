#include "cli/format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

namespace zar::cli {
namespace {

using namespace std::chrono_literals;

// Stand-ins with the fields of the records these writers print; the owners' own
// records are read through the same templates.
struct ScanStatus {
  bool Scanning = false;
  std::string Phase;
  int64_t Files = 0, Total = 0, Directories = 0;
  std::string Current;
  int64_t PhaseMs = 0;
};
struct Info {
  std::string Root, Name, Config, Store;
  std::optional<base::Time> ScannedAt;
  ScanStatus Scan;
  int64_t Workers = 0;
  bool WorkersLocal = false, Auth = false, ReadOnly = false;
  bool ScanInterrupted = false;
};
struct ScanResult {
  int64_t Files = 0, Directories = 0, Inspected = 0, Unchanged = 0, Removed = 0;
  base::Duration Duration{};
  int64_t Unreadable = 0;
};
struct ActivityItem {
  std::string Kind, Path;
};
struct Activity {
  base::Time Since;
  int64_t Added = 0, Changed = 0, Deleted = 0;
  std::vector<ActivityItem> Samples;
};
struct ExtVolume {
  std::string Volume;
  int64_t Files = 0, Bytes = 0;
};
struct Extension {
  std::string Extension;
  int64_t Files = 0, Bytes = 0;
  std::vector<ExtVolume> Volumes;
};
struct VolumeStat {
  std::string ID, Name;
  int64_t Files = 0, Directories = 0, Bytes = 0;
  uint64_t Lines = 0;
  int64_t TextFiles = 0, BinaryFiles = 0;
};
struct Statistics {
  int64_t Files = 0, Directories = 0, Bytes = 0;
  uint64_t Lines = 0;
  int64_t TextFiles = 0, BinaryFiles = 0;
  std::vector<Extension> Extensions;
  std::optional<base::Time> ScannedAt;
  std::vector<VolumeStat> Volumes;
};
struct MediaKindStat {
  std::string ID;
  int64_t Files = 0, Bytes = 0;
};
struct MediaFormat {
  std::string Label;
  int64_t Files = 0;
};
struct MediaListing {
  std::vector<MediaKindStat> Kinds;
  std::vector<MediaFormat> Formats;
  std::vector<files::DirNode> Folders;
};
struct Listing {
  std::vector<files::DirNode> Dirs;
  std::vector<files::Record> Files;
  int64_t TotalFiles = 0, Offset = 0;
  bool Truncated = false;
};
struct ConvertResult {
  std::string Path;
  bool Lossy = false;
  std::string Note;
};
struct ConvertTarget {
  std::string Format, Ext;
  bool Lossy = false;
  std::string Note;
};
struct Remote {
  std::string ID, Name, Provider, Endpoint, Bucket;
};
struct Binding {
  std::string ID, Kind, Path, Prefix;
};
struct Object {
  std::string Path, RemoteKey;
  int64_t Size = 0;
};
struct Listener {
  std::string ID, Name, Path, Prefix;
  bool Enabled = false;
};

// Sets the local zone for one scope.
class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

template <class F>
std::string Text(F&& write) {
  std::ostringstream out;
  write(out);
  return out.str();
}

files::Record File(std::string kind, std::string ext, int64_t size, uint64_t lines, std::string path,
                   std::string snippet = "") {
  files::Record r;
  r.Kind = std::move(kind);
  r.Extension = std::move(ext);
  r.Size = size;
  r.Lines = lines;
  r.Path = std::move(path);
  r.Snippet = std::move(snippet);
  return r;
}

files::DirNode Dir(std::string path, int64_t files, int64_t bytes) {
  files::DirNode d;
  d.Path = std::move(path);
  d.Files = files;
  d.Bytes = bytes;
  return d;
}

TEST(FormatTest, NumbersAndSizes) {
  const std::pair<int64_t, const char*> commas[] = {
      {0, "0"},
      {100, "100"},
      {999, "999"},
      {-999, "-999"},
      {1000, "1,000"},
      {1234567, "1,234,567"},
      {-1234567, "-1,234,567"},
      {1000000, "1,000,000"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (auto [n, want] : commas) EXPECT_EQ(comma(n), want) << n;

  const std::pair<int64_t, const char*> sizes[] = {
      {0, "0 B"},
      {-5000, "-5000 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},
      {2560, "2 KB"},  // exact halves round to even
      {10240, "10 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.00 MB"},
      {1572864, "1.50 MB"},
      {10 * 1048576LL, "10 MB"},
      {15 * 1048576LL, "15 MB"},
      {1LL << 50, "1.00 PB"},
      {1LL << 60, "1024 PB"},
      {INT64_MAX, "8192 PB"},
  };
  for (auto [n, want] : sizes) EXPECT_EQ(humanBytes(n), want) << n;
}

TEST(FormatTest, TextForms) {
  EXPECT_EQ(oneLine("  a\tb \n\n c\u00a0\u2028d  "), "a b c d");
  EXPECT_EQ(oneLine("\xff  x"), "\xff x");
  EXPECT_EQ(oneLine(" \n "), "");
  EXPECT_EQ(displayExt(".tar.gz"), "tar.gz");
  EXPECT_EQ(displayExt("(none)"), "(none)");
  EXPECT_EQ(displayExt(""), "");
  // Columns count characters, not bytes.
  EXPECT_EQ(padRight("é", 3), "é  ");
  EXPECT_EQ(padLeft("—", 2), " —");
  EXPECT_EQ(padRight("toolong", 3), "toolong");
  EXPECT_EQ(volumeLabel(" \t\u3000", "v1"), "v1");
  EXPECT_EQ(volumeLabel(" Disk ", "v1"), " Disk ");

  const std::pair<base::Duration, const char*> durations[] = {
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {2min, "2m0s"},
      {45123ms, "45.123s"},
      {1h, "1h0m0s"},
      {850ms, "850ms"},
      {1500ns, "1.5µs"},
      {0ns, "0s"},
  };
  for (auto [d, want] : durations) EXPECT_EQ(durationText(d), want);
  EXPECT_EQ(roundDuration(1234500us, 1ms), 1235ms);
  EXPECT_EQ(roundDuration(1234499us, 1ms), 1234ms);
  EXPECT_EQ(roundDuration(-1500ms, 1s), -2s);
}

TEST(FormatTest, TimesInTheLocalZone) {
  base::Time t = base::Time::Date(2026, 3, 4, 5, 6, 7, 800000000);
  {
    Zone z("UTC0");
    EXPECT_EQ(timeText(t), "2026-03-04T05:06:07Z");
  }
  {
    Zone z("XYZ-05:30");
    EXPECT_EQ(timeText(t), "2026-03-04T10:36:07+05:30");
  }
  {
    Zone z("XYZ+03");
    EXPECT_EQ(timeText(t), "2026-03-04T02:06:07-03:00");
  }
}

TEST(FormatTest, TerminalTest) {
  std::ostringstream buffer;
  EXPECT_FALSE(isTerminal(buffer));
  // Standard output is a terminal only while it really is one: not /dev/null.
  std::cout.flush();
  int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 1);
  bool on_null = isTerminal(std::cout);
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ::dup2(slave, 1);
  bool on_pty = isTerminal(std::cout);
  ::dup2(saved, 1);
  for (int fd : {saved, null, master, slave}) ::close(fd);
  EXPECT_FALSE(on_null);
  EXPECT_TRUE(on_pty);
}

TEST(FormatTest, WriteInfo) {
  Zone z("UTC0");
  Info info{"/p", "demo", "/p/.zevarizov/config.toml", "/p/.zevarizov/db/index.sqlite", std::nullopt, {}, 3};
  EXPECT_EQ(Text([&](std::ostream& w) { writeInfo(w, info); }),
            "Project: /p\nName:    demo\nConfig:  /p/.zevarizov/config.toml\nStore:   /p/.zevarizov/db/index.sqlite\n"
            "Scan:    never\nStatus:  idle\nWorkers: 3\nAuth:    false\nRead-only: false\n");
  info.ScanInterrupted = true;
  EXPECT_NE(Text([&](std::ostream& w) { writeInfo(w, info); }).find("\nScan:    interrupted\nStatus:  idle\n"),
            std::string::npos);
  info.ScannedAt = base::Time::Date(2026, 1, 2, 3, 4, 5);
  info.Scan.Scanning = true;
  info.WorkersLocal = true;
  info.Auth = info.ReadOnly = true;
  std::string text = Text([&](std::ostream& w) { writeInfo(w, info); });
  EXPECT_NE(text.find("\nScan:    2026-01-02T03:04:05Z\nStatus:  running\nWorkers: in-process\nAuth:    true\n"
                      "Read-only: true\n"),
            std::string::npos)
      << text;
  info.Scan.Phase = "media";
  EXPECT_NE(Text([&](std::ostream& w) { writeInfo(w, info); }).find("\nStatus:  media\n"), std::string::npos);
}

TEST(FormatTest, WriteScan) {
  ScanResult none;
  EXPECT_EQ(Text([&](std::ostream& w) { writeScan(w, none); }),
            "Files        0\nDirectories  0\nInspected    0\nUnchanged    0\nDuration     0s\n");
  ScanResult r{1000, 12, 400, 600, 3, 2s};
  EXPECT_EQ(Text([&](std::ostream& w) { writeScan(w, r); }),
            "Files        1,000\nDirectories  12\nInspected    400\nUnchanged    600\nRemoved      3\n"
            "Duration     2s\nRate         500 files/s\n");
  ScanResult skipped{1000, 12, 400, 600, 0, 2s, 1234};
  EXPECT_EQ(Text([&](std::ostream& w) { writeScan(w, skipped); }),
            "Files        1,000\nDirectories  12\nInspected    400\nUnchanged    600\nUnreadable   1,234\n"
            "Duration     2s\nRate         500 files/s\n");
  ScanResult odd{7, 1, 7, 0, 0, 1234500us};
  std::string text = Text([&](std::ostream& w) { writeScan(w, odd); });
  EXPECT_NE(text.find("Duration     1.235s\nRate         5 files/s\n"), std::string::npos) << text;
  EXPECT_EQ(scanRate(ScanResult{0, 0, 0, 0, 0, 2s}), "");
  EXPECT_EQ(scanRate(ScanResult{5, 0, 0, 0, 0, 0s}), "");
}

TEST(FormatTest, ProgressLines) {
  const std::string path40(40, 'p');
  const std::string path41 = "q" + path40;
  struct Case {
    ScanStatus s;
    std::string line;
  };
  const Case cases[] = {
      {{true, "count", 1234, 0, 56, "x", 10}, "Counting  1,234 files in 56 folders"},
      {{true, "write", 10, 10, 0, "x", 10}, "Writing index"},
      {{true, "inspect", 7, 0, 0, "x", 10}, "Scanning  7 files"},
      // Below 200 done there is no estimate yet.
      {{true, "inspect", 150, 1000, 0, "a.txt", 5000}, "Scanning  150 / 1,000   15%  a.txt"},
      {{true, "media", 5, 10, 0, "v.mp4", 5000}, "Media     5 / 10   50%  ~5s left  v.mp4"},
      {{true, "types", 300, 900, 0, path40, 3000}, "Types     300 / 900   33%  ~6s left  " + path40},
      {{true, "types", 0, 0, 0, path41, 0}, "Types     0 / 0    0%  \xE2\x80\xA6" + path41.substr(2)},
      {{true, "inspect", 1000, 1000, 0, "", 9000}, "Scanning  1,000 / 1,000  100%  "},
      // The same lines for cp and rm --purge.
      {{true, "copy", 300, 6000, 0, "a.txt", 1000}, "Copying   300 / 6,000    5%  ~19s left  a.txt"},
      {{true, "copy", 0, 0, 0, "", 0}, "Copying   0 files"},
      {{true, "delete", 2, 4, 0, "", 10}, "Deleting  2 / 4   50%  "},
      {{true, "delete", 12, 0, 0, "", 10}, "Deleting  12 files"},
  };
  for (const Case& c : cases) EXPECT_EQ(scanLine(c.s), c.line) << c.s.Phase << " " << c.s.Files;

  // Under a second left, or no time spent yet: no estimate.
  EXPECT_EQ(etaText(ScanStatus{true, "inspect", 999, 1000, 0, "", 100}), "");
  EXPECT_EQ(etaText(ScanStatus{true, "inspect", 500, 1000, 0, "", 0}), "");
  EXPECT_EQ(etaText(ScanStatus{true, "media", 4, 10, 0, "", 5000}), "");
  EXPECT_EQ(etaText(ScanStatus{true, "inspect", 200, 7400, 0, "", 1000}), "~36s left  ");
  EXPECT_EQ(etaText(ScanStatus{true, "inspect", 200, 20000, 0, "", 10000}), "~16m30s left  ");
}

TEST(FormatTest, WriteActivity) {
  Zone z("UTC0");
  Activity a{base::Time::Date(2026, 12, 8, 10, 0), 1200, 3, 0, {}};
  EXPECT_EQ(Text([&](std::ostream& w) { writeActivity(w, a); }),
            "Since    2026-12-08T10:00:00Z\nAdded    1,200\nChanged  3\nDeleted  0\n");
  a.Samples = {{"added", "@home/a.md"}, {"changed", "@home/b c.txt"}};
  EXPECT_EQ(Text([&](std::ostream& w) { writeActivity(w, a); }),
            "Since    2026-12-08T10:00:00Z\nAdded    1,200\nChanged  3\nDeleted  0\n\n"
            "added     @home/a.md\nchanged   @home/b c.txt\n");
}

TEST(FormatTest, WriteStats) {
  Zone z("UTC0");
  Statistics s;
  s.Files = 3;
  s.Directories = 1;
  s.Bytes = 1048586;
  s.Lines = 1234;
  s.TextFiles = 2;
  s.BinaryFiles = 1;
  const std::string totals =
      "Project: /p\n\nFiles        3\nDirectories  1\nTotal size   1.00 MB\n\nText files   2\nBinary files 1\n\n"
      "Lines        1,234\n";
  EXPECT_EQ(Text([&](std::ostream& w) { writeStats(w, "/p", s); }), totals);

  // One volume: no volume sections and no shares.
  s.Volumes = {{"home", "", 3, 1, 1048586, 1234, 2, 1}};
  s.Extensions = {{".md", 2, 1000010, {}}, {"(none)", 1, 48576, {}}};
  s.ScannedAt = base::Time::Date(2026, 12, 15, 9, 30);
  EXPECT_EQ(Text([&](std::ostream& w) { writeStats(w, "/p", s); }), totals +
                                                                        "\nFile types:\n\n"
                                                                        "md             977 KB  2\n"
                                                                        "(none)          47 KB  1\n"
                                                                        "\nLast scan    2026-12-15T09:30:00Z\n");

  s.Volumes = {{"home", "  ", 2, 1, 1048576, 1234, 1, 1}, {"v2", "Archive", 1, 0, 10, 0, 1, 0}};
  s.Extensions = {{".md", 2, 1000010, {{"home", 1, 1000000}, {"v2", 1, 10}}},
                  {"(none)", 1, 48576, {{"home", 1, 48576}}}};
  s.ScannedAt.reset();
  EXPECT_EQ(Text([&](std::ostream& w) { writeStats(w, "/p", s); }),
            totals +
                "\nVolume: home\n\nFiles        2\nDirectories  1\nTotal size   1.00 MB\n\nText files   1\n"
                "Binary files 1\n\nLines        1,234\n"
                "\nVolume: Archive\n\nFiles        1\nDirectories  0\nTotal size   10 B\n\nText files   1\n"
                "Binary files 0\n\nLines        0\n"
                "\nFile types:\n\n"
                "md             977 KB  2  home 99%  Archive <1%\n"
                "(none)          47 KB  1  home 100%  Archive \xE2\x80\x94\n");
  EXPECT_EQ(shareText(0, 10), "\xE2\x80\x94");
  EXPECT_EQ(shareText(INT64_MAX, INT64_MAX), "100%");
}

TEST(FormatTest, WriteMedia) {
  MediaListing m;
  m.Kinds = {{"image", 1200, 5 * 1048576LL}, {"audio", 2, 2048}, {"model", 1, 10}};
  EXPECT_EQ(Text([&](std::ostream& w) { writeMedia(w, m); }),
            "Images   1,200  5.00 MB\nSound    2  2 KB\nmodel    1  10 B\n");
  m.Formats = {{"JPEG", 1000}, {"PNG", 200}};
  m.Folders = {Dir("", 3, 100), Dir("@home/photos/2026", 1197, 5 * 1048576LL)};
  EXPECT_EQ(Text([&](std::ostream& w) { writeMedia(w, m); }),
            "Images   1,200  5.00 MB\nSound    2  2 KB\nmodel    1  10 B\n"
            "\nFormats\n  JPEG     1,000\n  PNG      200\n"
            "\nFolders\n  .                                3  100 B\n"
            "  @home/photos/2026                1,197  5.00 MB\n");
}

TEST(FormatTest, WriteFiles) {
  EXPECT_EQ(Text([](std::ostream& w) { writeFiles(w, {}); }), "No files indexed.\n");
  std::vector<files::Record> recs = {File("text", ".md", 2048, 1234, "@home/notes/a.md"),
                                     File("binary", "", 5, 0, "@home/Makefile"), File("text", ".", 0, 0, "@home/x.")};
  EXPECT_EQ(Text([&](std::ostream& w) { writeFiles(w, recs); }),
            "KIND     EXT            SIZE    LINES  PATH\n"
            "text     md             2 KB    1,234  @home/notes/a.md\n"
            "binary   -               5 B        0  @home/Makefile\n"
            "text     -               0 B        0  @home/x.\n");
}

TEST(FormatTest, WriteSearch) {
  Listing empty;
  EXPECT_EQ(Text([&](std::ostream& w) { writeSearch(w, empty); }), "No matches.\n");

  Listing l;
  l.Dirs = {Dir("@home/notes", 1234, 0)};
  l.Files = {File("text", ".md", 1536, 0, "@home/notes/a.md", "  first\n\tsecond  "),
             File("binary", ".png", 9, 0, "@home/b.png")};
  const std::string rows =
      "folder        1,234  @home/notes\n"
      "text           2 KB  @home/notes/a.md\n"
      "                      first second\n"
      "binary          9 B  @home/b.png\n";
  EXPECT_EQ(Text([&](std::ostream& w) { writeSearch(w, l); }), rows);

  l.Truncated = true;
  EXPECT_EQ(Text([&](std::ostream& w) { writeSearch(w, l); }), rows + "\nMore matches than shown (limit 100).\n");

  Listing page;
  page.Truncated = true;
  page.TotalFiles = 250;
  page.Files.assign(100, File("text", ".txt", 1, 0, "@home/f.txt"));
  std::string text = Text([&](std::ostream& w) { writeSearch(w, page); });
  EXPECT_TRUE(
      text.ends_with("@home/f.txt\n\nShowing 1\xE2\x80\x93"
                     "100 of 250 files.\n"))
      << text;
  page.Offset = 1000;
  page.TotalFiles = 1250;
  text = Text([&](std::ostream& w) { writeSearch(w, page); });
  EXPECT_TRUE(
      text.ends_with("\nShowing 1,001\xE2\x80\x93"
                     "1,100 of 1,250 files.\n"))
      << text;
}

TEST(FormatTest, ConversionAndSyncWriters) {
  std::ostringstream out, err;
  writeConvert(out, err, ConvertResult{"@home/a.png", true, "alpha dropped"});
  writeConvert(out, err, ConvertResult{"@home/b.png", false, "ignored"});
  EXPECT_EQ(out.str(), "@home/a.png\n@home/b.png\n");
  EXPECT_EQ(err.str(), "zar: lossy: alpha dropped\n");

  std::vector<ConvertTarget> none;
  EXPECT_EQ(Text([&](std::ostream& w) { writeConvertTargets(w, "@home/a.txt", none); }),
            "@home/a.txt converts to nothing.\n");
  std::vector<ConvertTarget> targets = {{"jpeg", ".jpg", true, "no alpha"}, {"webp", "", false, ""}};
  EXPECT_EQ(Text([&](std::ostream& w) { writeConvertTargets(w, "@home/a.png", targets); }),
            "FORMAT   EXT    QUALITY  NOTE\njpeg     jpg    lossy    no alpha\nwebp            same     \n");

  std::vector<Remote> remotes = {{"r1", "Backup", "s3", "http://127.0.0.1:9000", "bkt"}};
  std::vector<Binding> binds = {{"b1", "push", "@home/docs", "docs/"}};
  std::vector<Object> objects = {{"@home/docs/a.md", "docs/a.md", 2048}};
  EXPECT_EQ(Text([&](std::ostream& w) { writeSyncRemotes(w, remotes); }),
            "r1  Backup  s3  http://127.0.0.1:9000  bkt\n");
  EXPECT_EQ(Text([&](std::ostream& w) { writeSyncStatus(w, remotes, binds, objects); }),
            "remote  r1  Backup  http://127.0.0.1:9000  bkt\nbind  b1  push  @home/docs  docs/\n"
            "object  @home/docs/a.md  docs/a.md  2 KB\n");
  EXPECT_EQ(Text([&](std::ostream& w) {
              writeSyncStatus(w, std::vector<Remote>{}, std::vector<Binding>{}, std::vector<Object>{});
            }),
            "");
  EXPECT_EQ(Text([](std::ostream& w) {
              writeSyncListener(w, Listener{"l1", "Inbox", "@home/in", "in/", true});
            }),
            "l1  Inbox  @home/in  in/  on\n");
  EXPECT_EQ(Text([](std::ostream& w) {
              writeSyncListener(w, Listener{"l2", "Out", "@home/o", "", false});
            }),
            "l2  Out  @home/o    off\n");
}

}  // namespace
}  // namespace zar::cli
