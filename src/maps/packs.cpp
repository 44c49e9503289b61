#include "maps/packs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "maps/archive.h"
#include "maps/catalogue.h"
#include "pathguard/pathguard.h"

namespace zar::maps {
namespace {

constexpr std::string_view kMapsFolder = "maps";

std::string inPack(const std::string& root, std::string_view name, std::string_view file) {
  auto dir = pathguard::ResolveChild(root, kMapsFolder, name);
  if (!dir) return {};
  return *dir + "/" + std::string(file);
}

bool exists(const std::string& path) {
  if (path.empty()) return false;
  return base::Lstat(path).has_value();
}

// The shortest text that reads back exactly, written as "%g" writes it: exponent form
// (two exponent digits at least, 5e-07) when the decimal exponent is below -4 or 6 and up.
std::string shortest(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  size_t epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  if (v != 0 && (exp < -4 || exp >= 6)) {
    std::string digits = sci.substr(epos + 1);
    char sign = digits[0] == '-' ? '-' : '+';
    if (digits[0] == '-' || digits[0] == '+') digits.erase(0, 1);
    if (digits.size() < 2) digits.insert(0, "0");
    return sci.substr(0, epos) + "e" + sign + digits;
  }
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fend);
}

int64_t sizeOf(const std::string& path) {
  auto st = base::Stat(path);
  return st ? st->size : 0;
}

}  // namespace

std::string Path(const std::string& root, std::string_view name) { return inPack(root, name, kArchiveFile); }
std::string StylePath(const std::string& root, std::string_view name) { return inPack(root, name, kStyleFile); }
bool OnDisk(const std::string& root, std::string_view name) { return exists(Path(root, name)); }
bool HasStyle(const std::string& root, std::string_view name) { return exists(StylePath(root, name)); }

void fillArchiveMeta(Info& info, const std::string& root, std::string_view name) {
  if (!info.Present) return;
  std::string path = Path(root, name);
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string head(kHeaderLen, '\0');
  size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  if (got < head.size()) return;
  auto h = parseHeader(head);
  if (!h) return;
  if (info.MaxZoom == 0) info.MaxZoom = h->MaxZoom;
  if (info.BBox.empty()) {
    info.BBox = shortest(h->MinLonE7 / 1e7) + "," + shortest(h->MinLatE7 / 1e7) + "," + shortest(h->MaxLonE7 / 1e7) +
                "," + shortest(h->MaxLatE7 / 1e7);
  }
}

std::vector<Info> List(const std::string& root, const std::vector<Entry>& configured, std::string_view source) {
  std::vector<Info> out;
  auto catalogue = CatalogueFor(configured, source);
  for (const Entry& e : catalogue) {
    Info i;
    i.Name = e.Name;
    i.Label = e.Label;
    i.Source = "catalogue";
    i.URL = e.URL;
    i.License = e.License;
    i.Attribution = e.Attribution;
    i.Download = true;
    i.Bytes = e.Bytes;
    i.MaxZoom = e.MaxZoom;
    i.BBox = e.BBox;
    if (OnDisk(root, e.Name)) {
      i.Present = true;
      i.Source = "disk";
      i.HasStyle = HasStyle(root, e.Name);
      if (auto st = base::Stat(Path(root, e.Name))) i.Bytes = st->size;
      fillArchiveMeta(i, root, e.Name);
    }
    out.push_back(std::move(i));
  }
  auto dir = pathguard::ResolveDir(root, kMapsFolder);
  if (!dir) return out;
  auto entries = base::ReadDir(*dir);
  if (!entries) return out;
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& entry : *entries) {
    bool folder = entry.IsDir();
    if (entry.type == base::FileType::Unknown) {
      auto st = base::Lstat(*dir + "/" + entry.name);
      folder = st && st->IsDir();
    }
    if (!folder) continue;
    bool known = false;
    for (const Entry& e : catalogue) known = known || e.Name == entry.name;
    if (known) continue;
    Info i;
    i.Name = entry.name;
    i.Label = humanizeName(entry.name);
    i.Source = "disk";
    i.Present = true;
    i.Attribution = "© OpenStreetMap contributors";
    i.HasStyle = HasStyle(root, entry.name);
    if (OnDisk(root, entry.name)) i.Bytes = sizeOf(Path(root, entry.name));
    fillArchiveMeta(i, root, entry.name);
    out.push_back(std::move(i));
  }
  return out;
}

Status Remove(const std::string& root, std::string_view name) {
  std::string n(base::TrimSpace(name));
  auto unknown = [&] { return Fail(Errorf("%w: %s", Error(ErrUnknownMap), n)); };
  if (n.empty()) return unknown();
  auto dir = pathguard::ResolveChild(root, kMapsFolder, n);
  if (!dir) return unknown();
  auto st = base::Lstat(*dir);
  if (!st) {
    if (st.error().Is(base::ErrNotExist)) return unknown();
    return Fail(st.error());
  }
  if (!st->IsDir()) return unknown();
  return base::RemoveAll(*dir);
}

}  // namespace zar::maps
