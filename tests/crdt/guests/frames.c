// A small CRDT module for the engine's session tests: it answers frames by the
// request's document id, so each test picks the behaviour it needs.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int readFull(char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = read(0, p + got, n - got);
    if (k <= 0) return 0;
    got += (size_t)k;
  }
  return 1;
}

static void writeFull(const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = write(1, p, n);
    if (k <= 0) exit(1);
    p += k;
    n -= (size_t)k;
  }
}

static void answer(const char* magic, const char* body) {
  unsigned n = (unsigned)strlen(body);
  unsigned char len[4] = {n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF, (n >> 24) & 0xFF};
  writeFull(magic, 8);
  writeFull((const char*)len, 4);
  writeFull(body, n);
}

static int hasId(const char* body, const char* id) {
  char want[64];
  snprintf(want, sizeof want, "\"id\":\"%s\"", id);
  return strstr(body, want) != NULL;
}

int main(void) {
  static char body[1 << 20];
  for (;;) {
    char head[12];
    if (!readFull(head, 12)) return 0;
    unsigned n = (unsigned char)head[8] | ((unsigned char)head[9] << 8) | ((unsigned char)head[10] << 16) |
                 ((unsigned)(unsigned char)head[11] << 24);
    if (n >= sizeof body || !readFull(body, n)) return 2;
    body[n] = 0;
    if (hasId(body, "trap")) {
      fprintf(stderr, "boom before answering");
      fflush(stderr);
      __builtin_trap();
    }
    if (hasId(body, "hang")) {
      for (volatile int i = 0;; ++i) {
      }
    }
    if (hasId(body, "unknown")) {
      answer("ZYRCRD01", "{\"ok\":false,\"error\":\"unknown document\"}");
    } else if (hasId(body, "fail")) {
      answer("ZYRCRD01", "{\"ok\":false,\"error\":\"missing json\"}");
    } else if (hasId(body, "magic")) {
      answer("XXXXXXXX", "{\"ok\":true}");
    } else if (strstr(body, "\"op\":\"export_json\"")) {
      answer("ZYRCRD01", "{\"ok\":true,\"json\":{\"guest\":1}}");
    } else {
      answer("ZYRCRD01", "{\"ok\":true}");
    }
    if (hasId(body, "exit")) return 0;
    if (hasId(body, "trapafter")) {
      fprintf(stderr, "boom after answering");
      fflush(stderr);
      __builtin_trap();
    }
  }
}
