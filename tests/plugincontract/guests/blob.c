// Exercises the blob tables: reads input blob 1 at its edges, creates, grows, drops and
// writes blobs, and outputs every return value in order.
#include "zar_guest.h"

EXPORT(zar_invoke) int32_t zar_invoke(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  (void)in; (void)in_len;
  char buf[64];
  int64_t r[16];
  int n = 0;
  if (op_is(op, op_len, "big")) {
    // One output blob of the size given as the input's decimal digits.
    int64_t size = 0;
    for (int32_t i = 0; i < in_len; i++) if (in[i] >= '0' && in[i] <= '9') size = size * 10 + (in[i] - '0');
    char* data = malloc((size_t)size);
    memset(data, 'b', (size_t)size);
    int64_t h = blob_create(0, 0);
    blob_write(h, 0, data, (int32_t)size);
    output_set("{\"big\":true}", 12);
    return 0;
  }
  int64_t len = blob_len(1);
  r[n++] = len;
  r[n++] = blob_read(1, 0, buf, sizeof buf);
  r[n++] = blob_read(1, len, buf, 8);
  r[n++] = blob_read(1, len + 1, buf, 8);
  r[n++] = blob_read(1, 0, buf, -1);
  r[n++] = blob_read(99, 0, buf, 8);
  int64_t h = blob_create(0, 0);
  r[n++] = h;
  r[n++] = blob_write(h, 0, "abc", 3);
  r[n++] = blob_write(h, 3, "de", 2);
  r[n++] = blob_write(h, 6, "x", 1);
  r[n++] = blob_write(1, 0, "x", 1);
  int64_t dropped = blob_create(0, 0);
  r[n++] = blob_drop(dropped);
  r[n++] = blob_commit(h);
  r[n++] = blob_commit(dropped);
  r[n++] = blob_len(h);
  struct text t = {0};
  put_list(&t, r, n);
  output_set(t.buf, t.len);
  return 0;
}
