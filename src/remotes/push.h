// Push: uploads the files one binding covers to its remote, leaves out files known to
// be unchanged and records every uploaded or confirmed file in the sync store. Adapters
// with a manifest take the manifest road, which decides from the remote's file list and
// checks it again afterwards; all others the stored-hash road, which decides from the
// store alone. Push never deletes. A run works on the caller's thread, one file at a
// time; the engine allows one run at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "remotes/blob.h"
#include "remotes/records.h"
#include "remotes/transfer.h"

namespace zar::remotes {

class Store;

struct PushResult {
  int64_t Uploaded = 0;
  int64_t Skipped = 0;
  std::vector<Object> Objects;  // the stored record of each handled file, in order
  // The project folders (".zevarizov") found below the binding and never uploaded.
  std::vector<std::string> PassedOver;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("uploaded", &PushResult::Uploaded), Field("skipped", &PushResult::Skipped),
                        Field("objects", &PushResult::Objects),
                        Field("passedOver", &PushResult::PassedOver, json::OmitEmpty));
  }
};

// What a push gives: the result of the files handled so far and the error that stopped
// the run, if any. The records of handled files stay in the store either way.
struct PushOutcome {
  PushResult result;
  Status status;
};

// Pushes binding to remote through blob; root is the folder the binding's relative
// path lies in (the project folder). progress may be empty.
PushOutcome PushReport(const base::Context& ctx, Store& store, const std::string& root, Blob& blob,
                       const ProgressFunc& progress, const Binding& binding, const Remote& remote);

// One bound file as collected.
struct localFile {
  std::string Path;  // slash path relative to the root, as Object keeps it
  std::string Abs;
  int64_t Size = 0;
};

// A collected file with the SHA-256 digits of its bytes (manifest road).
struct hashedLocal {
  localFile file;
  std::string sha;
};

// The manifest road's plan: files the remote already holds, and the rest.
struct manifestPushPlan {
  std::vector<hashedLocal> skips;
  std::vector<hashedLocal> uploads;
};

// What the manifest road uploaded, for the check afterwards.
struct uploadedFile {
  std::string path;
  std::string key;
  int64_t size = 0;
  std::string sha;
};

// The regular files the binding covers, depth first in byte order of names. Links,
// devices, pipes and unfinished transfers are left out; a file binding on anything but
// a regular file is files::ErrNotRegular; another kind ErrInvalidBinding. A nested
// project's ".zevarizov" folder (its keys and credentials) is passed over whole and,
// when passed is given, named there.
Result<std::vector<localFile>> collectBoundFiles(const std::string& root, const Binding& binding,
                                                 std::vector<std::string>* passed = nullptr);
// True when a tracked file still has the recorded size and content hash.
bool unchanged(const localFile& f, const Object& record);
// True when a listed remote object (its size, ETag in normal form and modification
// time) is still what record describes: the same ETag where the listing gives one, else
// the same size and, where both are known, the same time.
bool remoteUnchanged(const Object& record, int64_t size, std::string_view etag, int64_t modified);
// The expectation an upload states: none known means "*", else the recorded ETag.
PutCond putCond(const Object* record);
// Splits the hashed files by whether the manifest holds their key with their size and hash.
manifestPushPlan planManifestPush(const Binding& binding, const std::vector<hashedLocal>& files,
                                  const std::map<std::string, ManifestFile>& manifest);
// True when the remote after the run holds every upload and every skipped file as planned.
bool manifestPushOK(const Binding& binding, const std::vector<uploadedFile>& uploaded,
                    const std::vector<hashedLocal>& skipped, const std::map<std::string, ManifestFile>& before,
                    const std::map<std::string, ManifestFile>& after);

PushOutcome pushStoredHash(const base::Context& ctx, Store& store, const std::string& root, Blob& blob,
                           const ProgressFunc& progress, const Binding& binding, const Remote& remote);
PushOutcome pushWithManifest(const base::Context& ctx, Store& store, const std::string& root, Blob& blob,
                             ManifestBlob& manifest, const ProgressFunc& progress, const Binding& binding,
                             const Remote& remote);

}  // namespace zar::remotes
