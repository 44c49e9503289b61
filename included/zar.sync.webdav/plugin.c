// The WebDAV Sync Plugin: plans the HTTP requests of each WebDAV sync operation and
// reads the folder listings the engine hands over. It never talks to the server (the
// engine checks and makes every request) and never sees a credential.
//
// "sync.webdav.plan" answers the smallest plan the engine's rules allow: a PROPFIND of
// depth 0 (ping) or 1 (list) asking for the three properties the listing needs, a GET,
// a PUT with its condition header after MKCOL of the folders between the root and the
// key, and for "ensure" MKCOL of the root and each folder above it. An MKCOL answered
// 405 found its folder there already. "sync.webdav.parse-list" reads one batch
// document: each DAV: response (under any prefix) becomes an entry.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define HOST(name) __attribute__((import_module("zar_plugin_v1"), import_name(#name)))
HOST(output_set) int32_t output_set(const void* p, int32_t n);
HOST(problem_set) int32_t problem_set(const void* p, int32_t n);

#define EXPORT(name) __attribute__((export_name(#name)))

EXPORT(zar_abi_version) uint32_t zar_abi_version(void) { return 0x00010005; }
EXPORT(zar_alloc) void* zar_alloc(int32_t n) { return malloc((size_t)n); }
EXPORT(zar_free) void zar_free(void* p) { free(p); }

// ---- A growing byte buffer ----

struct buf {
  char* p;
  size_t n, cap;
};

static void put_n(struct buf* b, const char* s, size_t n) {
  if (b->n + n + 1 > b->cap) {
    size_t cap = b->cap ? b->cap : 256;
    while (cap < b->n + n + 1) cap *= 2;
    b->p = realloc(b->p, cap);
    b->cap = cap;
  }
  memcpy(b->p + b->n, s, n);
  b->n += n;
  b->p[b->n] = 0;
}
static void put(struct buf* b, const char* s) { put_n(b, s, strlen(s)); }
static void put_c(struct buf* b, char c) { put_n(b, &c, 1); }
static void put_i64(struct buf* b, int64_t v) {
  char tmp[24];
  int i = 0;
  uint64_t u = v < 0 ? (uint64_t)(-v) : (uint64_t)v;
  do {
    tmp[i++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) put_c(b, '-');
  while (i) put_c(b, tmp[--i]);
}
static void buf_free(struct buf* b) {
  free(b->p);
  b->p = 0;
  b->n = b->cap = 0;
}

static const char hexd[] = "0123456789abcdef";

// A JSON string of n bytes.
static void put_json(struct buf* b, const char* s, size_t n) {
  put_c(b, '"');
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') {
      put_c(b, '\\');
      put_c(b, (char)c);
    } else if (c < 0x20) {
      put(b, "\\u00");
      put_c(b, hexd[c >> 4]);
      put_c(b, hexd[c & 15]);
    } else {
      put_c(b, (char)c);
    }
  }
  put_c(b, '"');
}

// ---- Reading the call document ----

