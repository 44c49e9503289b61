// What every handler of the project API shares: reading a capped body and its first
// JSON value, the version and content tags, If-Match preconditions, the file-error
// answer, the saved-file record, the repeated volume query key, and the binder of the
// handlers that call the open engine. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/save/project_saves.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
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
// The first JSON value of the body (read up to 1 MiB) decoded into out: keys matched
// without regard to case, unknown keys ignored unless strict, anything after the
// first value ignored. An empty body fails with the decoder's end-of-input error.
template <class T>
Status decodeJSON(net::Request& r, T& out, json::DecodeOptions opts = {});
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
// Ranged and conditional serving of an open file, as HTTP file servers do: If-Match
// and If-Unmodified-Since (412), If-None-Match and If-Modified-Since (304), If-Range,
// single and multiple ranges, HEAD without a body and Last-Modified from the file. The
// caller sets the content type; an empty etag matches no entity tag but "*".
void serveOpenFile(net::ResponseWriter& w, const net::Request& r, int fd, int64_t size, base::Time modified,
                   std::string_view etag);
// serveOpenFile of the regular file at abs, with no entity tag and the type by its name
// (else by its first bytes); false, with nothing written, when it cannot be opened or
// is not a regular file.
bool serveFileAt(net::ResponseWriter& w, const net::Request& r, const std::string& abs);
// The answer of a failed binary transfer: the transaction's own refusals with fixed
// texts (413, 429, 428, 409, 400, 507, 503, 403, 408), everything else as writeFSErr.
void writeBinaryError(net::ResponseWriter& w, const Error& err);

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

// The repeated query key's values, each trimmed, empty ones dropped.
std::vector<std::string> volumeQueryIDs(const net::Request& r, std::string_view key);
// A query integer as signed decimal 64-bit: not a number counts as 0, beyond the
// range as the nearest bound.
int64_t queryInt64(std::string_view text);

// The page size of a "limit" query value: empty, not a decimal integer, below 1 or
// above 100 read as 100.
int browseLimit(std::string_view text);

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

// --- the handlers, by room ---
// content.cpp
void handleContent(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleSaveContent(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFile(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// browse.cpp
void handleBrowse(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleBrowseNames(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleSearch(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleSearchCount(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFiles(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// volumes.cpp
void handleVolumes(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCreateVolume(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handlePatchVolume(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleVolumeCheck(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleVolumeExpand(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleVolumeScan(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleDeleteVolume(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleRenameVolume(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// tags.cpp
void handleTags(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTagsIndex(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCreateTag(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handlePatchTag(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleDeleteTag(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTagFiles(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTagPath(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleUntagPath(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTagsFor(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTagsForPaths(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// menus_host.cpp
void handleMenus(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handlePatchMenus(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleAddBookmark(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleDeleteBookmark(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleHost(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleHostBrowse(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleHostOpen(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleHostReveal(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// types.cpp
void handleTypes(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleType(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handlePatchType(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTypeDocs(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTypeTemplates(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTypeRefs(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleRewriteTypeField(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleApplyTypeField(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTypeDoc(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCanvas(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCanvases(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCanvasRefs(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleAnalysis(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// links.cpp
void handleFSLink(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFSLinkRetarget(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleLinkResolve(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleLinkRefs(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleLinkCheck(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleInboundRefs(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleBrokenRefs(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleRefVersion(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleRepairRef(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleRepairRefs(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// agent.cpp
void handleAgentWorkPackage(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleAgentWorkPackageSave(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleAgentWorkPackagePreview(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleAgentWorkPackageApply(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleLlms(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleLlmsFull(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleMetaIndex(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleMetaFor(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// fileops.cpp
void handleFSRename(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFSMove(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFSCopy(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFSMkdir(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFSCreate(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFSTrash(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFSTrashList(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTrashContent(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFSRestore(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFSPurge(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFileOperationStart(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFileOperationList(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFileOperationStatus(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFileOperationCancel(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// binary.cpp
void handleReadBinary(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCreateBinary(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleReplaceBinary(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleBinaryProgress(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// convert.cpp
// The conversion error answer: route and format errors 400, nothing to convert 422, a
// runner out of time 504 or unable to run the job 503, everything else as writeFSErr.
void writeConvertErr(net::ResponseWriter& w, const Error& err);
void handleConvert(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleConvertTargets(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void writeVectorErr(net::ResponseWriter& w, const Error& err);
void handleRelated(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// raster.cpp
void handleLoadRaster(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleSaveRaster(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleWriteRaster(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleSaveAudio(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleWriteAudio(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// images.cpp
void handleThumb(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handlePutThumb(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleRender(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCovers(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleAddCover(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleRemoveCover(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleEXIF(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// info.cpp
void handlePatchProject(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleIcon(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleAbout(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTheme(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleRecent(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleActivity(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleStats(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleScan(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleScanStatus(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCacheFlush(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleShellStatus(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

// --- template definitions ---
template <class T>
Status decodeJSON(net::Request& r, T& out, json::DecodeOptions opts) {
  std::string body = readBodyPrefix(r, kJSONBodyCap);
  return json::Decode(firstJSONValue(body), out, opts);
}

template <class T>
Status decodeFirstValue(std::string_view body, T& out) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("EOF");
  return json::Decode(firstJSONValue(body), out);
}

}  // namespace zar::server::api::project
