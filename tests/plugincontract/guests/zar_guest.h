// The zar_plugin_v1 host functions and the exports every test guest carries.
#pragma once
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
HOST(blob_create) int64_t blob_create(int32_t a, int32_t b);
HOST(blob_write) int32_t blob_write(int64_t h, int64_t off, const void* p, int32_t n);
HOST(blob_commit) int32_t blob_commit(int64_t h);
HOST(blob_drop) int32_t blob_drop(int64_t h);

#define EXPORT(name) __attribute__((export_name(#name)))

EXPORT(zar_abi_version) uint32_t zar_abi_version(void) { return 0x00010005; }
EXPORT(zar_alloc) void* zar_alloc(int32_t n) { return malloc((size_t)n); }
EXPORT(zar_free) void zar_free(void* p) { free(p); }

static int op_is(const char* op, int32_t n, const char* want) {
  return (int32_t)strlen(want) == n && memcmp(op, want, (size_t)n) == 0;
}

// A small text builder: numbers as a JSON array, "[a,b,c]".
struct text { char buf[4096]; int32_t len; };
static void put(struct text* t, const char* s) {
  size_t n = strlen(s);
  memcpy(t->buf + t->len, s, n);
  t->len += (int32_t)n;
}
static void put_num(struct text* t, int64_t v) {
  char tmp[24];
  int i = 0;
  uint64_t u = v < 0 ? (uint64_t)(-v) : (uint64_t)v;
  do { tmp[i++] = (char)('0' + u % 10); u /= 10; } while (u);
  if (v < 0) tmp[i++] = '-';
  while (i) t->buf[t->len++] = tmp[--i];
}
static void put_list(struct text* t, const int64_t* v, int n) {
  put(t, "[");
  for (int i = 0; i < n; i++) {
    if (i) put(t, ",");
    put_num(t, v[i]);
  }
  put(t, "]");
}
