// The catalogue: the rows of the embedded data file assets/models/catalogue.json.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/unicode.h"
#include "embedded/embedded.h"
#include "models/models.h"

namespace zar::models {
namespace {

// The data file's own shape: URL paths and the host each row is fetched from, named
// apart so that the hosts can be set in one place.
struct fileRow {
  std::string Name;
  std::string Path;
  std::string SHA;
  int64_t Bytes = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("name", &fileRow::Name), Field("path", &fileRow::Path, json::OmitEmpty),
                        Field("sha256", &fileRow::SHA, json::OmitEmpty),
                        Field("bytes", &fileRow::Bytes, json::OmitEmpty));
  }
};

struct modelRow {
  std::string Name;
  std::string Kind;
  int Dim = 0;
  std::string License;
  bool BuiltIn = false;
  int64_t Bytes = 0;
  std::string Host;
  std::string SafetensorsPath;
  std::string SafetensorsSHA;
  std::string VocabPath;
  std::string VocabSHA;
  std::vector<fileRow> Files;
  std::string Note;
  static constexpr auto JsonFields() {
    using json::Field;
    using M = modelRow;
    return json::Fields(Field("name", &M::Name), Field("kind", &M::Kind, json::OmitEmpty), Field("dim", &M::Dim),
                        Field("license", &M::License, json::OmitEmpty), Field("builtIn", &M::BuiltIn, json::OmitEmpty),
                        Field("bytes", &M::Bytes, json::OmitEmpty), Field("host", &M::Host, json::OmitEmpty),
                        Field("safetensorsPath", &M::SafetensorsPath, json::OmitEmpty),
                        Field("safetensorsSha256", &M::SafetensorsSHA, json::OmitEmpty),
                        Field("vocabPath", &M::VocabPath, json::OmitEmpty),
                        Field("vocabSha256", &M::VocabSHA, json::OmitEmpty),
                        Field("files", &M::Files, json::OmitEmpty), Field("note", &M::Note, json::OmitEmpty));
  }
};

struct catalogueFile {
  std::map<std::string, std::string> Hosts;
  std::vector<modelRow> Models;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("hosts", &catalogueFile::Hosts), Field("models", &catalogueFile::Models));
  }
};

const std::vector<Entry>& embeddedCatalogue() {
  static const std::vector<Entry> rows = [] {
    std::optional<std::string_view> text = embedded::Find("assets/models/catalogue.json");
    Result<std::vector<Entry>> parsed = text ? parseCatalogue(*text) : Fail("not embedded");
    if (!parsed) {
      // The file is part of the executable and proven by the tests; a broken one is a
      // broken build.
      std::fprintf(stderr, "models: catalogue: %s\n", parsed.error().Message().c_str());
      std::abort();
    }
    return *std::move(parsed);
  }();
  return rows;
}

std::atomic<const std::vector<Entry>*> replaced{nullptr};

std::string lastSegment(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Result<std::vector<Entry>> parseCatalogue(std::string_view text) {
  catalogueFile f;
  ZAR_CHECK(json::Decode(text, f));
  std::vector<Entry> out;
  for (const modelRow& m : f.Models) {
    std::string host;
    if (!m.Host.empty()) {
      auto h = f.Hosts.find(m.Host);
      if (h == f.Hosts.end()) return Fail(Errorf("catalogue row %s names an unknown host %s", m.Name, m.Host));
      host = h->second;
      if (host.find_first_of("/?#@ ") != std::string::npos) {
        return Fail(Errorf("catalogue host %s must be a bare host name", m.Host));
      }
    }
    // A file whose digest is not known gets no URL: nothing is fetched that could not be
    // checked before it is written or parsed.
    auto url = [&](const std::string& path, const std::string& sha) {
      return host.empty() || path.empty() || sha.empty() ? std::string() : "https://" + host + path;
    };
    Entry e;
    e.Name = m.Name;
    e.Dim = m.Dim;
    e.License = m.License;
    e.BuiltInFallback = m.BuiltIn;
    e.Kind = m.Kind;
    e.Bytes = m.Bytes;
    e.Note = m.Note;
    // Both halves of a static row or neither: half a model is no install.
    if (!url(m.SafetensorsPath, m.SafetensorsSHA).empty() && !url(m.VocabPath, m.VocabSHA).empty()) {
      e.SafetensorsURL = url(m.SafetensorsPath, m.SafetensorsSHA);
      e.VocabURL = url(m.VocabPath, m.VocabSHA);
    }
    e.SafetensorsSHA = m.SafetensorsSHA;
    e.VocabSHA = m.VocabSHA;
    for (const fileRow& r : m.Files) {
      e.Files.push_back(File{r.Name, url(r.Path, r.SHA), r.SHA, r.Bytes, lastSegment(r.Path)});
    }
    out.push_back(std::move(e));
  }
  return out;
}

const std::vector<Entry>& Catalogue() {
  const std::vector<Entry>* r = replaced.load();
  return r ? *r : embeddedCatalogue();
}

CatalogueForTest::CatalogueForTest(std::vector<Entry> rows) : saved_(replaced.load()), rows_(std::move(rows)) {
  replaced.store(&rows_);
}

CatalogueForTest::~CatalogueForTest() { replaced.store(saved_); }

std::optional<Entry> Lookup(std::string_view name) {
  std::string_view n = base::TrimUnicodeSpace(name);
  if (n.empty() || n == "built-in") n = "potion-base-8M";
  for (const Entry& e : Catalogue()) {
    if (e.Name == n) return e;
  }
  return std::nullopt;
}

}  // namespace zar::models
