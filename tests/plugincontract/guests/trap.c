// Fails on request: a trap, an exhausted stack, an access outside memory; otherwise
// outputs {"ok":true}.
#include "zar_guest.h"

static volatile int depth_sink;
static int deep(int n) {
  volatile char pad[256];
  pad[0] = (char)n;
  depth_sink = pad[0];
  return deep(n + 1) + pad[0];
}

EXPORT(zar_invoke) int32_t zar_invoke(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  (void)in; (void)in_len;
  if (op_is(op, op_len, "trap")) __builtin_trap();
  if (op_is(op, op_len, "deep")) return deep(0);
  if (op_is(op, op_len, "oob")) return *(volatile int32_t*)(uintptr_t)0xfffffff0u;
  return output_set("{\"ok\":true}", 11);
}
