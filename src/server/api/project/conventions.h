// What the handlers of the project API's rooms (and the families that borrow them)
// share: reading a capped body and its first JSON value, the version and content tags,
// If-Match preconditions, the file-error answer, ranged file serving, the saved-file
// record, the repeated volume query key, and the binders of the handlers that call the
// open engine. Helpers only: each room's handlers are declared in its own header.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/save/project_saves.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "files/index/errors.h"
#include "net/http.h"
#include "server/api/bind.h"
#include "trash/store.h"

namespace zar::files {
struct Content;
}

namespace zar::server::api::project {

// Requests' JSON bodies are read no further than this.
inline constexpr size_t kJSONBodyCap = 1048576;
// The most items a synchronous link or trash request takes. Each item is one index
// write, and the request must be answered within the server's 30 s request deadline
// on a slow disk; a larger selection is refused 413 before anything is done, and the
// background operations (fs/operations) take selections of any size.
inline constexpr size_t kSyncItemLimit = 1000;

// The whole body up to cap bytes; a longer body, or any failure while reading,
// fails (answered 413 "request body too large" by the callers).
Result<std::string> readBodyCapped(net::Request& r, size_t cap);
// The text of the first JSON value of body with what follows it cut off; the whole
// body when no value ends in it, so decoding reports the syntax error.
std::string_view firstJSONValue(std::string_view body);
// At most cap bytes of the body; reading stops there (or at a read failure) so that a
// value running past the cap fails as truncated JSON while one inside it decodes.
std::string readBodyPrefix(net::Request& r, size_t cap);
// A request body that fails with ErrBodyTooLarge as soon as it proves longer than
// limit bytes, so an upload of undeclared length is bounded too; exactly limit passes.
class boundedBody : public net::BodyReader {
 public:
  boundedBody(net::Request& r, int64_t limit) : r_(r), limit_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  net::Request& r_;
  int64_t limit_;
  int64_t read_ = 0;
};
// The first JSON value of the body (read up to 1 MiB) decoded into out: keys matched
// without regard to case, unknown keys ignored unless strict, anything after the
// first value ignored. An empty body fails with the decoder's end-of-input error.
template <class T>
Status decodeJSON(net::Request& r, T& out, json::DecodeOptions opts = {});
// decodeJSON for a body that names files: bytes that are not UTF-8 are refused with
// "unusable name: not valid UTF-8" (files::ErrUnusableName, as the same name in a URL
// is), since the decoder would hand them on as U+FFFD, a name other than the one sent.
template <class T>
Status decodeNamingJSON(net::Request& r, T& out);
// The first JSON value of body decoded into out, as a stream decoder reads one value:
// a body of white space only fails with "EOF", other failures with the decoder's text.
template <class T>
Status decodeFirstValue(std::string_view body, T& out);

// "\"<mtime ns>-<size>\"": one state of a file.
std::string versionTag(base::Time modified, int64_t size);
// "\"<mtime ns>-<size>-<offset>-<length>\"": one window of a file's bytes.
std::string contentTag(const files::Content& c);
// The precondition an If-Match text asks for; false when the text is unusable.
bool precondition(std::string_view if_match, app::Precondition& out);
// A whole signed decimal (a leading "+" allowed), nothing else around it.
bool parseInt64(std::string_view s, int64_t& out);

// The file-error answer: the engine's sentinels mapped to 404, 409, 413 and 400,
// everything else through writeErr.
void writeFSErr(net::ResponseWriter& w, const Error& err);
// A plain-text error answer with the given status and text.
void writeText(net::ResponseWriter& w, int status, std::string_view text);
// The answer of every content write.
struct savedFile {
  std::string Path;
  int64_t Size = 0;
  base::Time Modified;
  std::string Version;
  trash::Item Previous;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("path", &savedFile::Path), Field("size", &savedFile::Size),
                        Field("modified", &savedFile::Modified), Field("version", &savedFile::Version),
                        Field("previous", &savedFile::Previous));
  }
};

// Moves the connection's read deadline (read, for uploads) or write deadline (downloads)
// to 10 minutes from now, whatever the server's ordinary timeouts: large files on slow
// links outlast them. A writer that cannot move it keeps its own.
void extendBinaryDeadline(net::ResponseWriter& w, bool read);

// The repeated query key's values, each trimmed, empty ones dropped.
std::vector<std::string> volumeQueryIDs(const net::Request& r, std::string_view key);
// A query integer as signed decimal 64-bit: not a number counts as 0, beyond the
// range as the nearest bound.
int64_t queryInt64(std::string_view text);

// A handler of this API: the server of the run and the open engine.
using EngineHandler = void (*)(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

// Answers 503 when the server's view has no engine (views built for the core's tests).
void noEngine(net::ResponseWriter& w);

template <EngineHandler Fn>
net::Handler OnEngine(const Targets& t) {
  return [&s = t.server](net::ResponseWriter& w, net::Request& r) {
    app::Engine* e = s.engine() ? s.engine()->App() : nullptr;
    if (!e) return noEngine(w);
    Fn(s, *e, w, r);
  };
}

// A handler that also keeps the run's state of kind T (sessions, progress).
template <class T>
using StateHandler = void (*)(T& state, Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

// Binds Fn to the run's T, made by the run's state on the first binding that asks;
// the handler holds it, so it lives as long as the run's routes.
template <class T, StateHandler<T> Fn>
net::Handler OnEngineWith(const Targets& t) {
  return [&s = t.server, state = t.state->Of<T>()](net::ResponseWriter& w, net::Request& r) {
    app::Engine* e = s.engine() ? s.engine()->App() : nullptr;
    if (!e) return noEngine(w);
    Fn(*state, s, *e, w, r);
  };
}

// --- template definitions ---
template <class T>
Status decodeJSON(net::Request& r, T& out, json::DecodeOptions opts) {
  std::string body = readBodyPrefix(r, kJSONBodyCap);
  return json::Decode(firstJSONValue(body), out, opts);
}

template <class T>
Status decodeNamingJSON(net::Request& r, T& out) {
  std::string body = readBodyPrefix(r, kJSONBodyCap);
  const std::string_view doc = firstJSONValue(body);
  if (!base::ValidUtf8(doc)) return Fail(Errorf("%w: not valid UTF-8", files::ErrUnusableName));
  return json::Decode(doc, out);
}

template <class T>
Status decodeFirstValue(std::string_view body, T& out) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("EOF");
  return json::Decode(firstJSONValue(body), out);
}

}  // namespace zar::server::api::project
