// The text catalogue extractor: plain text, Markdown, HTML, the typed documents and
// source files become catalogue items and passages.
//
// Each call reads the whole source (the manifest's source limit is the host's content
// window, so the blob is always the whole file), turns it into text and answers one
// page of that text: one item per page, titled after the document, whose passages are
// pieces of at most kPassage bytes ended at a paragraph, line or word break. The
// continuation is "<text offset>:<page number>". HTML loses its tags, comments, scripts
// and styles, and its entities are decoded; a typed document (JSON) gives the strings of
// its text fields; every other format is its own text. Bytes that are not UTF-8, and
// control characters other than tab and line breaks, become spaces, so every passage is
// valid text. Each passage's provenance names the source bytes it came from and the
// line it starts on.
#include "guest.h"

enum { kPassage = 4000, kPageText = 262144, kPagePassages = 64 };

struct extracted {
  unsigned char* text;
  int32_t* at;  // the source offset of each text byte
  int32_t len, cap;
};

static void put(struct extracted* x, unsigned char c, int32_t from) {
  if (x->len == x->cap) {
    x->cap = x->cap ? x->cap * 2 : 4096;
    x->text = realloc(x->text, (size_t)x->cap);
    x->at = realloc(x->at, (size_t)x->cap * sizeof(int32_t));
  }
  x->text[x->len] = c;
  x->at[x->len] = from;
  x->len++;
}

// The length of the valid UTF-8 sequence at s[i], or 0.
static int32_t utf8_len(const unsigned char* s, int32_t n, int32_t i) {
  unsigned char c = s[i];
  int32_t need = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (need == 0 || i + need > n) return 0;
  for (int32_t k = 1; k < need; k++)
    if ((s[i + k] & 0xC0) != 0x80) return 0;
  if (need == 2 && c < 0xC2) return 0;
  if (need == 3 && c == 0xE0 && s[i + 1] < 0xA0) return 0;
  if (need == 3 && c == 0xED && s[i + 1] >= 0xA0) return 0;
  if (need == 4 && (c > 0xF4 || (c == 0xF0 && s[i + 1] < 0x90) || (c == 0xF4 && s[i + 1] >= 0x90))) return 0;
  return need;
}

static void put_code(struct extracted* x, uint32_t cp, int32_t from) {
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x20 && cp != '\n' && cp != '\t') cp = ' ';
  if (cp < 0x80) {
    put(x, (unsigned char)cp, from);
  } else if (cp < 0x800) {
    put(x, (unsigned char)(0xC0 | (cp >> 6)), from);
    put(x, (unsigned char)(0x80 | (cp & 0x3F)), from);
  } else if (cp < 0x10000) {
    put(x, (unsigned char)(0xE0 | (cp >> 12)), from);
    put(x, (unsigned char)(0x80 | ((cp >> 6) & 0x3F)), from);
    put(x, (unsigned char)(0x80 | (cp & 0x3F)), from);
  } else {
    put(x, (unsigned char)(0xF0 | (cp >> 18)), from);
    put(x, (unsigned char)(0x80 | ((cp >> 12) & 0x3F)), from);
    put(x, (unsigned char)(0x80 | ((cp >> 6) & 0x3F)), from);
    put(x, (unsigned char)(0x80 | (cp & 0x3F)), from);
  }
}

// Source bytes [from, to) as text: valid UTF-8 kept, anything else a space.
static void put_source(struct extracted* x, const unsigned char* s, int32_t from, int32_t to) {
  for (int32_t i = from; i < to;) {
    int32_t k = utf8_len(s, to, i);
    if (k == 0) {
      put(x, ' ', i);
      i++;
    } else if (k == 1) {
      unsigned char c = s[i];
      put(x, c == '\r' ? '\n' : (c < 0x20 && c != '\n' && c != '\t') ? ' ' : c, i);
      i++;
    } else {
      for (int32_t j = 0; j < k; j++) put(x, s[i + j], i);
      i += k;
    }
  }
}