static const char* skip_ws(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
  return p;
}

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static void put_utf8(struct buf* b, uint32_t cp) {
  if (cp < 0x80) {
    put_c(b, (char)cp);
  } else if (cp < 0x800) {
    put_c(b, (char)(0xC0 | (cp >> 6)));
    put_c(b, (char)(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    put_c(b, (char)(0xE0 | (cp >> 12)));
    put_c(b, (char)(0x80 | ((cp >> 6) & 0x3F)));
    put_c(b, (char)(0x80 | (cp & 0x3F)));
  } else {
    put_c(b, (char)(0xF0 | (cp >> 18)));
    put_c(b, (char)(0x80 | ((cp >> 12) & 0x3F)));
    put_c(b, (char)(0x80 | ((cp >> 6) & 0x3F)));
    put_c(b, (char)(0x80 | (cp & 0x3F)));
  }
}

// Reads the JSON string at p (its opening quote) into out; the byte after it, or null.
static const char* read_string(const char* p, const char* end, struct buf* out) {
  if (p >= end || *p != '"') return 0;
  p++;
  while (p < end && *p != '"') {
    if (*p != '\\') {
      put_c(out, *p++);
      continue;
    }
    if (++p >= end) return 0;
    char e = *p++;
    switch (e) {
      case 'n': put_c(out, '\n'); break;
      case 't': put_c(out, '\t'); break;
      case 'r': put_c(out, '\r'); break;
      case 'b': put_c(out, '\b'); break;
      case 'f': put_c(out, '\f'); break;
      case 'u': {
        if (end - p < 4) return 0;
        uint32_t cp = 0;
        for (int i = 0; i < 4; i++) {
          int h = hexval(p[i]);
          if (h < 0) return 0;
          cp = cp * 16 + (uint32_t)h;
        }
        p += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
          uint32_t lo = 0;
          for (int i = 0; i < 4; i++) {
            int h = hexval(p[2 + i]);
            if (h < 0) return 0;
            lo = lo * 16 + (uint32_t)h;
          }
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        put_utf8(out, cp);
        break;
      }
      default: put_c(out, e);
    }
  }
  return p < end ? p + 1 : 0;
}

// Skips the JSON value at p; the byte after it, or null.
static const char* skip_value(const char* p, const char* end) {
  p = skip_ws(p, end);
  if (p >= end) return 0;
  if (*p == '"') {
    struct buf tmp = {0};
    const char* q = read_string(p, end, &tmp);
    buf_free(&tmp);
    return q;
  }
  if (*p == '{' || *p == '[') {
    int depth = 0;
    while (p < end) {
      if (*p == '"') {
        p = skip_value(p, end);
        if (!p) return 0;
        continue;
      }
      if (*p == '{' || *p == '[') depth++;
      if (*p == '}' || *p == ']') {
        if (--depth == 0) return p + 1;
      }
      p++;
    }
    return 0;
  }
  while (p < end && *p != ',' && *p != '}' && *p != ']') p++;
  return p;
}

// The value of member name of the object at p; null when absent.
static const char* find_member(const char* p, const char* end, const char* name) {
  p = skip_ws(p, end);
  if (p >= end || *p != '{') return 0;
  p++;
  for (;;) {
    p = skip_ws(p, end);
    if (p >= end || *p == '}') return 0;
    struct buf key = {0};
    p = read_string(p, end, &key);
    if (!p) {
      buf_free(&key);
      return 0;
    }
    p = skip_ws(p, end);
    if (p >= end || *p != ':') {
      buf_free(&key);
      return 0;
    }
    p = skip_ws(p + 1, end);
    int match = key.p && strcmp(key.p, name) == 0;
    buf_free(&key);
    if (match) return p;
    p = skip_value(p, end);
    if (!p) return 0;
    p = skip_ws(p, end);
    if (p < end && *p == ',') p++;
  }
}

// The string member name of the object at obj into out ("" when absent or no string).
static void string_member(const char* obj, const char* end, const char* name, struct buf* out) {
  put_n(out, "", 0);
  const char* v = find_member(obj, end, name);
  if (v && *v == '"') read_string(v, end, out);
}

// ---- Planning ----

static const char kPropfind[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<propfind xmlns=\"DAV:\"><prop><resourcetype/><getcontentlength/><getetag/></prop></propfind>";

// s without "/" at either end.
static void trim_slashes(const char** s, size_t* n) {
  while (*n && **s == '/') (*s)++, (*n)--;
  while (*n && (*s)[*n - 1] == '/') (*n)--;
}

static void bound_path(struct buf* out, const struct buf* root, const struct buf* key) {
  const char* r = root->p ? root->p : "";
  size_t rn = root->n;
  const char* k = key->p ? key->p : "";
  size_t kn = key->n;
  trim_slashes(&r, &rn);
  trim_slashes(&k, &kn);
  put_n(out, "", 0);
  put_n(out, r, rn);
  if (rn && kn) put_c(out, '/');
  put_n(out, k, kn);
}

// The engine's quoted form of an entity tag: leading and trailing double quotes
// removed, then quoted with backslash escapes.
static void quote_etag(struct buf* out, const char* s, size_t n) {
  while (n && *s == '"') s++, n--;
  while (n && s[n - 1] == '"') n--;
  put_c(out, '"');
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)s[i];
    switch (c) {
      case '"': put(out, "\\\""); break;
      case '\\': put(out, "\\\\"); break;
      case '\a': put(out, "\\a"); break;
      case '\b': put(out, "\\b"); break;
      case '\f': put(out, "\\f"); break;
      case '\n': put(out, "\\n"); break;
      case '\r': put(out, "\\r"); break;
      case '\t': put(out, "\\t"); break;
      case '\v': put(out, "\\v"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          put(out, "\\x");
          put_c(out, hexd[c >> 4]);
          put_c(out, hexd[c & 15]);
        } else {
          put_c(out, (char)c);
        }
    }
  }
  put_c(out, '"');
}

static void step_open(struct buf* o, int* first, const char* method, const char* path, size_t n, int dir) {
  if (!*first) put_c(o, ',');
  *first = 0;
  put(o, "{\"method\":\"");
  put(o, method);
  put(o, "\",\"path\":");
  put_json(o, path, n);
  put(o, dir ? ",\"directory\":true" : ",\"directory\":false");
}

static void mkcol(struct buf* o, int* first, const char* path, size_t n) {
  step_open(o, first, "MKCOL", path, n, 1);
  put(o, ",\"accept\":[201,405]}");
}

static void propfind(struct buf* o, int* first, const struct buf* path, const char* depth) {
  step_open(o, first, "PROPFIND", path->p, path->n, 1);
  put(o, ",\"headers\":{\"Depth\":\"");
  put(o, depth);
  put(o, "\",\"Content-Type\":\"application/xml; charset=utf-8\"},\"body\":");
  put_json(o, kPropfind, sizeof kPropfind - 1);
  put(o, ",\"accept\":[207]}");
}

static void plan(const char* in, const char* end, struct buf* o) {
  struct buf op = {0}, root = {0}, key = {0}, if_match = {0}, if_none = {0}, target = {0};
  string_member(in, end, "operation", &op);
  string_member(in, end, "root", &root);
  string_member(in, end, "key", &key);
  string_member(in, end, "ifMatch", &if_match);
  string_member(in, end, "ifNoneMatch", &if_none);
  bound_path(&target, &root, &key);
  int first = 1;
  put(o, "{\"steps\":[");
  if (strcmp(op.p, "ping") == 0) {
    propfind(o, &first, &target, "0");
  } else if (strcmp(op.p, "list") == 0) {
    propfind(o, &first, &target, "1");
  } else if (strcmp(op.p, "get") == 0) {
    step_open(o, &first, "GET", target.p, target.n, 0);
    put(o, ",\"accept\":[200],\"notFound\":[404]}");
  } else if (strcmp(op.p, "ensure") == 0) {
    // The root and every folder above it, outermost first.
    const char* r = root.p;
    size_t rn = root.n;
    trim_slashes(&r, &rn);
    for (size_t i = 1; i <= rn; i++) {
      if (i == rn || r[i] == '/') mkcol(o, &first, r, i);
    }
  } else if (strcmp(op.p, "put") == 0) {
    // The folders between the root (made by "ensure") and the key.
    const char* r = root.p;
    size_t rn = root.n;
    trim_slashes(&r, &rn);
    for (size_t i = rn ? rn + 1 : 1; i < target.n; i++) {
      if (target.p[i] == '/') mkcol(o, &first, target.p, i);
    }
    step_open(o, &first, "PUT", target.p, target.n, 0);
    put(o, ",\"headers\":{");
    int had = 0;
    if (if_none.n) {
      put(o, "\"If-None-Match\":");
      put_json(o, if_none.p, if_none.n);
      had = 1;
    }
    if (if_match.n) {
      struct buf q = {0};
      quote_etag(&q, if_match.p, if_match.n);
      if (had) put_c(o, ',');
      put(o, "\"If-Match\":");
      put_json(o, q.p, q.n);
      buf_free(&q);
    }
    put(o, "},\"accept\":[200,201,204],\"conflict\":[412]}");
  }
  put(o, "]}");
  buf_free(&op);
  buf_free(&root);
  buf_free(&key);
  buf_free(&if_match);
  buf_free(&if_none);
  buf_free(&target);
}

// ---- Reading a batch document ----

#define MAX_DEPTH 64
#define MAX_DECLS 256

// A namespace declaration in scope: prefix ("" for the default) and URI, as written.
struct decl {
  const char *prefix, *uri;
  size_t pn, un;
  int depth;
};

struct reader {
  struct decl decls[MAX_DECLS];
  int ndecls;
  int depth;
  int dav[MAX_DEPTH];           // whether each open element is in DAV:
  const char* local[MAX_DEPTH];  // its local name
  size_t localn[MAX_DEPTH];
};

static int name_is(const char* s, size_t n, const char* want) { return strlen(want) == n && memcmp(s, want, n) == 0; }

// Whether the prefix (n bytes) names DAV: in the scope now.
static int prefix_is_dav(const struct reader* r, const char* p, size_t n) {
  for (int i = r->ndecls - 1; i >= 0; i--) {
    const struct decl* d = &r->decls[i];
    if (d->pn == n && memcmp(d->prefix, p, n) == 0) return name_is(d->uri, d->un, "DAV:");
  }
  return 0;
}

// Text with its character references decoded, appended to out.
static void put_text(struct buf* out, const char* s, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (s[i] != '&') {
      put_c(out, s[i]);
      continue;
    }
    const char* semi = memchr(s + i, ';', n - i);
    if (!semi) {
      put_c(out, s[i]);
      continue;
    }
    const char* e = s + i + 1;
    size_t en = (size_t)(semi - e);
    if (name_is(e, en, "amp")) put_c(out, '&');
    else if (name_is(e, en, "lt")) put_c(out, '<');
    else if (name_is(e, en, "gt")) put_c(out, '>');
    else if (name_is(e, en, "quot")) put_c(out, '"');
    else if (name_is(e, en, "apos")) put_c(out, '\'');
    else if (en > 1 && e[0] == '#') {
      uint32_t cp = 0;
      int hex = e[1] == 'x' || e[1] == 'X';
      for (size_t k = hex ? 2 : 1; k < en; k++) cp = hex ? cp * 16 + (uint32_t)hexval(e[k]) : cp * 10 + (uint32_t)(e[k] - '0');
      put_utf8(out, cp);
    } else {
      put_n(out, s + i, en + 2);
    }
    i += en + 1;
  }
}

