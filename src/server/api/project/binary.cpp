// The binary transfer routes: whole files of any kind read through the engine's
// private snapshots, created and replaced as streamed binary transactions under a
// version check, and the progress of tagged uploads.
#include "server/api/project/binary.h"

#include <optional>
#include <utility>

#include "app/binary/binary_transactions.h"
#include "app/engine.h"
#include "app/errors.h"
#include "base/context.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "net/http.h"
#include "server/api/project/conventions.h"
#include "server/api/project/binary_progress.h"
#include "server/respond.h"

namespace zar::server::api::project {

namespace {

// The size the engine should expect (-1 unknown), or the status of a refusal.
std::pair<int64_t, int> binaryDeclaredSize(const net::Request& r, int64_t limit) {
  const int64_t length = r.ContentLength;
  if (length > limit) return {-1, 413};
  std::string text = r.Headers.Get("X-Zar-Binary-Size");
  if (text.empty()) return {length, 0};
  int64_t v = 0;
  if (!parseInt64(text, v) || v < 0) return {-1, 400};
  if (v > limit) return {-1, 413};
  if (length == -1 || length == v) return {v, 0};
  return {-1, 400};
}

// The request body, at most limit bytes of it; a body that goes on fails with the
// server's body-size error.
class cappedBody : public app::BinarySource {
 public:
  cappedBody(net::Request& r, int64_t limit) : r_(r), left_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) {
      char probe;
      auto more = r_.Read(&probe, 1);
      if (!more) return Fail(more.error());
      if (*more > 0) return Fail(net::ErrBodyTooLarge);
      return size_t{0};
    }
    auto got = r_.Read(buf, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_)));
    if (got) left_ -= static_cast<int64_t>(*got);
    return got;
  }

 private:
  net::Request& r_;
  int64_t left_;
};

bool interrupted(const Error& err) { return err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded); }

bool pathRefused(const Error& err) {
  return err.Is(files::ErrPathEscapes) || err.Is(files::ErrProjectRoot) || err.Is(files::ErrReservedPath) ||
         err.Is(files::ErrUnusableName);
}

bool leased(const Error& err) { return err.Is(app::ErrEditingLeased) || err.Is(app::ErrEditingLockMismatch); }

// The message a failed transfer leaves in its progress entry.
std::string binaryPublicError(const Error& err) {
  if (err.Is(app::ErrBinaryDiskSpace)) return "Not enough disk space for this file and its previous version.";
  if (err.Is(app::ErrBinaryTooLarge)) return "The file exceeds the configured binary transaction limit.";
  if (err.Is(app::ErrBinaryBusy)) return "Too many binary file transfers are active. Try again later.";
  if (err.Is(app::ErrFileChanged)) return "The file changed before the save completed. Open it again.";
  if (leased(err)) return "Another editor has this file open for changes.";
  if (err.Is(app::ErrVolumeOffline)) return "The file volume is offline.";
  if (err.Is(app::ErrVolumeReadOnly)) return "The file volume is read-only.";
  if (pathRefused(err)) return "The file path is not available for a binary save.";
  if (interrupted(err)) return "The binary file transfer was interrupted.";
  if (err.Is(app::ErrBinaryIndexFailed)) return "The file was saved, but its index update failed. Reopen the project.";
  return "The binary file could not be saved.";
}

// The steps create and replace share once the path and precondition are settled:
// declared size, progress entry, the capped body and the expected size in the
// context. The engine call gets the context, the body and the progress callback.
template <class Call>
void receiveBinary(binaryProgressStore& progress, Server& s, net::ResponseWriter& w, net::Request& r, int success,
                   Call&& call) {
  const int64_t limit = s.binaryLimit();
  auto [declared, refused] = binaryDeclaredSize(r, limit);
  if (refused != 0) return writeText(w, refused, "invalid or oversized binary file size");
  auto [tracker, busy] = progress.begin(r, declared);
  if (busy != 0) return writeText(w, busy, "binary progress operation is invalid or unavailable");
  cappedBody body(r, limit);
  base::Context ctx = app::WithBinaryExpectedSize(r.Context(), declared);
  auto [res, st] = call(ctx, &body, limit, tracker.update);
  if (!st) {
    // A client that went away usually shows first as a failed body read; what ended
    // the transfer is the request's end.
    Error err = r.Context().Done() ? r.Context().Err().error() : st.error();
    tracker.finish(binaryPublicError(err));
    return writeBinaryError(w, err);
  }
  tracker.finish("");
  w.Headers().Set("X-Zar-Version", res.Version);
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(success);
  writeJSON(w, res);
}

}  // namespace

