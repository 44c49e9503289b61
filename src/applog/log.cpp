#include "applog/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace zar::applog {

namespace {

constexpr std::string_view kLiveName = "zar.log";

// 2024-05-01T09:30:12.123Z: milliseconds truncated, always three digits.
std::string lineTime(const base::Time& t) { return base::FormatRfc3339Milli(t); }

// 20240501T093012.123456Z: sortable by name in time order.
std::string rotationStamp(const base::Time& t) {
  return Sprintf("%04d%02d%02dT%02d%02d%02d.%06dZ", t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute(),
                 t.Second(), t.Nanosecond() / 1000);
}

bool needsQuote(std::string_view v) {
  size_t i = 0;
  while (i < v.size()) {
    base::Rune r = base::DecodeRune(v.substr(i));
    if (r.cp == base::kRuneError && r.width == 1) {  // an invalid byte needs nothing
      ++i;
      continue;
    }
    char32_t c = r.cp;
    if (c <= 32 || c == 0x7F || c == '=' || c == '"' || c == '\\' || base::IsSpace(c)) return true;
    i += r.width;
  }
  return false;
}

Status gzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(base::OsErr("open", src, errno));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Fail(base::OsErr("open", dst, e));
  }
  gzFile gz = gzdopen(out, "wb");
  if (!gz) {
    ::close(out);
    ::close(in);
    return Fail(Errorf("applog: gzip %s: cannot start compressor", dst));
  }
  std::optional<Error> copy_err;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      copy_err = base::OsErr("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
      int zerr = 0;
      copy_err = Errorf("applog: gzip %s: %s", dst, gzerror(gz, &zerr));
      break;
    }
  }
  // gzclose also closes the target descriptor and reports both failures.
  int zrc = gzclose(gz);
  ::close(in);
  if (copy_err) return Fail(*copy_err);
  if (zrc != Z_OK) return Fail(Errorf("applog: gzip %s: close failed (%d)", dst, zrc));
  return {};
}

Status prune(const std::string& dir, int keep) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(base::OsErr("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (base::HasPrefix(n, "zar.") && base::HasSuffix(n, ".log.gz")) names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  if (static_cast<int>(names.size()) <= keep) return {};
  size_t drop = names.size() - static_cast<size_t>(keep);
  for (size_t i = 0; i < drop; ++i) {
    std::string p = dir + "/" + names[i];
    if (::unlink(p.c_str()) != 0) return Fail(base::OsErr("remove", p, errno));
  }
  return {};
}

}  // namespace

std::string quote(std::string_view v) {
  if (v.empty()) return "\"\"";
  if (!needsQuote(v)) return std::string(v);
  std::string out = "\"";
  out.reserve(v.size() + 4);
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // Control characters are escaped so that one event always stays one line and
      // no value can forge a line of its own.
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += Sprintf("\\x%02x", static_cast<unsigned>(c));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string LivePath(const std::string& config_dir) { return config_dir + "/log/" + std::string(kLiveName); }

Logger::Logger(std::string dir, int64_t max_bytes, int keep)
    : dir_(std::move(dir)), max_bytes_(max_bytes), keep_(keep) {}

Logger::~Logger() {
  std::lock_guard lk(mu_);
  (void)closeLocked();
}

Result<std::shared_ptr<Logger>> openAt(const std::string& config_dir, int64_t max_bytes, int keep) {
  if (max_bytes <= 0) max_bytes = kDefaultMaxBytes;
  if (keep <= 0) keep = kDefaultKeep;
  std::string dir = config_dir + "/log";
  ZAR_CHECK(base::MkdirAll(dir, 0755));
  std::shared_ptr<Logger> log(new Logger(dir, max_bytes, keep));
  std::lock_guard lk(log->mu_);
  ZAR_CHECK(log->reopenLocked());
  return log;
}

Result<std::shared_ptr<Logger>> Open(const std::string& config_dir) {
  return openAt(config_dir, kDefaultMaxBytes, kDefaultKeep);
}

Status Logger::reopenLocked() {
  std::string path = dir_ + "/" + std::string(kLiveName);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(base::OsErr("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(base::OsErr("stat", path, e));
  }
  FILE* f = ::fdopen(fd, "a");
  if (!f) {
    int e = errno;
    ::close(fd);
    return Fail(base::OsErr("open", path, e));
  }
  // Unbuffered: each event reaches the file in one write, so lines of the detached
  // server's own output and of the engine do not interleave inside a line.
  std::setvbuf(f, nullptr, _IONBF, 0);
  f_ = f;
  size_ = st.st_size;
  return {};
}

Status Logger::closeLocked() {
  if (!f_) return {};
  FILE* f = f_;
  f_ = nullptr;
  if (std::fclose(f) != 0) return Fail(base::OsErr("close", dir_ + "/" + std::string(kLiveName), errno));
  return {};
}

Status Logger::rotateLocked() {
  ZAR_CHECK(closeLocked());
  std::string live = dir_ + "/" + std::string(kLiveName);
  std::string plain = dir_ + "/zar." + rotationStamp(base::Time::Now()) + ".log";
  if (::rename(live.c_str(), plain.c_str()) != 0) {
    Error err = base::OsErr("rename", live, errno);
    (void)reopenLocked();
    return Fail(err);
  }
  if (auto st = gzipFile(plain, plain + ".gz"); !st) {
    (void)reopenLocked();
    return st;
  }
  ::unlink(plain.c_str());
  Status pruned = prune(dir_, keep_);
  Status reopened = reopenLocked();
  if (!pruned) return pruned;
  return reopened;
}

Status Logger::write(std::string_view text) {
  std::lock_guard lk(mu_);
  if (!f_) return {};
  size_t n = std::fwrite(text.data(), 1, text.size(), f_);
  size_ += static_cast<int64_t>(n);
  if (n != text.size()) return Fail(base::OsErr("write", dir_ + "/" + std::string(kLiveName), errno));
  if (size_ >= max_bytes_) return rotateLocked();
  return {};
}

void Logger::Event(std::string_view level, std::string_view event, std::initializer_list<std::string_view> kv) {
  std::string line = lineTime(base::Time::Now());
  line += ' ';
  line += level.empty() ? std::string_view("info") : level;
  line += ' ';
  line += event.empty() ? std::string_view("note") : event;
  for (auto it = kv.begin(); it != kv.end() && it + 1 != kv.end(); it += 2) {
    std::string_view key = base::TrimUnicodeSpace(*it);
    if (key.empty()) continue;
    line += ' ';
    line += key;
    line += '=';
    line += quote(*(it + 1));
  }
  line += '\n';
  (void)write(line);
}

Result<size_t> Logger::Write(std::string_view text) {
  if (text.empty()) return size_t{0};
  std::string prefix = lineTime(base::Time::Now()) + " info note ";
  std::string_view body = text;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + 32);
  for (const std::string& piece : base::Split(body, "\n")) {
    out += prefix;
    out += piece;
    out += '\n';
  }
  ZAR_CHECK(write(out));
  return text.size();
}

Status Logger::Close() {
  std::lock_guard lk(mu_);
  return closeLocked();
}

void Event(Logger* log, std::string_view level, std::string_view event, std::initializer_list<std::string_view> kv) {
  if (log) log->Event(level, event, kv);
}

Result<size_t> Write(Logger* log, std::string_view text) {
  if (!log) return size_t{0};
  return log->Write(text);
}

Status Close(Logger* log) {
  if (!log) return {};
  return log->Close();
}

}  // namespace zar::applog