static int lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Whether the n bytes at s begin, ignoring ASCII case, with want.
static int starts_nocase(const unsigned char* s, int32_t n, const char* want) {
  int32_t w = (int32_t)strlen(want);
  if (w > n) return 0;
  for (int32_t i = 0; i < w; i++)
    if (lower(s[i]) != want[i]) return 0;
  return 1;
}

// ---- HTML ----

struct entity {
  const char* name;
  uint32_t cp;
};
static const struct entity kEntities[] = {
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},     {"hellip", 0x2026}, {"mdash", 0x2014},
    {"ndash", 0x2013}, {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D},
    {"laquo", 0xAB},   {"raquo", 0xBB},   {"trade", 0x2122}, {"bull", 0x2022},  {"middot", 0xB7},
    {0, 0}};

// Decodes the entity at s[i] ('&'); the bytes it took, 0 when it is none.
static int32_t entity_at(const unsigned char* s, int32_t n, int32_t i, uint32_t* cp) {
  int32_t j = i + 1;
  if (j < n && s[j] == '#') {
    uint32_t v = 0;
    int hex = j + 1 < n && (s[j + 1] == 'x' || s[j + 1] == 'X');
    int32_t k = j + 1 + hex;
    int32_t start = k;
    for (; k < n && k - start < 8; k++) {
      int c = lower(s[k]);
      if (c >= '0' && c <= '9') {
        v = v * (hex ? 16 : 10) + (uint32_t)(c - '0');
      } else if (hex && c >= 'a' && c <= 'f') {
        v = v * 16 + (uint32_t)(c - 'a' + 10);
      } else {
        break;
      }
    }
    if (k == start) return 0;
    *cp = v;
    return (k < n && s[k] == ';' ? k + 1 : k) - i;
  }
  for (const struct entity* e = kEntities; e->name; e++) {
    int32_t w = (int32_t)strlen(e->name);
    if (j + w <= n && memcmp(s + j, e->name, (size_t)w) == 0) {
      *cp = e->cp;
      return (j + w < n && s[j + w] == ';' ? j + w + 1 : j + w) - i;
    }
  }
  return 0;
}

// Tags after which the text goes on in a new line.
static int block_tag(const unsigned char* name, int32_t n) {
  static const char* const kBlocks[] = {"p", "div", "br", "li", "ul", "ol", "tr", "td", "th", "table", "h1", "h2",
                                        "h3", "h4", "h5", "h6", "pre", "blockquote", "section", "article", "header",
                                        "footer", "nav", "dt", "dd", "dl", "hr", "title", "body", "main", 0};
  for (const char* const* b = kBlocks; *b; b++) {
    int32_t w = (int32_t)strlen(*b);
    if (w != n) continue;
    int32_t i = 0;
    while (i < n && lower(name[i]) == (*b)[i]) i++;
    if (i == n) return 1;
  }
  return 0;
}

