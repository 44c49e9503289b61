// An executable provider over real programs: it reads the section table of an ELF (32 or
// 64 bit, little-endian) or PE image from the content blob (1) it is sent.
// "secinspect" answers a "zar.executable-preview.v1" preview with one entry per section
// as its objdump -h listing shows them (id and name the section name, size, an "extract"
// action in representation "raw") and one "opaque-wasm" launch profile.
// "secextract" commits the bytes of the section named by the entry with the section name
// as the suggested file name; an entry "name:<text>" that names no section commits its
// own text with <text> as the suggested name.
#include "zar_guest.h"
#include "guest_buf.h"

static void addnum(struct buf* b, int64_t v) {
  struct text t = {0};
  put_num(&t, v);
  add(b, t.buf, t.len);
}

// s as a JSON string.
static void addjson(struct buf* b, const char* s, int32_t n) {
  static const char hex[] = "0123456789abcdef";
  adds(b, "\"");
  for (int32_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') {
      char e[2] = {'\\', (char)c};
      add(b, e, 2);
    } else if (c < 0x20 || c >= 0x7f) {
      char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      add(b, e, 6);
    } else {
      add(b, (const char*)&c, 1);
    }
  }
  adds(b, "\"");
}

// The first string member key of in; its length, -1 when absent.
static int32_t member(const char* in, int32_t n, const char* key, const char** val) {
  char pat[64];
  int32_t k = (int32_t)strlen(key);
  pat[0] = '"';
  memcpy(pat + 1, key, (size_t)k);
  memcpy(pat + 1 + k, "\":\"", 3);
  k += 4;
  for (int32_t i = 0; i + k <= n; i++) {
    if (memcmp(in + i, pat, (size_t)k) != 0) continue;
    int32_t j = i + k;
    while (j < n && in[j] != '"') j++;
    *val = in + i + k;
    return j - (i + k);
  }
  return -1;
}

// Little-endian reads from the content blob; 0 past its end.
static uint64_t rd(int64_t off, int32_t width) {
  unsigned char b[8] = {0};
  if (off < 0 || blob_read(1, off, b, width) != width) return 0;
  uint64_t v = 0;
  for (int32_t i = width - 1; i >= 0; i--) v = (v << 8) | b[i];
  return v;
}

struct section {
  char name[64];
  int32_t name_len;
  int64_t offset;
  int64_t size;  // as objdump -h lists it
  int64_t bytes;  // of the file that hold its content
};

#define MAX_SECTIONS 256
static struct section secs[MAX_SECTIONS];
static int nsecs;
static const char* format = "";

// A NUL-terminated name at off, at most 63 bytes.
static int32_t rdname(int64_t off, char* out) {
  int32_t got = blob_read(1, off, out, 63);
  if (got < 0) got = 0;
  int32_t n = 0;
  while (n < got && out[n]) n++;
  out[n] = 0;
  return n;
}

static void elf_sections(void) {
  int is64 = (int)rd(4, 1) == 2;
  int64_t shoff = (int64_t)(is64 ? rd(0x28, 8) : rd(0x20, 4));
  int64_t entsize = (int64_t)rd(is64 ? 0x3A : 0x2E, 2);
  int64_t num = (int64_t)rd(is64 ? 0x3C : 0x30, 2);
  int64_t strndx = (int64_t)rd(is64 ? 0x3E : 0x32, 2);
  format = is64 ? "elf64" : "elf32";
  int64_t stroff = (int64_t)(is64 ? rd(shoff + strndx * entsize + 0x18, 8) : rd(shoff + strndx * entsize + 0x10, 4));
  // The symbol tables and their string tables are not sections to objdump.
  int64_t hidden_link = -1;
  for (int64_t i = 1; i < num; i++) {
    int64_t h = shoff + i * entsize;
    if (rd(h + 4, 4) == 2) hidden_link = (int64_t)rd(h + (is64 ? 0x28 : 0x18), 4);
  }
  for (int64_t i = 1; i < num && nsecs < MAX_SECTIONS; i++) {
    int64_t h = shoff + i * entsize;
    uint32_t type = (uint32_t)rd(h + 4, 4);
    if (i == strndx || i == hidden_link || type == 2) continue;
    struct section* s = &secs[nsecs++];
    s->name_len = rdname(stroff + (int64_t)rd(h, 4), s->name);
    s->offset = (int64_t)(is64 ? rd(h + 0x18, 8) : rd(h + 0x10, 4));
    s->size = (int64_t)(is64 ? rd(h + 0x20, 8) : rd(h + 0x14, 4));
    s->bytes = type == 8 ? 0 : s->size;  // SHT_NOBITS holds nothing in the file
  }
}

