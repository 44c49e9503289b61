#include "net/sse.h"

namespace zar::net {

Status BeginEventStream(ResponseWriter& w) {
  if (!w.CanFlush()) return Fail(ErrNotSupported);
  ZAR_CHECK(w.SetWriteDeadline(std::nullopt));
  Header& h = w.Headers();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  return {};
}

Status WriteEvent(ResponseWriter& w, std::string_view event, std::string_view data) {
  if (event.find_first_of("\r\n") != std::string_view::npos) return Fail(Error("sse: event name holds a line break"));
  std::string out;
  out.reserve(event.size() + data.size() + 32);
  if (!event.empty()) out.append("event: ").append(event).append("\n");
  // Each line of the data is its own field; the client joins them with "\n".
  size_t start = 0;
  for (;;) {
    size_t nl = data.find('\n', start);
    std::string_view line = data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.append("data: ").append(line).append("\n");
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out.append("\n");
  ZAR_CHECK(w.Write(out));
  return w.Flush();
}

Status WriteComment(ResponseWriter& w, std::string_view text) {
  std::string out = ": ";
  for (char c : text) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  out.append("\n\n");
  ZAR_CHECK(w.Write(out));
  return w.Flush();
}

}  // namespace zar::net
