// Inspector answers. "inspect" reports the file's name, the size of its content blob (-1
// without one) and a font, with the content's letters and digits (else the file name)
// between blanks as its search text; "count" first asks project.files.find for the
// file's name, so the host counts its runs; "blank" answers search text of blanks only;
// "badfield" a field name outside any namespace; "fail" sets a problem; "hang" asks as
// "count" does, then never returns.
#include "zar_guest.h"

struct out { char* p; int32_t len, cap; };
static void add(struct out* o, const char* s, int32_t n) {
  if (o->len + n > o->cap) {
    int32_t cap = o->cap ? o->cap : 1024;
    while (cap < o->len + n) cap *= 2;
    char* np = malloc((size_t)cap);
    if (o->len) memcpy(np, o->p, (size_t)o->len);
    free(o->p);
    o->p = np;
    o->cap = cap;
  }
  memcpy(o->p + o->len, s, (size_t)n);
  o->len += n;
}
static void adds(struct out* o, const char* s) { add(o, s, (int32_t)strlen(s)); }
static void addnum(struct out* o, int64_t v) {
  struct text t = {0};
  put_num(&t, v);
  add(o, t.buf, t.len);
}
// Letters, digits and blanks of s, anything else as a blank: always safe inside quotes.
static void addclean(struct out* o, const char* s, int32_t n) {
  for (int32_t i = 0; i < n; i++) {
    char c = s[i];
    int keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '.';
    add(o, keep ? &c : " ", 1);
  }
}

// The text of the first "name" member of in.
static int32_t file_name(const char* in, int32_t n, const char** name) {
  const char* key = "\"name\":\"";
  int32_t k = (int32_t)strlen(key);
  for (int32_t i = 0; i + k <= n; i++) {
    if (memcmp(in + i, key, (size_t)k) != 0) continue;
    int32_t j = i + k;
    while (j < n && in[j] != '"') j++;
    *name = in + i + k;
    return j - (i + k);
  }
  *name = in;
  return 0;
}

EXPORT(zar_invoke) int32_t zar_invoke(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  if (op_is(op, op_len, "fail")) {
    const char* p = "{\"code\":\"plugin.internal\",\"detail\":\"inspector failed\"}";
    return problem_set(p, (int32_t)strlen(p));
  }
  const char* name;
  int32_t name_len = file_name(in, in_len, &name);
  if (op_is(op, op_len, "count") || op_is(op, op_len, "hang")) {
    struct out q = {0};
    adds(&q, "{\"schema\":\"zar.plugin.host.request/v1\",\"capability\":\"project.files.find\","
             "\"operation\":\"search\",\"input\":{\"q\":\"");
    addclean(&q, name, name_len);
    adds(&q, "\"}}");
    int64_t h = host_call(q.p, q.len);
    host_response_drop(h);
    if (op_is(op, op_len, "hang")) {
      volatile int32_t spins = 0;
      for (;;) spins++;
    }
  }
  int64_t blob = blob_len(1);
  struct out o = {0};
  adds(&o, "{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.inspector-result/v1\",\"fields\":{");
  if (op_is(op, op_len, "badfield")) adds(&o, "\"bytes\":1,");
  adds(&o, "\"demo.inspect.name\":\"");
  addclean(&o, name, name_len);
  adds(&o, "\",\"demo.inspect.bytes\":");
  addnum(&o, blob < 0 ? -1 : blob);
  adds(&o, ",\"demo.inspect.font\":\"Serif\"},\"search_text\":\"  ");
  if (op_is(op, op_len, "blank")) {
    adds(&o, " ");
  } else if (blob > 0) {
    char* bytes = malloc((size_t)blob);
    int32_t got = blob_read(1, 0, bytes, (int32_t)blob);
    addclean(&o, bytes, got > 0 ? got : 0);
    free(bytes);
  } else {
    addclean(&o, name, name_len);
  }
  adds(&o, "  \"}}");
  output_set(o.p, o.len);
  return 0;
}
