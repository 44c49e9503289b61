// Handlers that ask for background jobs. "noop" asks for a "noop" job with a blank-padded
// kind and no unit count, source or delay, so the action's input supplies them, and
// carries a notice beside its output; "keyed" is the same with an idempotency key;
// "full" is a complete request of two units with a blank kind; "ack" acknowledges an
// event; "other" answers an output of another schema; "commit" asks for a "noop-commit"
// job writing out/a.txt and its sidecar; "trace" asks for a one-unit "noop" job whose
// params are the call's whole envelope, so the job shows the event it answered; "extract"
// asks for a "containers.extract-all" job that the action's input completes. Any other
// entry point fails.
#include "zar_guest.h"
#include "guest_buf.h"

static int32_t emit(const char* s) { return output_set(s, (int32_t)strlen(s)); }

EXPORT(zar_invoke) int32_t zar_invoke(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  (void)in; (void)in_len;
  if (op_is(op, op_len, "noop")) {
    return emit("{\"schema\":\"zar.plugin.result/v1\",\"notices\":[\"kept\"],\"output\":{\"schema\":"
                "\"zar.plugin.job-submit/v1\",\"kind\":\" noop \",\"unit_count\":0,\"params\":null}}"), 0;
  }
  if (op_is(op, op_len, "keyed")) {
    return emit("{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.job-submit/v1\","
                "\"kind\":\"noop\",\"idempotency_key\":\" same \",\"params\":{\"n\":1}}}"), 0;
  }
  if (op_is(op, op_len, "full")) {
    return emit("{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.job-submit/v1\","
                "\"kind\":\"   \",\"source_path\":\"@home/a.txt\",\"source_sha256\":\"abcdef0123\","
                "\"unit_count\":2}}"), 0;
  }
  if (op_is(op, op_len, "ack")) {
    return emit("{\"schema\":\"zar.plugin.result/v1\",  \"output\":{\"schema\":\"zar.plugin.event-result/v1\"}}"), 0;
  }
  if (op_is(op, op_len, "other")) {
    return emit("{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.other/v1\",\"x\":1}}"), 0;
  }
  if (op_is(op, op_len, "commit")) {
    return emit("{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.job-submit/v1\","
                "\"kind\":\"noop-commit\",\"source_path\":\"@home/a.txt\",\"source_sha256\":\"abcdef0123\","
                "\"unit_count\":1,\"params\":{\"commit\":{\"artifacts\":[{\"path\":\"out/a.txt\",\"unit_index\":0},"
                "{\"path\":\"out/a.meta.json\",\"unit_index\":0}]}}}}"), 0;
  }
  if (op_is(op, op_len, "trace")) {
    struct buf b = {0, 0, 0};
    adds(&b, "{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.job-submit/v1\","
             "\"kind\":\"noop\",\"source_path\":\"@home/a.txt\",\"source_sha256\":\"abcdef0123\","
             "\"unit_count\":1,\"params\":");
    add(&b, in, in_len);
    adds(&b, "}}");
    return output_set(b.p, b.len), 0;
  }
  if (op_is(op, op_len, "extract")) {
    return emit("{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.job-submit/v1\","
                "\"kind\":\"containers.extract-all\",\"unit_count\":0}}"), 0;
  }
  return problem_set(op, op_len);
}
