// Echoes its input, stores nothing, stores a problem, or reports how the output and
// problem slots answer repeated stores (through an output blob, the one channel left).
#include "zar_guest.h"

EXPORT(zar_invoke) int32_t zar_invoke(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  if (op_is(op, op_len, "none")) return 0;
  if (op_is(op, op_len, "problem")) return problem_set(in, in_len);
  if (op_is(op, op_len, "empty")) {
    // A zero-length output stores nothing, so the problem still fits.
    output_set(in, 0);
    return problem_set(in, in_len);
  }
  if (op_is(op, op_len, "slots")) {
    int64_t r[3];
    r[0] = output_set("{\"first\":true}", 14);
    r[1] = output_set("{\"second\":true}", 15);
    r[2] = problem_set("{}", 2);
    struct text t = {0};
    put_list(&t, r, 3);
    int64_t h = blob_create(0, 0);
    blob_write(h, 0, t.buf, t.len);
    return 0;
  }
  output_set(in, in_len);
  return 7;
}
