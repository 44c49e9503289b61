// The embedding and classification models a project can use: the fixed catalogue,
// the installed model folders under .zevarizov/models (one per model, named like it),
// resolving a name into a ready encoder, listing, removal and checked downloads.
// Keeps no state besides the catalogue; every function is safe from any thread (the
// engine serialises downloads and removals of one project).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "embed/encoder.h"
#include "embed/model.h"

namespace zar::models {

inline const Sentinel ErrUnknownModel{"unknown model"};
inline const Sentinel ErrChecksumMismatch{"model checksum mismatch"};

// One file a non-static model fetches as it is.
struct File {
  std::string Name;  // the local file name in the model folder
  std::string URL;
  std::string SHA;  // SHA-256, 64 hexadecimal digits
  int64_t Bytes = 0;
  std::string Published;  // the publisher's file name, by which a local copy without a digest is taken

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("name", &File::Name), Field("url", &File::URL, json::OmitEmpty),
                        Field("sha256", &File::SHA, json::OmitEmpty), Field("bytes", &File::Bytes, json::OmitEmpty));
  }
};

// One catalogue row.
struct Entry {
  std::string Name;
  int Dim = 0;  // vector width, or number of classes for a classifier
  std::string SafetensorsURL;
  std::string SafetensorsSHA;
  std::string VocabURL;
  std::string VocabSHA;
  std::string License;
  bool BuiltInFallback = false;  // the built-in model can stand in for this row
  std::string Kind;              // "static-text" (also when empty), "image-text" or "classifier"
  std::vector<File> Files;
  int64_t Bytes = 0;  // approximate download size, for display
  std::string Note;   // why the row cannot be downloaded, when it cannot

  static constexpr auto JsonFields() {
    using json::Field;
    using E = Entry;
    return json::Fields(Field("name", &E::Name), Field("dim", &E::Dim),
                        Field("safetensorsUrl", &E::SafetensorsURL, json::OmitEmpty),
                        Field("safetensorsSha256", &E::SafetensorsSHA, json::OmitEmpty),
                        Field("vocabUrl", &E::VocabURL, json::OmitEmpty),
                        Field("vocabSha256", &E::VocabSHA, json::OmitEmpty),
                        Field("license", &E::License, json::OmitEmpty),
                        Field("builtIn", &E::BuiltInFallback, json::OmitEmpty),
                        Field("kind", &E::Kind, json::OmitEmpty), Field("files", &E::Files, json::OmitEmpty),
                        Field("bytes", &E::Bytes, json::OmitEmpty), Field("note", &E::Note, json::OmitEmpty));
  }
};

// One row of List, and what a download installed.
struct Info {
  std::string Name;
  int Dim = 0;
  std::string Kind;
  std::string Source;  // "built-in", "catalogue" or "disk"
  std::string License;
  bool Present = false;   // usable without a download
  bool Download = false;  // the catalogue can fetch it
  int64_t Bytes = 0;
  std::string Note;  // what a person should know of the row: where the built-in model comes from, why a row has no download

  bool operator==(const Info&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("name", &Info::Name), Field("dim", &Info::Dim),
                        Field("kind", &Info::Kind, json::OmitEmpty), Field("source", &Info::Source),
                        Field("license", &Info::License, json::OmitEmpty), Field("present", &Info::Present),
                        Field("download", &Info::Download), Field("bytes", &Info::Bytes, json::OmitEmpty),
                        Field("note", &Info::Note, json::OmitEmpty));
  }
};

// (bytes done, bytes total); total is -1 when the server announces no length.
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

// The licence label of the model this build carries (the catalogue's "potion-base-8M"
// row names the published model's).
inline constexpr const char* kBuiltInLicense = "WordNet3.0";
// What the model list says of the built-in row.
inline constexpr const char* kBuiltInNote =
    "generated when the program is built from the WordNet English lexical database, not the published "
    "potion-base-8M; installing the catalogue's potion-base-8M replaces it";

// The catalogue rows, in their fixed order.
const std::vector<Entry>& Catalogue();
// Replaces the catalogue while it lives (tests point rows at a loopback server); the
// earlier catalogue comes back when it goes. Not for concurrent use with lookups.
class CatalogueForTest {
 public:
  explicit CatalogueForTest(std::vector<Entry> rows);
  ~CatalogueForTest();
  CatalogueForTest(const CatalogueForTest&) = delete;
  CatalogueForTest& operator=(const CatalogueForTest&) = delete;

 private:
  const std::vector<Entry>* saved_;
  std::vector<Entry> rows_;
};
// The rows of a catalogue data file: each with a host gets https URLs at that host,
// the rest none.
Result<std::vector<Entry>> parseCatalogue(std::string_view text);

// The row of a name, trimmed; "" and "built-in" mean "potion-base-8M". Case-sensitive.
std::optional<Entry> Lookup(std::string_view name);

// The model.zyrvec path in the model's folder; "" for a refused name.
std::string Path(const std::string& root, std::string_view name);
// The folder holds model.zyrvec or model.onnx.
bool OnDisk(const std::string& root, std::string_view name);
// Installed classifier rows: "places365", "mobilenet", then the other classifier rows.
std::vector<Entry> OnDiskClassifiers(const std::string& root);
// The names of OnDiskClassifiers sorted and joined by ","; "" without any.
std::string ClassifiersKey(const std::string& root);

// A static model by name: an installed model.zyrvec, else the built-in model for
// "built-in" and "potion-base-8M".
Result<embed::ModelPtr> Resolve(const std::string& root, std::string_view name);
// Any embedding model by name: a CLIP encoder for image-text rows and folders holding
// model.onnx, else a Static over Resolve. Classifiers are refused.
Result<std::shared_ptr<embed::TextEncoder>> ResolveEncoder(const std::string& root, std::string_view name);

// The built-in row, the catalogue rows and the hand-made folders.
std::vector<Info> List(const std::string& root);

// Installs a catalogue model: every file fetched whole, checked against its digest,
// written beside its final name and renamed into place, model.json last. info (when
// given) receives what was installed, or is cleared on failure.
Status DownloadProgress(const std::string& root, std::string_view name, const ProgressFunc& progress, Info* info);

// Deletes an installed model's folder; the built-in model stays.
Status Remove(const std::string& root, std::string_view name);

}  // namespace zar::models
