// A state migration entrypoint. "migrate" begins a transaction, writes the key
// "migrated" in it and commits; "migrate_open" returns with its transaction still open;
// "migrate_none" returns without opening one; "migrate_problem" answers a problem.
// Every failed host call ends the run with a problem that quotes the answer.
#include "zar_guest.h"

static char answer[8192];
static char txid[160];

static int32_t emit(const char* s) { return output_set(s, (int32_t)strlen(s)); }

static const char* find(const char* s, const char* want) {
  size_t w = strlen(want);
  for (; *s; s++) {
    if (strncmp(s, want, w) == 0) return s;
  }
  return 0;
}

// The answer to one plugin.state call, NUL-terminated in answer.
static void call(const char* operation, const char* input) {
  struct buf { char p[2048]; int32_t len; } req = {{0}, 0};
  const char* parts[] = {"{\"schema\":\"zar.plugin.host.request/v1\",\"callId\":\"CALL-1\",\"capability\":"
                         "\"plugin.state\",\"operation\":\"",
                         operation, "\",\"input\":", input, "}"};
  for (int i = 0; i < 5; i++) {
    size_t n = strlen(parts[i]);
    memcpy(req.p + req.len, parts[i], n);
    req.len += (int32_t)n;
  }
  int64_t h = host_call(req.p, req.len);
  int32_t len = host_response_len(h);
  if (len < 0 || len >= (int32_t)sizeof(answer)) len = 0;
  int32_t got = len > 0 ? host_response_read(h, answer, len) : 0;
  host_response_drop(h);
  answer[got > 0 ? got : 0] = 0;
}

static int failed(void) { return find(answer, "zar.plugin.host.problem/v1") != 0; }

static int32_t problem(void) {
  struct { char buf[8400]; int32_t len; } t = {{0}, 0};
  const char* head = "{\"schema\":\"zar.plugin.problem/v1\",\"code\":\"demo.migrate_failed\",\"detail\":\"";
  memcpy(t.buf, head, strlen(head));
  t.len = (int32_t)strlen(head);
  for (const char* s = answer; *s; s++) {
    if (*s == '"' || *s == '\\') t.buf[t.len++] = '\'';
    else t.buf[t.len++] = *s;
  }
  memcpy(t.buf + t.len, "\"}", 2);
  t.len += 2;
  return output_set(t.buf, t.len);
}

EXPORT(zar_invoke) int32_t zar_invoke(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  (void)in; (void)in_len;
  const char* ok = "{\"schema\":\"zar.plugin.result/v1\",\"output\":{}}";
  if (op_is(op, op_len, "migrate_none")) return emit(ok), 0;
  if (op_is(op, op_len, "migrate_problem")) {
    return emit("{\"schema\":\"zar.plugin.problem/v1\",\"code\":\"demo.refused\",\"detail\":\"no\"}"), 0;
  }
  call("transaction_begin", "{\"purpose\":\"migrate\"}");
  if (failed()) return problem(), 0;
  const char* id = find(answer, "\"transaction_id\":\"");
  if (!id) return problem(), 0;
  id += 18;
  int32_t n = 0;
  while (id[n] && id[n] != '"' && n < (int32_t)sizeof(txid) - 1) n++;
  memcpy(txid, id, (size_t)n);
  txid[n] = 0;

  char input[512];
  struct { char* p; int32_t len; } b = {input, 0};
  const char* put_parts[] = {"{\"key\":\"migrated\",\"media_type\":\"text/plain\",\"bytes\":\"b2s=\",\"transaction_id\":\"",
                             txid, "\"}"};
  for (int i = 0; i < 3; i++) {
    size_t m = strlen(put_parts[i]);
    memcpy(b.p + b.len, put_parts[i], m);
    b.len += (int32_t)m;
  }
  input[b.len] = 0;
  call("put", input);
  if (failed()) return problem(), 0;
  if (op_is(op, op_len, "migrate_open")) return emit(ok), 0;

  b.len = 0;
  const char* commit_parts[] = {"{\"transaction_id\":\"", txid, "\"}"};
  for (int i = 0; i < 3; i++) {
    size_t m = strlen(commit_parts[i]);
    memcpy(b.p + b.len, commit_parts[i], m);
    b.len += (int32_t)m;
  }
  input[b.len] = 0;
  call("transaction_commit", input);
  if (failed()) return problem(), 0;
  return emit(ok), 0;
}
