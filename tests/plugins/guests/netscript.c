// Makes the host calls its call envelope scripts, as the hostscript guest does: each
// element of the first "calls" array is a JSON string holding one host request (only \"
// and \\ escapes). Before a request is sent, "@TID@" becomes the last "transfer_id" an
// answer carried, and "@B64:<n>:<c>@" the standard base64 of n bytes, the i-th of which
// is (c + i) mod 256, encoded here in the guest. Outputs {"answers":[<answer>,...]}.
#include "zar_guest.h"
#include "guest_buf.h"

static char tid[64];

static void remember_tid(const char* a, int32_t n) {
  const char* t = find(a, n, "\"transfer_id\":\"");
  if (!t) return;
  t += 15;
  int i = 0;
  while (t < a + n && *t != '"' && i < 63) tid[i++] = *t++;
  tid[i] = 0;
}

static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static void add_base64(struct buf* b, int64_t n, int c) {
  char quad[4];
  for (int64_t i = 0; i < n; i += 3) {
    uint32_t v = 0;
    int k = 0;
    for (; k < 3 && i + k < n; k++) v |= (uint32_t)((c + i + k) & 0xff) << (16 - 8 * k);
    quad[0] = alphabet[(v >> 18) & 63];
    quad[1] = alphabet[(v >> 12) & 63];
    quad[2] = k > 1 ? alphabet[(v >> 6) & 63] : '=';
    quad[3] = k > 2 ? alphabet[v & 63] : '=';
    add(b, quad, 4);
  }
}

static int64_t number(const char** p, const char* end) {
  int64_t v = 0;
  while (*p < end && **p >= '0' && **p <= '9') v = v * 10 + (*(*p)++ - '0');
  return v;
}

// The request with its placeholders filled in.
static void expand(struct buf* out, const char* s, int32_t n) {
  const char* end = s + n;
  while (s < end) {
    if (end - s >= 5 && memcmp(s, "@TID@", 5) == 0) {
      adds(out, tid);
      s += 5;
      continue;
    }
    if (end - s >= 5 && memcmp(s, "@B64:", 5) == 0) {
      s += 5;
      int64_t count = number(&s, end);
      if (s < end && *s == ':') s++;
      int c = (int)number(&s, end);
      if (s < end && *s == '@') s++;
      add_base64(out, count, c);
      continue;
    }
    add(out, s, 1);
    s++;
  }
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
    struct buf raw = {0};
    while (p < end && *p != '"') {
      if (*p == '\\' && p + 1 < end) p++;
      add(&raw, p, 1);
      p++;
    }
    p++;
    struct buf req = {0};
    expand(&req, raw.p, raw.len);
    int64_t h = host_call(req.p, req.len);
    int32_t len = host_response_len(h);
    char* answer = malloc(len > 0 ? (size_t)len : 1);
    int32_t got = len > 0 ? host_response_read(h, answer, len) : 0;
    host_response_drop(h);
    if (got > 0) remember_tid(answer, got);
    if (!first) adds(&out, ",");
    first = 0;
    if (got > 0) add(&out, answer, got); else adds(&out, "null");
    free(answer);
    free(raw.p);
    free(req.p);
  }
  adds(&out, "]}");
  output_set(out.p, out.len);
  return 0;
}
