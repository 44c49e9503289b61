// An event handler whose entry point picks the answer: "ack" acknowledges, "null" and
// "missing" answer an output of null or none, "service" the wrong output schema,
// "job" a job request, "hostcall" makes one host call back into the host and then
// acknowledges. Any other entry point fails with a problem.
#include "zar_guest.h"

static void answer(const char* s) { output_set(s, (int32_t)strlen(s)); }

EXPORT(zar_invoke) int32_t zar_invoke(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  (void)in; (void)in_len;
  if (op_is(op, op_len, "ack")) {
    answer("{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.event-result/v1\"}}");
  } else if (op_is(op, op_len, "null")) {
    answer("{\"schema\":\"zar.plugin.result/v1\",\"output\":null}");
  } else if (op_is(op, op_len, "missing")) {
    answer("{\"schema\":\"zar.plugin.result/v1\"}");
  } else if (op_is(op, op_len, "service")) {
    answer("{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.service-result/v1\"}}");
  } else if (op_is(op, op_len, "job")) {
    answer("{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.job-submit/v1\","
           "\"kind\":\"demo.kind\",\"source_path\":\"@main/a.txt\",\"source_sha256\":\"abcdef0123\",\"unit_count\":1}}");
  } else if (op_is(op, op_len, "hostcall")) {
    const char* req = "{\"schema\":\"zar.plugin.host.request/v1\",\"callId\":\"CALL-1\","
                      "\"capability\":\"plugin.state\",\"operation\":\"get\",\"input\":{}}";
    int64_t h = host_call(req, (int32_t)strlen(req));
    host_response_drop(h);
    answer("{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.event-result/v1\"}}");
  } else {
    return problem_set(op, op_len);
  }
  return 0;
}
