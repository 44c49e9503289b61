// A catalogue extractor for text files, and the faulty extractors beside it.
// "text" answers one page of its content per call: an item and a passage for up to 32 KiB
// of text ending at a line or word break, the continuation being the next page's byte
// offset. "spin" does the same after some seconds of busy work in the interpreter, so that a pause or a
// cancel meets it in the middle of a call. "forever" never completes, with a new token
// each time; "stuck" repeats the token it gave first; "wrongattempt" answers another
// attempt id; "longfail" fails with a 5,000-byte detail.
#include "zar_guest.h"
#include "guest_buf.h"
#include "guest_member.h"

#define PAGE 32768

static int64_t decimal(const char* s, int32_t n) {
  int64_t v = 0;
  for (int32_t i = 0; i < n && s[i] >= '0' && s[i] <= '9'; i++) v = v * 10 + (s[i] - '0');
  return v;
}

static void addnum(struct buf* b, int64_t v) {
  struct text t = {0};
  put_num(&t, v);
  add(b, t.buf, t.len);
}

// JSON string text of n bytes of UTF-8.
static void add_escaped(struct buf* b, const unsigned char* s, int32_t n) {
  static const char hex[] = "0123456789abcdef";
  for (int32_t i = 0; i < n; i++) {
    unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      char e[2] = {'\\', (char)c};
      add(b, e, 2);
    } else if (c < 0x20) {
      char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      add(b, e, 6);
    } else {
      add(b, (const char*)&c, 1);
    }
  }
}

static void answer_head(struct buf* o, const char* attempt, int32_t attempt_len) {
  adds(o, "{\"schema\":\"zar.plugin.catalog-extract-result/v1\",\"attempt_id\":\"");
  add(o, attempt, attempt_len);
  adds(o, "\",");
}

static int32_t finish(struct buf* o) {
  int32_t r = output_set(o->p, o->len);
  free(o->p);
  return r < 0 ? r : 0;
}

// One page of the content from the offset the continuation names.
static int32_t text_page(const char* attempt, int32_t attempt_len, int64_t offset) {
  const int64_t size = blob_len(1);
  if (offset > size) offset = size;
  int64_t want = size - offset;
  if (want > PAGE) want = PAGE;
  unsigned char* data = malloc((size_t)want + 1);
  int32_t got = 0;
  while (got < want) {
    int32_t n = blob_read(1, offset + got, data + got, (int32_t)(want - got));
    if (n <= 0) break;
    got += n;
  }
  int32_t len = got;
  if (offset + got < size) {
    // End the page at a break, never inside a word or a character.
    int32_t cut = len;
    while (cut > 0 && data[cut - 1] != '\n' && data[cut - 1] != ' ') cut--;
    if (cut == 0) {
      cut = len;
      while (cut > 0 && (data[cut] & 0xC0) == 0x80) cut--;
    }
    if (cut > 0) len = cut;
  }
  struct buf o = {0};
  answer_head(&o, attempt, attempt_len);
  adds(&o, "\"items\":[{\"locator\":\"p");
  addnum(&o, offset);
  adds(&o, "\",\"ordinal\":");
  addnum(&o, offset);
  adds(&o, ",\"title\":\"page at ");
  addnum(&o, offset);
  adds(&o, "\",\"kind\":\"page\"}],\"passages\":[{\"locator\":\"p");
  addnum(&o, offset);
  adds(&o, "\",\"passage_id\":\"text\",\"text\":\"");
  add_escaped(&o, data, len);
  adds(&o, "\"}],\"warnings\":[],");
  free(data);
  const int64_t next = offset + len;
  if (next < size) {
    adds(&o, "\"continuation\":\"");
    addnum(&o, next);
    adds(&o, "\",\"complete\":false}");
  } else {
    adds(&o, "\"complete\":true}");
  }
  return finish(&o);
}

// A page with one item named after the continuation it was called with, no text, and
// the given continuation.
static int32_t token_page(const char* attempt, int32_t attempt_len, const char* cont, int32_t cont_len,
                          const char* token, int32_t token_len) {
  struct buf o = {0};
  answer_head(&o, attempt, attempt_len);
  adds(&o, "\"items\":[{\"locator\":\"t");
  add(&o, cont, cont_len);
  adds(&o, "\",\"ordinal\":0,\"title\":\"token\",\"kind\":\"page\"}],\"passages\":[],\"warnings\":[],"
           "\"continuation\":\"");
  add(&o, token, token_len);
  adds(&o, "\",\"complete\":false}");
  return finish(&o);
}

static volatile int64_t spun;

EXPORT(zar_invoke) int32_t zar_invoke(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  const char* attempt = "";
  int32_t attempt_len = member(in, in_len, "attempt_id", &attempt);
  if (attempt_len < 0) attempt_len = 0;
  const char* cont = "";
  int32_t cont_len = member(in, in_len, "continuation", &cont);
  if (cont_len < 0) cont_len = 0;
  if (op_is(op, op_len, "text")) return text_page(attempt, attempt_len, decimal(cont, cont_len));
  if (op_is(op, op_len, "spin")) {
    for (int64_t i = 0; i < 20000000; i++) spun += i;
    return text_page(attempt, attempt_len, decimal(cont, cont_len));
  }
  if (op_is(op, op_len, "forever")) {
    char token[24];
    struct text t = {0};
    put_num(&t, decimal(cont, cont_len) + 1);
    memcpy(token, t.buf, (size_t)t.len);
    return token_page(attempt, attempt_len, cont, cont_len, token, t.len);
  }
  if (op_is(op, op_len, "stuck")) return token_page(attempt, attempt_len, cont, cont_len, "again", 5);
  if (op_is(op, op_len, "wrongattempt")) {
    struct buf o = {0};
    answer_head(&o, "ffffffffffffffff-99", 19);
    adds(&o, "\"items\":[],\"passages\":[],\"warnings\":[],\"complete\":true}");
    return finish(&o);
  }
  if (op_is(op, op_len, "longfail")) {
    struct buf o = {0};
    adds(&o, "{\"code\":\"plugin.invalid_input\",\"detail\":\"x");
    for (int i = 0; i < 2500; i++) adds(&o, "\xc3\xa9");
    adds(&o, "\"}");
    int32_t r = problem_set(o.p, o.len);
    free(o.p);
    return r;
  }
  return problem_set(op, op_len);
}
