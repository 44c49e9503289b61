#include "cli/format.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "base/unicode.h"
#include "base/utf8.h"
#include "platform/terminal.h"

namespace zar::cli {

namespace {

std::string printfText(const char* fmt, double v, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v, unit);
  return buf;
}

// "%3.0f%%": the percentage of done in total, 0 without a total.
std::string percentText(int64_t files, int64_t total) {
  double pct = total > 0 ? static_cast<double>(files) / static_cast<double>(total) * 100 : 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%3.0f%%", pct);
  return buf;
}

std::string currentText(std::string_view current) {
  if (current.size() <= 40) return std::string(current);
  return "\xE2\x80\xA6" + std::string(current.substr(current.size() - 39));
}

// An invalid byte decodes as U+FFFD of width 1; it is kept as it was, never white space.
bool isSpaceRune(const base::Rune& r) { return !(r.cp == base::kRuneError && r.width == 1) && base::IsSpace(r.cp); }

int streamFd(const std::ostream& w) {
  const std::streambuf* buf = w.rdbuf();
  if (buf == nullptr) return -1;
  if (buf == std::cout.rdbuf()) return 1;
  if (buf == std::cerr.rdbuf() || buf == std::clog.rdbuf()) return 2;
  return -1;
}

}  // namespace

std::string comma(int64_t n) {
  // The magnitude as unsigned, so the most negative value has one too.
  uint64_t mag = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(mag);
  std::string out;
  if (n < 0) out.push_back('-');
  size_t lead = digits.size() % 3;
  if (lead == 0) lead = 3;
  out.append(digits, 0, lead);
  for (size_t i = lead; i < digits.size(); i += 3) {
    out.push_back(',');
    out.append(digits, i, 3);
  }
  return out;
}

std::string humanBytes(int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  int64_t unit = 1024;
  size_t i = 0;
  // The unit is chosen on the whole quotient, before any rounding of the shown value.
  while (i + 1 < std::size(kUnits) && n / unit >= 1024) {
    unit *= 1024;
    ++i;
  }
  double v = static_cast<double>(n) / static_cast<double>(unit);
  if (i == 0 || v >= 10) return printfText("%.0f %s", v, kUnits[i]);
  return printfText("%.2f %s", v, kUnits[i]);
}

std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    std::string_view bytes = s.substr(0, r.width);
    s.remove_prefix(r.width);
    if (isSpaceRune(r)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.append(bytes);
  }
  return out;
}

bool isTerminal(const std::ostream& w) {
  int fd = streamFd(w);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  // /dev/null is a character device too, but no console.
  return platform::IsTerminal(fd);
}