struct entry {
  struct buf href, size, etag;
  int collection;
  int in_response;
};

static int64_t parse_size(const struct buf* b) {
  int64_t v = 0;
  for (size_t i = 0; i < b->n; i++) {
    char c = b->p[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

static void emit_entry(struct buf* o, int* first, struct entry* e) {
  if (!*first) put_c(o, ',');
  *first = 0;
  put(o, "{\"href\":");
  put_json(o, e->href.p ? e->href.p : "", e->href.n);
  put(o, e->collection ? ",\"collection\":true,\"size\":" : ",\"collection\":false,\"size\":");
  put_i64(o, parse_size(&e->size));
  put(o, ",\"etag\":");
  put_json(o, e->etag.p ? e->etag.p : "", e->etag.n);
  put_c(o, '}');
  buf_free(&e->href);
  buf_free(&e->size);
  buf_free(&e->etag);
  e->collection = 0;
}

// The open element at depth d is the DAV: element name.
static int open_is(const struct reader* r, int d, const char* name) {
  return d >= 0 && d < r->depth && r->dav[d] && name_is(r->local[d], r->localn[d], name);
}

// Returns 0 when the document is not one this reader understands.
static int parse_list(const char* x, size_t n, struct buf* o) {
  struct reader* r = calloc(1, sizeof *r);
  struct entry e = {0};
  int first = 1;
  int ok = 1;
  put_c(o, '[');
  const char* p = x;
  const char* end = x + n;
  while (p < end && ok) {
    if (*p != '<') {
      const char* lt = memchr(p, '<', (size_t)(end - p));
      if (!lt) lt = end;
      // Text counts inside the three properties and the href of a response.
      if (e.in_response && r->depth > 0) {
        int d = r->depth - 1;
        if (open_is(r, d, "href") && open_is(r, d - 1, "response")) put_text(&e.href, p, (size_t)(lt - p));
        else if (open_is(r, d, "getcontentlength")) put_text(&e.size, p, (size_t)(lt - p));
        else if (open_is(r, d, "getetag")) put_text(&e.etag, p, (size_t)(lt - p));
      }
      p = lt;
      continue;
    }
    if (end - p >= 4 && memcmp(p, "<!--", 4) == 0) {
      const char* q = p + 4;
      while (q + 3 <= end && memcmp(q, "-->", 3) != 0) q++;
      p = q + 3;
      continue;
    }
    if (end - p >= 2 && p[1] == '?') {
      const char* q = p + 2;
      while (q + 2 <= end && memcmp(q, "?>", 2) != 0) q++;
      p = q + 2;
      continue;
    }
    if (end - p >= 9 && memcmp(p, "<![CDATA[", 9) == 0) {
      const char* q = p + 9;
      while (q + 3 <= end && memcmp(q, "]]>", 3) != 0) q++;
      if (e.in_response && r->depth > 0) {
        int d = r->depth - 1;
        struct buf* dst = open_is(r, d, "href") ? &e.href : open_is(r, d, "getcontentlength") ? &e.size
                          : open_is(r, d, "getetag") ? &e.etag : 0;
        if (dst) put_n(dst, p + 9, (size_t)(q - p - 9));
      }
      p = q + 3;
      continue;
    }
    // A tag: find its end outside quoted attribute values.
    const char* q = p + 1;
    char quote = 0;
    while (q < end && (quote || *q != '>')) {
      if (quote && *q == quote) quote = 0;
      else if (!quote && (*q == '"' || *q == '\'')) quote = *q;
      q++;
    }
    if (q >= end) {
      ok = 0;
      break;
    }
    const char* t = p + 1;
    const char* tend = q;
    p = q + 1;
    if (*t == '/') {
      if (r->depth == 0) {
        ok = 0;
        break;
      }
      if (e.in_response && r->depth == 2 && open_is(r, 1, "response")) {
        e.in_response = 0;
        emit_entry(o, &first, &e);
      }
      r->depth--;
      while (r->ndecls > 0 && r->decls[r->ndecls - 1].depth > r->depth) r->ndecls--;
      continue;
    }
    int empty = tend > t && tend[-1] == '/';
    if (empty) tend--;
    const char* nm = t;
    while (t < tend && *t != ' ' && *t != '\t' && *t != '\n' && *t != '\r') t++;
    size_t nmn = (size_t)(t - nm);
    if (r->depth >= MAX_DEPTH) {
      ok = 0;
      break;
    }
    // The element's declarations come into scope before its own name is read.
    while (t < tend) {
      t = skip_ws(t, tend);
      if (t >= tend) break;
      const char* an = t;
      while (t < tend && *t != '=' && *t != ' ') t++;
      size_t ann = (size_t)(t - an);
      t = skip_ws(t, tend);
      if (t >= tend || *t != '=') break;
      t = skip_ws(t + 1, tend);
      if (t >= tend || (*t != '"' && *t != '\'')) break;
      char qc = *t++;
      const char* av = t;
      while (t < tend && *t != qc) t++;
      size_t avn = (size_t)(t - av);
      if (t < tend) t++;
      int is_default = name_is(an, ann, "xmlns");
      int is_prefixed = ann > 6 && memcmp(an, "xmlns:", 6) == 0;
      if ((is_default || is_prefixed) && r->ndecls < MAX_DECLS) {
        struct decl* d = &r->decls[r->ndecls++];
        d->prefix = is_default ? "" : an + 6;
        d->pn = is_default ? 0 : ann - 6;
        d->uri = av;
        d->un = avn;
        d->depth = r->depth + 1;
      }
    }
    const char* colon = memchr(nm, ':', nmn);
    int dav = colon ? prefix_is_dav(r, nm, (size_t)(colon - nm)) : prefix_is_dav(r, "", 0);
    const char* local = colon ? colon + 1 : nm;
    size_t localn = colon ? nmn - (size_t)(colon + 1 - nm) : nmn;
    int d = r->depth;
    r->dav[d] = dav;
    r->local[d] = local;
    r->localn[d] = localn;
    r->depth++;
    if (dav && name_is(local, localn, "response") && d == 1 && open_is(r, 0, "multistatus")) {
      e.in_response = 1;
      e.collection = 0;
    }
    if (dav && name_is(local, localn, "collection") && e.in_response && open_is(r, d - 1, "resourcetype")) {
      e.collection = 1;
    }
    if (empty) {
      r->depth--;
      if (dav && name_is(local, localn, "response") && e.in_response && d == 1) {
        e.in_response = 0;
        emit_entry(o, &first, &e);
      }
      while (r->ndecls > 0 && r->decls[r->ndecls - 1].depth > r->depth) r->ndecls--;
    }
  }
  put_c(o, ']');
  buf_free(&e.href);
  buf_free(&e.size);
  buf_free(&e.etag);
  free(r);
  return ok;
}

// ---- The operations ----

static int op_is(const char* op, int32_t n, const char* want) {
  return (int32_t)strlen(want) == n && memcmp(op, want, (size_t)n) == 0;
}

static int32_t refuse(const char* code, const char* detail) {
  struct buf b = {0};
  put(&b, "{\"code\":\"");
  put(&b, code);
  put(&b, "\",\"detail\":");
  put_json(&b, detail, strlen(detail));
  put(&b, "}");
  problem_set(b.p, (int32_t)b.n);
  buf_free(&b);
  return 1;
}

EXPORT(zar_invoke) int32_t zar_invoke(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  const char* end = in + in_len;
  const char* input = find_member(in, end, "input");
  if (!input) return refuse("plugin.invalid_input", "missing call input");
  struct buf out = {0};
  put(&out, "{\"schema\":\"zar.plugin.result/v1\",\"output\":");
  if (op_is(op, op_len, "sync.webdav.plan")) {
    plan(input, end, &out);
  } else if (op_is(op, op_len, "sync.webdav.parse-list")) {
    struct buf xml = {0};
    string_member(input, end, "xml", &xml);
    int ok = parse_list(xml.p, xml.n, &out);
    buf_free(&xml);
    if (!ok) {
      buf_free(&out);
      return refuse("plugin.invalid_input", "batch document is not well-formed");
    }
  } else {
    buf_free(&out);
    return refuse("plugin.unknown_operation", "unknown operation");
  }
  put(&out, "}");
  output_set(out.p, (int32_t)out.n);
  buf_free(&out);
  return 0;
}
