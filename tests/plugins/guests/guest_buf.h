// A growing byte buffer for building answers and requests, and a substring search, as
// the guests of this folder share them. Include after zar_guest.h.
#pragma once

struct buf { char* p; int32_t len, cap; };
static void add(struct buf* b, const char* s, int32_t n) {
  if (b->len + n > b->cap) {
    int32_t cap = b->cap ? b->cap : 1024;
    while (cap < b->len + n) cap *= 2;
    char* np = malloc((size_t)cap);
    if (b->len) memcpy(np, b->p, (size_t)b->len);
    free(b->p);
    b->p = np;
    b->cap = cap;
  }
  memcpy(b->p + b->len, s, (size_t)n);
  b->len += n;
}
static void adds(struct buf* b, const char* s) { add(b, s, (int32_t)strlen(s)); }

// The first place of want in the n bytes at s, or null.
static const char* find(const char* s, int32_t n, const char* want) {
  int32_t w = (int32_t)strlen(want);
  for (int32_t i = 0; i + w <= n; i++) {
    if (memcmp(s + i, want, (size_t)w) == 0) return s + i;
  }
  return 0;
}
