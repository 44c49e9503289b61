// Makes the host calls its call envelope scripts: each element of the first "calls"
// array is a JSON string holding one host request (only \" and \\ escapes), sent as it
// is. Outputs {"answers":[{"answer":<answer>,"blob":<n>},...]}, where blob is the
// length of the guest blob named by the answer's first "handle", or -1.
#include "zar_guest.h"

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
static void addnum(struct buf* b, int64_t v) {
  struct text t = {0};
  put_num(&t, v);
  add(b, t.buf, t.len);
}

static const char* find(const char* s, int32_t n, const char* want) {
  int32_t w = (int32_t)strlen(want);
  for (int32_t i = 0; i + w <= n; i++) {
    if (memcmp(s + i, want, (size_t)w) == 0) return s + i;
  }
  return 0;
}

// The guest blob the answer's first "handle" names, by its length; -1 when none.
static int64_t blob_of(const char* a, int32_t n) {
  const char* h = find(a, n, "\"handle\":\"");
  if (!h) return -1;
  h += 10;
  int64_t v = 0;
  while (h < a + n && *h >= '0' && *h <= '9') v = v * 10 + (*h++ - '0');
  return blob_len(v);
}

EXPORT(zar_invoke) int32_t zar_invoke(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  (void)op; (void)op_len;
  struct buf out = {0};
  adds(&out, "{\"answers\":[");
  const char* p = find(in, in_len, "\"calls\":[");
  const char* end = in + in_len;
  int first = 1;
  if (p) p += 9;
  while (p && p < end && *p != ']') {
    if (*p != '"') { p++; continue; }
    p++;
    struct buf req = {0};
    while (p < end && *p != '"') {
      if (*p == '\\' && p + 1 < end) p++;
      add(&req, p, 1);
      p++;
    }
    p++;
    int64_t h = host_call(req.p, req.len);
    int32_t len = host_response_len(h);
    char* answer = malloc(len > 0 ? (size_t)len : 1);
    int32_t got = len > 0 ? host_response_read(h, answer, len) : 0;
    host_response_drop(h);
    if (!first) adds(&out, ",");
    first = 0;
    adds(&out, "{\"answer\":");
    if (got > 0) add(&out, answer, got); else adds(&out, "null");
    adds(&out, ",\"blob\":");
    addnum(&out, got > 0 ? blob_of(answer, got) : -1);
    adds(&out, "}");
    free(answer);
    free(req.p);
  }
  adds(&out, "]}");
  output_set(out.p, out.len);
  return 0;
}
