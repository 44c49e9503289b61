// Makes the host calls its call envelope scripts, as netscript does (each element of
// the first "calls" array is a JSON string holding one host request, only \" and \\
// escapes), and reads back in full the blob that each answer's "blobs" list names.
// Outputs {"answers":[{"answer":<answer>,"blob":<n>,"head":"<hex>"},...]}, where blob
// is the number of bytes read from that blob (-1 when the answer names none) and head
// the hex of its first 4 bytes. With "drop":true in the envelope every blob read is
// dropped afterwards; otherwise they stay in the output blob table. With "trap":true it
// traps once every call is made, as a guest that fails mid-way does.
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

// The guest handle of the first entry of the answer's "blobs" list; -1 when none.
static int64_t listed_blob(const char* a, int32_t n) {
  const char* list = find(a, n, "\"blobs\":[");
  if (!list) return -1;
  int32_t rest = n - (int32_t)(list - a);
  const char* h = find(list, rest, "\"handle\":");
  if (!h) return -1;
  h += 9;
  if (h < a + n && *h == '"') h++;
  if (h >= a + n || *h < '0' || *h > '9') return -1;
  int64_t v = 0;
  while (h < a + n && *h >= '0' && *h <= '9') v = v * 10 + (*h++ - '0');
  return v;
}

static const char hex[] = "0123456789abcdef";

EXPORT(zar_invoke) int32_t zar_invoke(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  (void)op; (void)op_len;
  int drop = find(in, in_len, "\"drop\":true") != 0;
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
    int64_t blob = got > 0 ? listed_blob(answer, got) : -1;
    int64_t size = blob >= 0 ? blob_len(blob) : -1;
    int64_t read = -1;
    char head[9] = {0};
    if (size >= 0) {
      char* bytes = malloc(size > 0 ? (size_t)size : 1);
      read = 0;
      while (read < size) {
        int32_t chunk = size - read > 65536 ? 65536 : (int32_t)(size - read);
        int32_t n = blob_read(blob, read, bytes + read, chunk);
        if (n <= 0) break;
        read += n;
      }
      for (int i = 0; i < 4 && i < read; i++) {
        head[2 * i] = hex[(bytes[i] >> 4) & 15];
        head[2 * i + 1] = hex[bytes[i] & 15];
      }
      free(bytes);
      if (drop) blob_drop(blob);
    }
    adds(&out, ",\"blob\":");
    addnum(&out, read);
    adds(&out, ",\"head\":\"");
    adds(&out, head);
    adds(&out, "\"}");
    free(answer);
    free(req.p);
  }
  if (find(in, in_len, "\"trap\":true")) __builtin_trap();
  adds(&out, "]}");
  output_set(out.p, out.len);
  return 0;
}
