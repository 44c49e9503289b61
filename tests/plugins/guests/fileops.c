// Converter, virtual-volume and catalogue answers.
// Converters: "echo" commits its content blob as the output ("nocontent" without one)
// with a note ("nocontent", "truncated" when the call says so, else "whole"); "size"
// commits the content's length in decimal instead; "empty" commits an empty blob;
// "handle0" and "handlex" name the output with a zero or non-decimal handle; "hold" asks
// project.files.find first (the host's search may block it) and then echoes.
// Virtual volumes: "list" answers by the container's name: nN.zip lists N files,
// trunc.zip is marked truncated, deep.zip lists a grandchild, slash.zip a rel ending in
// "/", kind.zip a child of kind "link"; "read" commits "member:" and the child path,
// announcing one byte more for a container named badsize.zip.
// Catalogue: "extract" answers the call's attempt id (another for "wrongattempt"), the
// content's length and, as a warning, the call's continuation when it has one;
// "extracthold" asks project.files.find first.
// Executables: "exinspect" answers a "zar.executable-preview.v1" preview naming another
// provider, with the sizes of its content (1) and head (2) blobs and its whole call
// input in the preview's metadata; "exold" the same with another preview schema;
// "exhold" asks project.files.find first; "exextract" commits "entry=" and the call's
// entry id, "exzero" an empty blob announced as 0 bytes.
#include "zar_guest.h"
#include "guest_member.h"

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

static int contains(const char* in, int32_t n, const char* s) {
  int32_t k = (int32_t)strlen(s);
  for (int32_t i = 0; i + k <= n; i++) if (memcmp(in + i, s, (size_t)k) == 0) return 1;
  return 0;
}

static void find_call(void) {
  const char* q = "{\"schema\":\"zar.plugin.host.request/v1\",\"capability\":\"project.files.find\","
                  "\"operation\":\"search\",\"input\":{\"q\":\"hold\"}}";
  host_response_drop(host_call(q, (int32_t)strlen(q)));
}

static int64_t commit(const char* p, int32_t n) {
  int64_t h = blob_create(0, 0);
  if (n) blob_write(h, 0, p, n);
  blob_commit(h);
  return h;
}

static int32_t converter(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  int64_t len = blob_len(1);
  char* bytes = malloc(len > 0 ? (size_t)len : 1);
  int32_t got = len > 0 ? blob_read(1, 0, bytes, (int32_t)len) : 0;
  if (got < 0) got = 0;
  if (op_is(op, op_len, "empty")) got = 0;
  if (len < 0 && !op_is(op, op_len, "empty")) {
    memcpy(bytes = malloc(9), "nocontent", 9);
    got = 9;
  }
  if (op_is(op, op_len, "size")) {
    struct text t = {0};
    put_num(&t, len);
    memcpy(bytes, t.buf, (size_t)t.len);
    got = t.len;
  }
  int64_t h = commit(bytes, got);
  struct out o = {0};
  adds(&o, "{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.converter-result/v1\","
           "\"output\":{\"blob\":\"output\",\"bytes\":");
  addnum(&o, got);
  adds(&o, ",\"media_type\":\"text/plain\"},\"lossy\":true,\"note\":\"");
  adds(&o, len < 0 ? "nocontent" : contains(in, in_len, "\"truncated\":true") ? "truncated" : "whole");
  adds(&o, "\"},\"blobs\":[{\"name\":\"output\",\"handle\":\"");
  if (op_is(op, op_len, "handle0")) adds(&o, "0");
  else if (op_is(op, op_len, "handlex")) adds(&o, "x1");
  else addnum(&o, h);
  adds(&o, "\",\"bytes\":");
  addnum(&o, got);
  adds(&o, "}]}");
  output_set(o.p, o.len);
  return 0;
}

static void child(struct out* o, const char* rel_prefix, int32_t pre_len, const char* name, const char* rel_tail,
                  const char* kind, int first) {
  if (!first) adds(o, ",");
  adds(o, "{\"name\":\"");
  adds(o, name);
  adds(o, "\",\"rel\":\"");
  add(o, rel_prefix, pre_len);
  adds(o, "/");
  adds(o, rel_tail);
  adds(o, "\",\"kind\":\"");
  adds(o, kind);
  adds(o, "\",\"size\":3}");
}

static int32_t list(const char* in, int32_t in_len) {
  const char* c;
  int32_t n = member(in, in_len, "container", &c);
  int32_t slash = n - 1;
  while (slash >= 0 && c[slash] != '/') slash--;
  const char* name = c + slash + 1;
  int32_t name_len = n - slash - 1;
  struct out o = {0};
  adds(&o, "{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"children\":[");
  if (name_len > 1 && name[0] == 'n' && name[1] >= '0' && name[1] <= '9') {
    int64_t count = 0;
    for (int32_t i = 1; i < name_len && name[i] >= '0' && name[i] <= '9'; i++) count = count * 10 + (name[i] - '0');
    for (int64_t i = 0; i < count; i++) {
      struct text t = {0};
      put(&t, "f");
      put_num(&t, i);
      t.buf[t.len] = 0;
      child(&o, name, name_len, t.buf, t.buf, "file", i == 0);
    }
  } else if (contains(name, name_len, "deep.")) {
    child(&o, name, name_len, "b", "a/b", "file", 1);
  } else if (contains(name, name_len, "slash.")) {
    child(&o, name, name_len, "a", "a/", "file", 1);
  } else if (contains(name, name_len, "kind.")) {
    child(&o, name, name_len, "a", "a", "link", 1);
  } else {
    child(&o, name, name_len, "a.txt", "a.txt", "file", 1);
  }
  adds(&o, "]");
  if (contains(name, name_len, "trunc.")) adds(&o, ",\"truncated\":true");
  adds(&o, "}}");
  output_set(o.p, o.len);
  return 0;
}

