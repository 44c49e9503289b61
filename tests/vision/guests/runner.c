// A stand-in model runner for the vision engine's session tests. The file "mode" in
// its /models folder picks the behaviour; without one it answers every request.
// A good reply carries the request's length in bytes, then its model name's bytes.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wasi/api.h>

extern char** environ;

static int readFull(void* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = read(0, (char*)p + got, n - got);
    if (k <= 0) return 0;
    got += (size_t)k;
  }
  return 1;
}

static void writeFull(const void* p, size_t n) {
  const char* c = p;
  while (n > 0) {
    ssize_t k = write(1, c, n);
    if (k <= 0) exit(3);
    c += k;
    n -= (size_t)k;
  }
}

static uint32_t u32(const unsigned char* b) { return b[0] | (b[1] << 8) | (b[2] << 16) | ((uint32_t)b[3] << 24); }

static int skip(uint64_t n) {
  static char buf[65536];
  while (n > 0) {
    size_t k = n < sizeof buf ? (size_t)n : sizeof buf;
    if (!readFull(buf, k)) return 0;
    n -= k;
  }
  return 1;
}

static int readName(char* out) {
  unsigned char len[2];
  if (!readFull(len, 2)) return 0;
  unsigned n = len[0] | (len[1] << 8);
  if (n > 255 || !readFull(out, n)) return 0;
  out[n] = 0;
  return 1;
}

// The rank, dimensions and elements of one tensor; the bytes it took.
static int64_t readBody(int type) {
  unsigned char b[4];
  if (!readFull(b, 4)) return -1;
  uint32_t rank = u32(b);
  uint64_t elems = 1;
  for (uint32_t i = 0; i < rank; ++i) {
    if (!readFull(b, 4)) return -1;
    elems *= u32(b);
  }
  uint64_t bytes = elems * (type == 1 ? 8 : 4);
  if (!skip(bytes)) return -1;
  return 4 + 4 * (int64_t)rank + (int64_t)bytes;
}

// One whole request; its length, or -1 at the end of the input.
static int64_t readRequest(char* model) {
  char magic[8];
  if (!readFull(magic, 8)) return -1;
  if (memcmp(magic, "ZYRVIN01", 8) == 0) {
    unsigned char head[2];
    if (!readFull(head, 2) || !readName(model)) return -1;
    int64_t body = readBody(head[0]);
    if (body < 0) return -1;
    return 8 + 2 + 2 + (int64_t)strlen(model) + body;
  }
  if (memcmp(magic, "ZYRVIN02", 8) != 0) return -1;
  char output[256], input[256];
  unsigned char count;
  if (!readName(model) || !readName(output) || !readFull(&count, 1)) return -1;
  int64_t total = 8 + 2 + (int64_t)strlen(model) + 2 + (int64_t)strlen(output) + 1;
  for (unsigned i = 0; i < count; ++i) {
    unsigned char head[2];
    if (!readName(input) || !readFull(head, 2)) return -1;
    int64_t body = readBody(head[0]);
    if (body < 0) return -1;
    total += 2 + (int64_t)strlen(input) + 2 + body;
  }
  return total;
}

static void reply(const char* magic, const float* v, uint32_t n) {
  unsigned char c[4] = {n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF, n >> 24};
  writeFull(magic, 8);
  writeFull(c, 4);
  writeFull(v, 4 * (size_t)n);
}

static void answer(int64_t length, const char* model) {
  float v[300];
  uint32_t n = 0;
  v[n++] = (float)length;
  for (const char* p = model; *p && n < 300; ++p) v[n++] = (float)(unsigned char)*p;
  reply("ZYRVOUT1", v, n);
}

// What the guest was given: argument count, whether argv[0] is "vision", environment
// entries, whether fd 3 is the preopen "/models" and fd 4 is none, whether growing
// memory past 512 MiB fails and a small growth works, and the errno of creating /models/x.
static void probe(int argc, char** argv) {
  float v[8];
  v[0] = (float)argc;
  v[1] = argc > 0 && strcmp(argv[0], "vision") == 0;
  int env = 0;
  for (char** e = environ; e && *e; ++e) ++env;
  v[2] = (float)env;
  __wasi_prestat_t pre;
  char name[64] = {0};
  v[3] = __wasi_fd_prestat_get(3, &pre) == 0 && pre.u.dir.pr_name_len == 7 &&
         __wasi_fd_prestat_dir_name(3, (uint8_t*)name, 7) == 0 && memcmp(name, "/models", 7) == 0;
  v[4] = __wasi_fd_prestat_get(4, &pre) != 0;
  v[5] = __builtin_wasm_memory_grow(0, 8192) == (size_t)-1;
  v[6] = __builtin_wasm_memory_grow(0, 16) != (size_t)-1;
  int fd = open("/models/x", O_WRONLY | O_CREAT, 0644);
  v[7] = fd < 0 ? (float)errno : 0;
  reply("ZYRVOUT1", v, 8);
}

int main(int argc, char** argv) {
  char mode[32] = "good";
  FILE* f = fopen("/models/mode", "r");
  if (f) {
    if (!fgets(mode, sizeof mode, f)) mode[0] = 0;
    fclose(f);
    mode[strcspn(mode, "\n")] = 0;
  }
  if (strcmp(mode, "quit") == 0) return 0;
  if (strcmp(mode, "hang") == 0) {
    for (volatile int i = 0;; ++i) {
    }
  }
  static char model[256];
  for (int served = 0;; ++served) {
    int64_t length = readRequest(model);
    if (length < 0) return 0;
    if (strcmp(mode, "magic") == 0) {
      fprintf(stderr, "model out of tune");
      fflush(stderr);
      float v = 1;
      reply("ZYRVOUT9", &v, 1);
      continue;
    }
    if (strcmp(mode, "fail") == 0) {
      fprintf(stderr, "cannot load %s", model);
      return 1;
    }
    if (strcmp(mode, "probe") == 0) {
      probe(argc, argv);
      continue;
    }
    answer(length, model);
    if (strcmp(mode, "once0") == 0) return 0;
    if (strcmp(mode, "once1") == 0) {
      fprintf(stderr, "gone after one");
      return 1;
    }
  }
}