std::string timeText(const base::Time& t) {
  time_t sec = static_cast<time_t>(t.Unix());
  struct tm local {};
  if (::localtime_r(&sec, &local) == nullptr) return base::FormatRfc3339(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(local.tm_year) + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = buf;
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

std::string durationText(base::Duration d) { return base::FormatDuration(d); }

base::Duration roundDuration(base::Duration d, base::Duration m) {
  int64_t n = d.count();
  int64_t q = m.count();
  if (q <= 0) return d;
  int64_t r = n % q;
  if (n < 0) {
    r = -r;
    if (r + r < q) return base::Duration(n + r);
    int64_t down = n - q + r;
    return down < n ? base::Duration(down) : base::Duration(INT64_MIN);
  }
  if (r + r < q) return base::Duration(n - r);
  int64_t up = n + q - r;
  return up > n ? base::Duration(up) : base::Duration(INT64_MAX);
}

std::string displayExt(std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  return std::string(ext);
}

std::string padRight(std::string_view s, size_t width) {
  size_t n = base::RuneCount(s);
  std::string out(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string padLeft(std::string_view s, size_t width) {
  size_t n = base::RuneCount(s);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out.append(s);
  return out;
}

void writeStatsCounts(std::ostream& w, int64_t files, int64_t directories, int64_t bytes, int64_t text_files,
                      int64_t binary_files, uint64_t lines) {
  w << "Files        " << comma(files) << "\n"
    << "Directories  " << comma(directories) << "\n"
    << "Total size   " << humanBytes(bytes) << "\n\n"
    << "Text files   " << comma(text_files) << "\n"
    << "Binary files " << comma(binary_files) << "\n\n"
    << "Lines        " << comma(static_cast<int64_t>(lines)) << "\n";
}

std::string scanRateOf(int64_t files, base::Duration d) {
  int64_t ns = d.count();
  double seconds = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  if (seconds <= 0 || files == 0) return "";
  double rate = static_cast<double>(files) / seconds;
  // Cut toward zero; a rate past the integer range is not a real scan.
  if (!(std::fabs(rate) < 9.2e18)) return "";
  return comma(static_cast<int64_t>(rate)) + " files/s";
}

std::string etaTextOf(std::string_view phase, int64_t files, int64_t total, int64_t phase_ms) {
  int64_t minimum = phase == "media" ? 5 : 200;
  if (files < minimum || files >= total) return "";
  if (phase_ms <= 0 || phase_ms > INT64_MAX / 1000000) return "";
  int64_t elapsed = phase_ms * 1000000;
  int64_t per_file = elapsed / files;
  int64_t left = total - files;
  if (per_file > 0 && left > INT64_MAX / per_file) return "";
  base::Duration remaining = roundDuration(base::Duration(per_file * left), std::chrono::seconds(1));
  if (remaining < std::chrono::seconds(1)) return "";
  return "~" + durationText(remaining) + " left  ";
}

std::string scanLineOf(std::string_view phase, int64_t files, int64_t total, int64_t directories,
                       std::string_view current, int64_t phase_ms) {
  auto progress = [&](std::string_view label) {
    return std::string(label) + comma(files) + " / " + comma(total) + "  " + percentText(files, total) + "  " +
           etaTextOf(phase, files, total, phase_ms) + currentText(current);
  };
  if (phase == "count") return "Counting  " + comma(files) + " files in " + comma(directories) + " folders";
  if (phase == "types") return progress("Types     ");
  if (phase == "media") return progress("Media     ");
  if (phase == "write") return "Writing index";
  // The long commands beside scan (cp, rm --purge) show their work in the same lines.
  if (phase == "copy") return total <= 0 ? "Copying   " + comma(files) + " files" : progress("Copying   ");
  if (phase == "delete") return total <= 0 ? "Deleting  " + comma(files) + " files" : progress("Deleting  ");
  if (phase == "move") return total <= 0 ? "Moving    " + comma(files) + " files" : progress("Moving    ");
  if (total <= 0) return "Scanning  " + comma(files) + " files";
  return progress("Scanning  ");
}

std::string scanState(std::string_view phase, bool scanning) {
  if (!phase.empty()) return std::string(phase);
  return scanning ? "running" : "idle";
}

std::string volumeLabel(std::string_view name, std::string_view id) {
  return base::TrimUnicodeSpace(name).empty() ? std::string(id) : std::string(name);
}

std::string shareText(int64_t ext_bytes, int64_t volume_bytes) {
  if (ext_bytes <= 0 || volume_bytes <= 0) return "\xE2\x80\x94";
  // In 128 bits: the product of two large byte counts does not fit in 64.
  auto share = static_cast<int64_t>(static_cast<__int128>(volume_bytes) * 100 / ext_bytes);
  if (share == 0) return "<1%";
  return std::to_string(share) + "%";
}

std::string mediaKindLabel(std::string_view id) {
  if (id == "image") return "Images";
  if (id == "video") return "Videos";
  if (id == "audio") return "Sound";
  if (id == "pdf") return "PDFs";
  return std::string(id);
}

void writeSearchDir(std::ostream& w, const files::DirNode& d) {
  w << padRight("folder", 8) << " " << padLeft(comma(d.Files), 10) << "  " << d.Path << "\n";
}

void writeSearchFile(std::ostream& w, const files::Record& r) {
  w << padRight(r.Kind, 8) << " " << padLeft(humanBytes(r.Size), 10) << "  " << r.Path;
  // Only meaning hits carry a score.
  if (r.Score != 0) {
    char score[32];
    std::snprintf(score, sizeof score, "  %.2f", r.Score);
    w << score;
  }
  w << "\n";
  if (!r.Snippet.empty()) w << std::string(22, ' ') << oneLine(r.Snippet) << "\n";
}

void writeSearchMore(std::ostream& w, int64_t total_files, int64_t offset, size_t shown) {
  if (total_files < 1) {
    w << "\nMore matches than shown (limit " << comma(100) << ").\n";
    return;
  }
  w << "\nShowing " << comma(offset + 1) << "\xE2\x80\x93" << comma(offset + static_cast<int64_t>(shown)) << " of "
    << comma(total_files) << " files.\n";
}

void writeMediaFolder(std::ostream& w, const files::DirNode& d) {
  std::string path = d.Path.empty() || d.Path == "." ? std::string(".") : d.Path;
  w << "  " << padRight(path, 32) << " " << comma(d.Files) << "  " << humanBytes(d.Bytes) << "\n";
}

void writeFiles(std::ostream& w, std::span<const files::Record> records) {
  if (records.empty()) {
    w << "No files indexed.\n";
    return;
  }
  auto row = [&](std::string_view kind, std::string_view ext, std::string_view size, std::string_view lines,
                 std::string_view path) {
    w << padRight(kind, 8) << " " << padRight(ext, 8) << " " << padLeft(size, 10) << " " << padLeft(lines, 8) << "  "
      << path << "\n";
  };
  row("KIND", "EXT", "SIZE", "LINES", "PATH");
  for (const files::Record& r : records) {
    std::string ext = displayExt(r.Extension);
    if (ext.empty()) ext = "-";
    row(r.Kind, ext, humanBytes(r.Size), comma(static_cast<int64_t>(r.Lines)), r.Path);
  }
}

}  // namespace zar::cli