static int32_t read_member(const char* in, int32_t in_len) {
  const char* rel;
  int32_t rel_len = member(in, in_len, "childRel", &rel);
  struct out data = {0};
  adds(&data, "member:");
  add(&data, rel, rel_len > 0 ? rel_len : 0);
  int64_t h = commit(data.p, data.len);
  struct out o = {0};
  adds(&o, "{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"blob\":\"member\",\"size\":");
  addnum(&o, data.len + (contains(in, in_len, "badsize.") ? 1 : 0));
  adds(&o, ",\"mime\":\"text/plain\"},\"blobs\":[{\"name\":\"member\",\"handle\":\"\",\"bytes\":0},"
           "{\"name\":\"member\",\"handle\":\"");
  addnum(&o, h);
  adds(&o, "\",\"bytes\":");
  addnum(&o, data.len);
  adds(&o, "}]}");
  output_set(o.p, o.len);
  return 0;
}

static int32_t extract(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  const char* attempt;
  int32_t attempt_len = member(in, in_len, "attempt_id", &attempt);
  struct out o = {0};
  adds(&o, "{\"schema\":\"zar.plugin.catalog-extract-result/v1\",\"attempt_id\":\"");
  if (op_is(op, op_len, "wrongattempt")) adds(&o, "ffffffffffffffff0000");
  else add(&o, attempt, attempt_len > 0 ? attempt_len : 0);
  adds(&o, "\",\"items\":[{\"locator\":\"l1\",\"ordinal\":0,\"title\":\"bytes ");
  addnum(&o, blob_len(1));
  adds(&o, "\",\"kind\":\"page\"}],\"passages\":[],\"warnings\":[");
  const char* cont;
  int32_t cont_len = member(in, in_len, "continuation", &cont);
  if (cont_len >= 0) {
    adds(&o, "\"continuation ");
    add(&o, cont, cont_len);
    adds(&o, "\"");
  }
  adds(&o, "],\"complete\":true}");
  output_set(o.p, o.len);
  return 0;
}

static int32_t executable(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  struct out o = {0};
  if (op_is(op, op_len, "exextract") || op_is(op, op_len, "exzero")) {
    const char* entry;
    int32_t entry_len = member(in, in_len, "entry", &entry);
    struct out data = {0};
    if (op_is(op, op_len, "exextract")) {
      adds(&data, "entry=");
      add(&data, entry, entry_len > 0 ? entry_len : 0);
    }
    int64_t h = commit(data.p, data.len);
    adds(&o, "{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.executable-extract-result/v1\","
             "\"output\":{\"blob\":\"output\",\"bytes\":");
    addnum(&o, data.len);
    adds(&o, ",\"suggested_filename\":\"../saved.prg\",\"media_type\":\"application/x-test\"}},"
             "\"blobs\":[{\"name\":\"output\",\"handle\":\"");
    addnum(&o, h);
    adds(&o, "\",\"bytes\":");
    addnum(&o, data.len);
    adds(&o, "}]}");
    output_set(o.p, o.len);
    return 0;
  }
  if (op_is(op, op_len, "exhold")) find_call();
  adds(&o, "{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.executable-inspect-result/v1\","
           "\"preview\":{\"schema\":\"zar.executable-preview.");
  adds(&o, op_is(op, op_len, "exold") ? "v0" : "v1");
  adds(&o, "\",\"provider\":{\"id\":\"guest:own\",\"title\":\"Guest title\",\"version\":\"g1\"},"
           "\"metadata\":{\"content\":");
  addnum(&o, blob_len(1));
  adds(&o, ",\"head\":");
  addnum(&o, blob_len(2));
  adds(&o, ",\"input\":");
  add(&o, in, in_len);
  adds(&o, "}}}}");
  output_set(o.p, o.len);
  return 0;
}

EXPORT(zar_invoke) int32_t zar_invoke(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  if (op_is(op, op_len, "list")) return list(in, in_len);
  if (op_is(op, op_len, "read")) return read_member(in, in_len);
  if (op_is(op, op_len, "extract") || op_is(op, op_len, "wrongattempt")) return extract(op, op_len, in, in_len);
  if (op_is(op, op_len, "extracthold")) {
    find_call();
    return extract(op, op_len, in, in_len);
  }
  if (op_len > 2 && op[0] == 'e' && op[1] == 'x' && !op_is(op, op_len, "extract") &&
      !op_is(op, op_len, "extracthold")) {
    return executable(op, op_len, in, in_len);
  }
  if (op_is(op, op_len, "hold")) find_call();
  return converter(op, op_len, in, in_len);
}
