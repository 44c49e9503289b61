#include "base/filefacts.h"

#include <link.h>
#include <sys/statfs.h>

#include <charconv>
#include <ctime>
#include <string_view>

namespace zar::base {

namespace {

int64_t nanos(const struct timespec& ts) { return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; }

int noteOfMain(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::string*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const char* at = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    const char* end = at + ph.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      const auto* nh = reinterpret_cast<const ElfW(Nhdr)*>(at);
      const char* name = at + sizeof(ElfW(Nhdr));
      const char* desc = name + ((nh->n_namesz + 3) & ~3u);
      const char* next = desc + ((nh->n_descsz + 3) & ~3u);
      if (next > end) break;
      if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 && std::string_view(name, 3) == "GNU") {
        static constexpr char kHex[] = "0123456789abcdef";
        for (uint32_t k = 0; k < nh->n_descsz; ++k) {
          auto b = static_cast<unsigned char>(desc[k]);
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 15]);
        }
        return 1;
      }
      at = next;
    }
  }
  return 1;  // only the first object, the program itself, is looked at
}

char typeChar(mode_t mode) {
  if (S_ISREG(mode)) return 'f';
  if (S_ISDIR(mode)) return 'd';
  if (S_ISLNK(mode)) return 'l';
  return 'o';
}

}  // namespace

// Built with to_chars rather than a formatted print: an open that checks its stamp makes
// one line per file it names, and the print's parsing of its format was most of that.
std::string FactsOf(const struct stat& st, bool folder_times) {
  char buf[160];
  char* at = buf;
  char* const end = buf + sizeof buf;
  auto number = [&](auto v, int base = 10) { at = std::to_chars(at, end, v, base).ptr; };
  *at++ = typeChar(st.st_mode);
  number(static_cast<unsigned>(st.st_mode & 07777), 8);
  *at++ = ' ';
  number(static_cast<unsigned long long>(st.st_dev));
  *at++ = ' ';
  number(static_cast<unsigned long long>(st.st_ino));
  if (folder_times || !S_ISDIR(st.st_mode)) {
    for (long long v : {static_cast<long long>(st.st_size), static_cast<long long>(nanos(st.st_mtim)),
                        static_cast<long long>(nanos(st.st_ctim))}) {
      *at++ = ' ';
      number(v);
    }
  }
  return std::string(buf, at);
}

const std::string& ProgramBuildID() {
  static const std::string id = [] {
    std::string out;
    dl_iterate_phdr(noteOfMain, &out);
    return out;
  }();
  return id;
}

int64_t FsClockNow() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return nanos(ts);
}

bool SettledBefore(const struct stat& st, int64_t since) {
  const int64_t margin = st.st_ctim.tv_nsec == 0 ? int64_t{2000000000} : 1000;
  return nanos(st.st_ctim) < since - margin;
}

std::optional<dev_t> LocalDevice(const std::string& abs) {
  struct statfs fs;
  struct stat st;
  if (::statfs(abs.c_str(), &fs) != 0 || ::stat(abs.c_str(), &st) != 0) return std::nullopt;
  switch (static_cast<uint64_t>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x794C7630:  // overlayfs
      return st.st_dev;
    default:
      return std::nullopt;
  }
}

}  // namespace zar::base