// The text of an HTML document; its <title> (or first <h1>) text goes to title.
static void extract_html(const unsigned char* s, int32_t n, struct extracted* x, struct buf* title) {
  int32_t i = 0;
  int in_title = 0, in_h1 = 0, have_title = 0;
  while (i < n) {
    if (s[i] == '<') {
      if (starts_nocase(s + i, n - i, "<!--")) {
        const char* end = 0;
        for (int32_t k = i + 4; k + 3 <= n; k++)
          if (s[k] == '-' && s[k + 1] == '-' && s[k + 2] == '>') {
            end = (const char*)s + k + 3;
            break;
          }
        i = end ? (int32_t)(end - (const char*)s) : n;
        continue;
      }
      int closing = i + 1 < n && s[i + 1] == '/';
      int32_t name = i + 1 + closing;
      int32_t name_end = name;
      while (name_end < n && ((s[name_end] >= 'a' && s[name_end] <= 'z') || (s[name_end] >= 'A' && s[name_end] <= 'Z') ||
                              (s[name_end] >= '0' && s[name_end] <= '9')))
        name_end++;
      int32_t end = name_end;
      char quote = 0;
      while (end < n && (quote || s[end] != '>')) {
        if (quote && s[end] == quote) {
          quote = 0;
        } else if (!quote && (s[end] == '"' || s[end] == '\'')) {
          quote = (char)s[end];
        }
        end++;
      }
      end = end < n ? end + 1 : n;
      const int32_t len = name_end - name;
      if (!closing && len > 0 && (starts_nocase(s + name, len, "script") || starts_nocase(s + name, len, "style")) &&
          (len == 6 || len == 5)) {
        // Everything up to the matching end tag is code, not text.
        const char* close = len == 6 ? "</script" : "</style";
        int32_t k = end;
        while (k < n && !starts_nocase(s + k, n - k, close)) k++;
        while (k < n && s[k] != '>') k++;
        i = k < n ? k + 1 : n;
        continue;
      }
      if (len == 5 && starts_nocase(s + name, len, "title")) in_title = !closing;
      if (len == 2 && starts_nocase(s + name, len, "h1")) in_h1 = !closing && !have_title;
      if (closing && ((len == 5 && starts_nocase(s + name, len, "title")) || (len == 2 && starts_nocase(s + name, 2, "h1"))) &&
          title->len > 0)
        have_title = 1;
      if (len > 0 && block_tag(s + name, len)) {
        put(x, '\n', i);
        put(x, '\n', i);
      }
      i = end;
      continue;
    }
    uint32_t cp;
    int32_t took = s[i] == '&' ? entity_at(s, n, i, &cp) : 0;
    int32_t from = x->len;
    if (took > 0) {
      put_code(x, cp == 0xA0 ? ' ' : cp, i);
      i += took;
    } else if (s[i] == '\n' || s[i] == '\r' || s[i] == '\t') {
      // Line breaks in HTML text are spaces; only the blocks break lines.
      put(x, ' ', i);
      i++;
    } else {
      int32_t k = utf8_len(s, n, i);
      if (k == 0) k = 1;
      put_source(x, s, i, i + k);
      i += k;
    }
    if ((in_title || in_h1) && !have_title) add(title, (const char*)x->text + from, x->len - from);
  }
}

// Runs of spaces become one space, and runs of line breaks (with the spaces around
// them) at most one blank line.
static void squeeze(struct extracted* x) {
  int32_t out = 0, breaks = 0, space = 0, space_at = 0;
  for (int32_t i = 0; i < x->len; i++) {
    unsigned char c = x->text[i];
    if (c == ' ' || c == '\t') {
      if (!space) space_at = x->at[i];
      space = 1;
      continue;
    }
    if (c == '\n') {
      if (!breaks) space_at = x->at[i];
      breaks++;
      continue;
    }
    if (out > 0 && (breaks || space)) {
      int32_t k = breaks > 1 ? 2 : breaks;
      for (int32_t j = 0; j < k; j++) {
        x->text[out] = '\n';
        x->at[out++] = space_at;
      }
      if (!k) {
        x->text[out] = ' ';
        x->at[out++] = space_at;
      }
    }
    breaks = space = 0;
    x->text[out] = c;
    x->at[out++] = x->at[i];
  }
  x->len = out;
}

// ---- Typed documents (JSON) ----

static int text_field(const unsigned char* key, int32_t n) {
  static const char* const kFields[] = {"title", "subtitle", "summary", "body",     "text",    "caption", "alt",
                                        "credit", "description", "name", "label", "note", "notes", "content",
                                        "abstract", "quote", "excerpt", 0};
  for (const char* const* f = kFields; *f; f++)
    if ((int32_t)strlen(*f) == n && memcmp(key, *f, (size_t)n) == 0) return 1;
  return 0;
}

