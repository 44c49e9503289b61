// What the included plugins' guests share: the zar_plugin_v1 imports, the exports every
// guest carries, a growing byte buffer and a reader of top-level members of the JSON
// documents the host hands over. The host has checked those documents already, so the
// reader only walks them; it never has to recover from malformed input.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define HOST(name) __attribute__((import_module("zar_plugin_v1"), import_name(#name)))
HOST(output_set) int32_t output_set(const void* p, int32_t n);
HOST(problem_set) int32_t problem_set(const void* p, int32_t n);
HOST(host_call) int64_t host_call(const void* p, int32_t n);
HOST(host_response_len) int32_t host_response_len(int64_t h);
HOST(host_response_read) int32_t host_response_read(int64_t h, void* p, int32_t cap);
HOST(host_response_drop) int32_t host_response_drop(int64_t h);
HOST(blob_len) int64_t blob_len(int64_t h);
HOST(blob_read) int32_t blob_read(int64_t h, int64_t off, void* p, int32_t cap);

#define EXPORT(name) __attribute__((export_name(#name)))

EXPORT(zar_abi_version) uint32_t zar_abi_version(void) { return 0x00010005; }
EXPORT(zar_alloc) void* zar_alloc(int32_t n) { return malloc((size_t)n); }
EXPORT(zar_free) void zar_free(void* p) { free(p); }

static int op_is(const char* op, int32_t n, const char* want) {
  return (int32_t)strlen(want) == n && memcmp(op, want, (size_t)n) == 0;
}

struct buf {
  char* p;
  int32_t len, cap;
};

static void add(struct buf* b, const char* s, int32_t n) {
  if (n <= 0) return;
  if (b->len + n > b->cap) {
    int32_t cap = b->cap ? b->cap : 1024;
    while (cap < b->len + n) cap *= 2;
    b->p = realloc(b->p, (size_t)cap);
    b->cap = cap;
  }
  memcpy(b->p + b->len, s, (size_t)n);
  b->len += n;
}
static void adds(struct buf* b, const char* s) { add(b, s, (int32_t)strlen(s)); }
static void addnum(struct buf* b, int64_t v) {
  char tmp[24];
  int i = 0;
  uint64_t u = v < 0 ? (uint64_t)(-v) : (uint64_t)v;
  do {
    tmp[i++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) tmp[i++] = '-';
  while (i) add(b, &tmp[--i], 1);
}

// The end of the JSON value that starts at s[i] (after white space), within n bytes.
static int32_t json_skip(const char* s, int32_t n, int32_t i) {
  while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  if (i >= n) return n;
  if (s[i] == '"') {
    for (i++; i < n; i++) {
      if (s[i] == '\\') {
        i++;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return n;
  }
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < n; i++) {
      char c = s[i];
      if (c == '"') {
        i = json_skip(s, n, i) - 1;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return n;
  }
  while (i < n && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\n') i++;
  return i;
}

// The raw text of the top-level member key of the object in s (a string keeps its
// quotes and escapes); its length, -1 when absent.
static int32_t json_member(const char* s, int32_t n, const char* key, const char** val) {
  int32_t k = (int32_t)strlen(key);
  int32_t i = 0;
  while (i < n && s[i] != '{') i++;
  i++;
  while (i < n) {
    while (i < n && s[i] != '"' && s[i] != '}') i++;
    if (i >= n || s[i] == '}') return -1;
    int32_t name_end = json_skip(s, n, i);
    int match = name_end - i - 2 == k && memcmp(s + i + 1, key, (size_t)k) == 0;
    i = name_end;
    while (i < n && s[i] != ':') i++;
    i++;
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    int32_t end = json_skip(s, n, i);
    if (match) {
      *val = s + i;
      return end - i;
    }
    i = end;
    while (i < n && s[i] != ',' && s[i] != '}') i++;
    if (i < n && s[i] == ',') i++;
  }
  return -1;
}

// Appends n bytes of UTF-8 as the inside of a JSON string.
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

// Fails the call with a problem of code and a plain detail.
static int32_t fail(const char* code, const char* detail) {
  struct buf o = {0};
  adds(&o, "{\"code\":\"");
  adds(&o, code);
  adds(&o, "\",\"detail\":\"");
  add_escaped(&o, (const unsigned char*)detail, (int32_t)strlen(detail));
  adds(&o, "\"}");
  int32_t r = problem_set(o.p, o.len);
  free(o.p);
  return r;
}