static void pe_sections(void) {
  int64_t pe = (int64_t)rd(0x3C, 4);
  if (rd(pe, 4) != 0x4550) return;
  int64_t coff = pe + 4;
  int64_t num = (int64_t)rd(coff + 2, 2);
  int64_t symtab = (int64_t)rd(coff + 8, 4);
  int64_t nsyms = (int64_t)rd(coff + 12, 4);
  int64_t opt = (int64_t)rd(coff + 16, 2);
  int64_t table = coff + 20 + opt;
  format = rd(coff + 20, 2) == 0x20b ? "pe32+" : "pe32";
  for (int64_t i = 0; i < num && nsecs < MAX_SECTIONS; i++) {
    int64_t h = table + i * 40;
    struct section* s = &secs[nsecs++];
    char raw[9] = {0};
    blob_read(1, h, raw, 8);
    if (raw[0] == '/') {
      // A long name lives in the string table after the COFF symbols.
      int64_t at = 0;
      for (int k = 1; k < 8 && raw[k] >= '0' && raw[k] <= '9'; k++) at = at * 10 + (raw[k] - '0');
      s->name_len = rdname(symtab + nsyms * 18 + at, s->name);
    } else {
      int32_t n = 0;
      while (n < 8 && raw[n]) n++;
      memcpy(s->name, raw, (size_t)n);
      s->name[n] = 0;
      s->name_len = n;
    }
    int64_t vsize = (int64_t)rd(h + 8, 4);
    int64_t rawsize = (int64_t)rd(h + 16, 4);
    uint32_t flags = (uint32_t)rd(h + 36, 4);
    s->offset = (int64_t)rd(h + 20, 4);
    s->size = rawsize;
    if (vsize > 0 && (((flags & 0x80) && rawsize == 0) || rawsize > vsize)) s->size = vsize;
    s->bytes = rawsize == 0 ? 0 : s->size;
  }
}

static void read_sections(void) {
  nsecs = 0;
  unsigned char magic[4] = {0};
  blob_read(1, 0, magic, 4);
  if (magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F' && rd(5, 1) == 1) {
    elf_sections();
  } else if (magic[0] == 'M' && magic[1] == 'Z') {
    pe_sections();
  }
}

static int32_t inspect(void) {
  read_sections();
  struct buf o = {0};
  adds(&o, "{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.executable-inspect-result/v1\","
           "\"preview\":{\"schema\":\"zar.executable-preview.v1\",\"provider\":{\"id\":\"sections\",\"version\":\"1\"},"
           "\"format\":{\"id\":\"");
  adds(&o, format);
  adds(&o, "\",\"label\":\"Sections\",\"platform\":\"native\",\"kind\":\"program\"},\"entries\":[");
  for (int i = 0; i < nsecs; i++) {
    if (i) adds(&o, ",");
    adds(&o, "{\"id\":");
    addjson(&o, secs[i].name, secs[i].name_len);
    adds(&o, ",\"name\":");
    addjson(&o, secs[i].name, secs[i].name_len);
    adds(&o, ",\"kind\":\"section\",\"size\":");
    addnum(&o, secs[i].size);
    adds(&o, ",\"actions\":[{\"id\":\"extract\",\"representations\":[\"raw\"]}]}");
  }
  adds(&o, "],\"launchProfiles\":[{\"id\":\"opaque\",\"engine\":\"opaque-wasm\",\"available\":true,"
           "\"input\":\"source\"}],\"poster\":{\"available\":false}}}}");
  output_set(o.p, o.len);
  return 0;
}

static int32_t answer_extract(const char* data, int32_t n, const char* name, int32_t name_len) {
  int64_t h = blob_create(0, 0);
  if (n > 0) blob_write(h, 0, data, n);
  blob_commit(h);
  struct buf o = {0};
  adds(&o, "{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.executable-extract-result/v1\","
           "\"output\":{\"blob\":\"output\",\"bytes\":");
  addnum(&o, n);
  adds(&o, ",\"suggested_filename\":");
  addjson(&o, name, name_len);
  adds(&o, ",\"media_type\":\"application/octet-stream\"}},\"blobs\":[{\"name\":\"output\",\"handle\":\"");
  addnum(&o, h);
  adds(&o, "\",\"bytes\":");
  addnum(&o, n);
  adds(&o, "}]}");
  output_set(o.p, o.len);
  return 0;
}

static int32_t extract(const char* in, int32_t in_len) {
  const char* entry;
  int32_t entry_len = member(in, in_len, "entry", &entry);
  if (entry_len <= 0) return problem_set("{}", 2);
  read_sections();
  for (int i = 0; i < nsecs; i++) {
    struct section* s = &secs[i];
    if (s->name_len != entry_len || memcmp(s->name, entry, (size_t)entry_len) != 0) continue;
    char* data = malloc((size_t)(s->bytes > 0 ? s->bytes : 1));
    int32_t got = s->bytes > 0 ? blob_read(1, s->offset, data, (int32_t)s->bytes) : 0;
    return answer_extract(data, got < 0 ? 0 : got, s->name, s->name_len);
  }
  if (entry_len > 5 && memcmp(entry, "name:", 5) == 0) return answer_extract(entry, entry_len, entry + 5, entry_len - 5);
  return problem_set("{}", 2);
}

EXPORT(zar_invoke) int32_t zar_invoke(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  if (op_is(op, op_len, "secinspect")) return inspect();
  if (op_is(op, op_len, "secextract")) return extract(in, in_len);
  return problem_set("{}", 2);
}