// Decodes the JSON string at s[i] ('"') into x; the index after it.
static int32_t put_json_string(const unsigned char* s, int32_t n, int32_t i, struct extracted* x) {
  for (i++; i < n && s[i] != '"';) {
    if (s[i] != '\\') {
      int32_t k = utf8_len(s, n, i);
      if (k == 0) k = 1;
      put_source(x, s, i, i + k);
      i += k;
      continue;
    }
    int32_t at = i;
    char e = i + 1 < n ? (char)s[i + 1] : 0;
    i += 2;
    uint32_t cp = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\n' : e == 'b' || e == 'f' ? ' ' : (uint32_t)e;
    if (e == 'u') {
      uint32_t v = 0;
      for (int k = 0; k < 4 && i < n; k++, i++) {
        int c = lower(s[i]);
        v = v * 16 + (uint32_t)(c <= '9' ? c - '0' : c - 'a' + 10);
      }
      if (v >= 0xD800 && v < 0xDC00 && i + 6 <= n && s[i] == '\\' && s[i + 1] == 'u') {
        uint32_t lo = 0;
        for (int k = 0; k < 4; k++) {
          int c = lower(s[i + 2 + k]);
          lo = lo * 16 + (uint32_t)(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (lo >= 0xDC00 && lo < 0xE000) {
          v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        }
      }
      cp = v;
    }
    put_code(x, cp, at);
  }
  return i < n ? i + 1 : n;
}

// The strings of the document's text fields, at any depth, one paragraph each; the
// first top-level "title" goes to title.
static void extract_typed(const unsigned char* s, int32_t n, struct extracted* x, struct buf* title) {
  int depth = 0;
  for (int32_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c == '{' || c == '[') {
      depth++;
      i++;
    } else if (c == '}' || c == ']') {
      depth--;
      i++;
    } else if (c == '"') {
      int32_t key_end = json_skip((const char*)s, n, i);
      int32_t k = key_end;
      while (k < n && (s[k] == ' ' || s[k] == '\n' || s[k] == '\r' || s[k] == '\t')) k++;
      if (k < n && s[k] == ':') {
        const unsigned char* key = s + i + 1;
        const int32_t key_len = key_end - i - 2;
        int wanted = text_field(key, key_len);
        k++;
        while (k < n && (s[k] == ' ' || s[k] == '\n' || s[k] == '\r' || s[k] == '\t')) k++;
        if (wanted && k < n && s[k] == '"') {
          int32_t from = x->len;
          i = put_json_string(s, n, k, x);
          if (title->len == 0 && depth == 1 && key_len == 5 && memcmp(key, "title", 5) == 0)
            add(title, (const char*)x->text + from, x->len - from);
          put(x, '\n', i - 1);
          put(x, '\n', i - 1);
          continue;
        }
        i = k;
      } else {
        i = key_end;
      }
    } else {
      i++;
    }
  }
}

// ---- Pages ----

static int64_t decimal(const char* s, int32_t n, int32_t* used) {
  int64_t v = 0;
  int32_t i = 0;
  for (; i < n && s[i] >= '0' && s[i] <= '9'; i++) v = v * 10 + (s[i] - '0');
  *used = i;
  return v;
}

// The end of the passage that starts at from: at most kPassage bytes, cut after a blank
// line, a line break or a space when one lies in its second half, never inside a
// character.
static int32_t passage_end(const struct extracted* x, int32_t from) {
  int32_t end = from + kPassage;
  if (end >= x->len) return x->len;
  int32_t cut = 0;
  for (int32_t k = end; k > from + kPassage / 2 && !cut; k--)
    if (x->text[k - 1] == '\n' && x->text[k - 2] == '\n') cut = k;
  for (int32_t k = end; k > from + kPassage / 2 && !cut; k--)
    if (x->text[k - 1] == '\n') cut = k;
  for (int32_t k = end; k > from + kPassage / 2 && !cut; k--)
    if (x->text[k - 1] == ' ') cut = k;
  if (!cut) {
    cut = end;
    while (cut > from && (x->text[cut] & 0xC0) == 0x80) cut--;
  }
  return cut;
}

static int blank(unsigned char c) { return c == ' ' || c == '\n' || c == '\t'; }

// The format named after the source's extension.
static const char* format_of(const char* path, int32_t n) {
  int32_t dot = n;
  while (dot > 0 && path[dot - 1] != '.' && path[dot - 1] != '/') dot--;
  if (dot == 0 || path[dot - 1] != '.') return "text";
  const unsigned char* ext = (const unsigned char*)path + dot;
  int32_t len = n - dot;
  if ((len == 4 && starts_nocase(ext, len, "html")) || (len == 3 && starts_nocase(ext, len, "htm")) ||
      (len == 5 && starts_nocase(ext, len, "xhtml")))
    return "html";
  if ((len == 2 && starts_nocase(ext, len, "md")) || (len == 8 && starts_nocase(ext, len, "markdown"))) return "markdown";
  if (len == 7 && starts_nocase(ext, len, "article")) return "article";
  if (len == 4 && starts_nocase(ext, len, "note")) return "note";
  if (len == 4 && starts_nocase(ext, len, "meta")) return "meta";
  if ((len == 3 && starts_nocase(ext, len, "txt")) || (len == 4 && starts_nocase(ext, len, "text"))) return "text";
  return "source";
}

EXPORT(zar_invoke) int32_t zar_invoke(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  if (!op_is(op, op_len, "extract")) return fail("plugin.invalid_input", "unknown operation");
  // The call document travels as the input of the call envelope.
  const char* doc = 0;
  int32_t doc_len = json_member(in, in_len, "input", &doc);
  if (doc_len > 0 && doc[0] == '{') {
    in = doc;
    in_len = doc_len;
  }
  const char* attempt = "";
  int32_t attempt_len = json_member(in, in_len, "attempt_id", &attempt);
  const char* source = "";
  int32_t source_len = json_member(in, in_len, "source", &source);
  const char* path = "\"\"";
  int32_t path_len = source_len > 0 ? json_member(source, source_len, "path", &path) : -1;
  if (attempt_len < 2 || path_len < 2) return fail("plugin.invalid_input", "the call names no attempt or source");
  path++;
  path_len -= 2;  // the quotes
  const char* cont = "";
  int32_t cont_len = json_member(in, in_len, "continuation", &cont);
  int64_t offset = 0, page = 0;
  if (cont_len > 2) {
    int32_t used = 0;
    offset = decimal(cont + 1, cont_len - 2, &used);
    if (used + 1 < cont_len - 2 && cont[1 + used] == ':') {
      int32_t more = 0;
      page = decimal(cont + 2 + used, cont_len - 3 - used, &more);
    }
  }

  const int64_t size = blob_len(1);
  if (size < 0) return fail("plugin.invalid_input", "the call carries no content");
  unsigned char* data = malloc(size > 0 ? (size_t)size : 1);
  int64_t got = 0;
  while (got < size) {
    int32_t chunk = size - got > (1 << 20) ? (1 << 20) : (int32_t)(size - got);
    int32_t r = blob_read(1, got, data + got, chunk);
    if (r <= 0) break;
    got += r;
  }
  const int32_t n = (int32_t)got;

  const char* format = format_of(path, path_len);
  struct extracted x = {0};
  struct buf title = {0};
  if (strcmp(format, "html") == 0) {
    extract_html(data, n, &x, &title);
    squeeze(&x);
  } else if (strcmp(format, "article") == 0 || strcmp(format, "note") == 0 || strcmp(format, "meta") == 0) {
    extract_typed(data, n, &x, &title);
  } else {
    put_source(&x, data, 0, n);
    if (strcmp(format, "markdown") == 0) {
      // The first heading of the first level names the document.
      for (int32_t i = 0; i + 2 < x.len; i++) {
        if ((i == 0 || x.text[i - 1] == '\n') && x.text[i] == '#' && x.text[i + 1] == ' ') {
          int32_t e = i + 2;
          while (e < x.len && x.text[e] != '\n') e++;
          add(&title, (const char*)x.text + i + 2, e - i - 2);
          break;
        }
      }
    }
  }
  // A title is one line of plain words; without one the file's name stands in.
  struct buf name = {0};
  int32_t t0 = 0, t1 = title.len;
  while (t0 < t1 && blank((unsigned char)title.p[t0])) t0++;
  while (t1 > t0 && blank((unsigned char)title.p[t1 - 1])) t1--;
  if (t1 - t0 > 512) {
    t1 = t0 + 512;
    while (t1 > t0 && ((unsigned char)title.p[t1] & 0xC0) == 0x80) t1--;
  }
  if (t1 > t0) {
    for (int32_t i = t0; i < t1; i++) {
      char c = title.p[i];
      add(&name, c == '\n' || c == '\t' ? " " : &c, 1);
    }
  } else {
    int32_t base = path_len;
    while (base > 0 && path[base - 1] != '/') base--;
    struct extracted decoded = {0};
    for (int32_t i = base; i < path_len; i++) put(&decoded, (unsigned char)path[i], 0);
    add(&name, (const char*)decoded.text, decoded.len);
    free(decoded.text);
    free(decoded.at);
  }

  if (offset > x.len) offset = x.len;
  int32_t from = (int32_t)offset;
  while (from < x.len && blank(x.text[from])) from++;

  struct buf o = {0};
  adds(&o, "{\"schema\":\"zar.plugin.catalog-extract-result/v1\",\"attempt_id\":");
  add(&o, attempt, attempt_len);
  adds(&o, ",\"items\":[{\"locator\":\"part-");
  addnum(&o, page);
  adds(&o, "\",\"ordinal\":");
  addnum(&o, page);
  adds(&o, ",\"title\":\"");
  add_escaped(&o, (const unsigned char*)name.p, name.len);
  adds(&o, "\",\"kind\":\"");
  adds(&o, format);
  adds(&o, "\",\"source_title\":\"");
  add_escaped(&o, (const unsigned char*)name.p, name.len);
  adds(&o, "\",\"metadata\":{\"format\":\"");
  adds(&o, format);
  adds(&o, "\"}}],\"passages\":[");

  int32_t count = 0, taken = 0;
  int32_t line = 1, line_pos = 0;  // the line of source offset line_pos
  while (from < x.len && count < kPagePassages && taken < kPageText) {
    int32_t end = passage_end(&x, from);
    int32_t e = end;
    while (e > from && blank(x.text[e - 1])) e--;
    if (e > from) {
      for (; line_pos < x.at[from] && line_pos < n; line_pos++)
        if (data[line_pos] == '\n') line++;
      if (count) adds(&o, ",");
      adds(&o, "{\"locator\":\"part-");
      addnum(&o, page);
      adds(&o, "\",\"passage_id\":\"p");
      addnum(&o, x.at[from]);
      adds(&o, "\",\"text\":\"");
      add_escaped(&o, x.text + from, e - from);
      adds(&o, "\",\"encoding\":\"utf-8\",\"provenance\":{\"start\":");
      addnum(&o, x.at[from]);
      adds(&o, ",\"end\":");
      addnum(&o, x.at[e - 1] + 1);
      adds(&o, ",\"line\":");
      addnum(&o, line);
      adds(&o, "}}");
      count++;
      taken += e - from;
    }
    from = end;
    while (from < x.len && blank(x.text[from])) from++;
  }
  adds(&o, "],\"warnings\":[],");
  if (from < x.len) {
    adds(&o, "\"continuation\":\"");
    addnum(&o, from);
    adds(&o, ":");
    addnum(&o, page + 1);
    adds(&o, "\",\"complete\":false}");
  } else {
    adds(&o, "\"complete\":true}");
  }
  int32_t r = output_set(o.p, o.len);
  free(o.p);
  free(name.p);
  free(title.p);
  free(x.text);
  free(x.at);
  free(data);
  return r < 0 ? r : 0;
}