void writeBinaryError(net::ResponseWriter& w, const Error& err) {
  if (err.Is(net::ErrBodyTooLarge) || err.Is(app::ErrBinaryTooLarge) || err.Is(app::ErrBinaryLimitInvalid))
    return writeText(w, 413, "file exceeds the configured binary transaction limit");
  if (err.Is(app::ErrBinaryBusy)) return writeText(w, 429, "too many binary file transfers are active");
  if (err.Is(app::ErrBinaryVersionRequired)) return writeText(w, 428, "binary replacement requires a version");
  if (err.Is(app::ErrBinaryIndexFailed)) return writeText(w, 409, "binary file was saved but its index update failed");
  if (err.Is(app::ErrLinkSave)) return writeText(w, 400, "managed link files cannot be replaced with binary data");
  if (err.Is(app::ErrBinaryDiskSpace)) return writeText(w, 507, "not enough disk space for the binary file");
  if (err.Is(app::ErrVolumeOffline)) return writeText(w, 503, "the file volume is offline");
  if (err.Is(app::ErrVolumeReadOnly)) return writeText(w, 403, "the file volume is read-only");
  if (leased(err)) return writeText(w, 409, "another editor holds this file");
  if (interrupted(err)) return writeText(w, 408, "binary file transfer was interrupted");
  if (err.Is(net::ErrBodyIncomplete) || err.Is(net::ErrBodyInvalid)) return writeText(w, 400, err.Message());
  writeFSErr(w, err);
}

void handleReadBinary(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  extendBinaryDeadline(w, false);
  auto snap = e.Binary().OpenBinary(r.Context(), r.PathValue("path"), s.binaryLimit());
  if (!snap) return writeBinaryError(w, snap.error());
  // The snapshot's reader closes on every way out, which frees the transfer slot.
  net::Header& h = w.Headers();
  h.Set("Content-Type", snap->MIME);
  h.Set("Content-Length", std::to_string(snap->Size));
  h.Set("X-Zar-Version", snap->Version);
  h.Set("ETag", "\"" + snap->Version + "\"");
  h.Set("Cache-Control", "private, no-store");
  w.WriteHeader(200);
  if (r.Method == "HEAD") return;
  std::string buf(app::kBinaryChunk, '\0');
  for (;;) {
    auto n = snap->Reader->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;  // a failure mid-way leaves the client a short body
    if (!w.Write(std::string_view(buf.data(), *n))) break;
  }
  (void)snap->Reader->Close();
}

void handleCreateBinary(binaryProgressStore& progress, Server& s, app::Engine& e, net::ResponseWriter& w,
                        net::Request& r) {
  extendBinaryDeadline(w, true);
  const std::string path = r.PathValue("path");
  receiveBinary(progress, s, w, r, 201, [&](const base::Context& ctx, app::BinarySource* body, int64_t limit,
                                  const app::BinaryProgressFunc& progress) {
    return e.Binary().CreateBinary(ctx, files::ParentDir(path), base::Base(path), body, limit, progress);
  });
}

void handleReplaceBinary(binaryProgressStore& progress, Server& s, app::Engine& e, net::ResponseWriter& w,
                         net::Request& r) {
  extendBinaryDeadline(w, true);
  std::string if_match = r.Headers.Get("If-Match");
  std::string_view tag = base::TrimSpace(if_match);
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"')
    return writeText(w, 428, "binary replacement requires the version from a binary read");
  std::string_view version = tag.substr(1, tag.size() - 2);
  if (version.size() <= 6 || !base::HasPrefix(version, "sha256:"))
    return writeText(w, 400, "binary replacement requires a strong binary version");
  const std::string path = r.PathValue("path");
  receiveBinary(progress, s, w, r, 200, [&](const base::Context& ctx, app::BinarySource* body, int64_t limit,
                                  const app::BinaryProgressFunc& progress) {
    return e.Binary().replaceBinary(ctx, path, version, body, limit, progress, std::nullopt);
  });
}

void handleBinaryProgress(binaryProgressStore& progress, Server&, app::Engine&, net::ResponseWriter& w,
                          net::Request& r) {
  std::string id = r.PathValue("id");
  std::optional<binaryProgressStatus> st;
  if (isOperationID(id)) st = progress.lookup(id, binaryProgressOwner(r));
  if (!st) return net::NotFound(w, r);
  w.Headers().Set("Cache-Control", "no-store");
  writeJSON(w, *st);
}

const RowTable& BinaryRoutes() {
  static const RowTable table{{
    {"GET", "/api/v1/binary/{path...}", "handleReadBinary", {Protect("read")}},
    {"GET", "/api/v1/binary-progress/{id}", "handleBinaryProgress", {Protect("write")}},
    {"POST", "/api/v1/binary/{path...}", "handleCreateBinary", {Protect("write"), Mutate()}, BodyLimit::kBinary},
    {"PUT", "/api/v1/binary/{path...}", "handleReplaceBinary", {Protect("write"), Mutate()}, BodyLimit::kBinary},
  }, {
    {"handleReadBinary", OnEngine<&handleReadBinary>},
    {"handleCreateBinary", OnEngineWith<binaryProgressStore, &handleCreateBinary>},
    {"handleReplaceBinary", OnEngineWith<binaryProgressStore, &handleReplaceBinary>},
    {"handleBinaryProgress", OnEngineWith<binaryProgressStore, &handleBinaryProgress>},
  }};
  return table;
}

}  // namespace zar::server::api::project
