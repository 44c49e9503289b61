#include "app/vectors/project_vectors.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <set>

#include "app/core/core.h"
#include "app/errors.h"
#include "app/events/hub.h"
#include "app/index/file_index.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "embed/builtin.h"
#include "files/index/kinds.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/query/listing.h"
#include "vectors/markers.h"
#include "vision/raster.h"

namespace zar::app {
namespace {

std::string relPart(std::string_view path) {
  std::string p = files::MustSlash(path);
  if (!p.empty() && p[0] == '@') {
    if (Result<files::ZarPath> z = files::ParseZarPath(p)) return std::move(z->Rel);
  }
  return p;
}

}  // namespace

bool inFolder(std::string_view folder, std::string_view path) {
  const std::string f = files::MustSlash(folder);
  if (f.empty()) return true;
  const std::string rel = relPart(path);
  return rel == f || (rel.size() > f.size() && base::HasPrefix(rel, f) && rel[f.size()] == '/');
}

bool indexStale(std::string_view folder, const std::vector<vectors::Source>& sources,
                const std::vector<files::Record>& records) {
  std::map<std::string, const vectors::Source*, std::less<>> byPath;
  for (const vectors::Source& s : sources) byPath[s.Path] = &s;
  std::set<std::string, std::less<>> seen;
  for (const files::Record& r : records) {
    if (!inFolder(folder, r.Path)) continue;
    seen.insert(r.Path);
    auto it = byPath.find(r.Path);
    if (it == byPath.end() || !it->second->MatchesRecord(r.Size, r.Modified, r.Hash)) return true;
  }
  for (const auto& [path, _] : byPath) {
    if (!seen.contains(path)) return true;
  }
  return false;
}

Result<std::optional<std::vector<files::Record>>> ProjectVectors::memberRecordsLocked() {
  std::vector<files::Record> out;
  if (!ZAR_TRY(forEachMemberLocked([&](const files::Record& r) { out.push_back(r); }))) {
    return std::optional<std::vector<files::Record>>();
  }
  return std::optional<std::vector<files::Record>>(std::move(out));
}

Result<bool> ProjectVectors::forEachMemberLocked(const std::function<void(const files::Record&)>& fn) {
  if (!core_.cacheLocked()) {
    // Loads the cache, or finds no index to load it from.
    (void)ZAR_TRY(index_.ensureCacheLocked());
    if (!core_.cacheLocked()) return false;
  }
  for (const files::Record& r : *core_.cacheLocked()) fn(r);
  // A sharded volume's rows live in its own index, not in the shared one.
  auto stores = ZAR_TRY(core_.volumeIndexStoresLocked({}));
  for (const volumeIndexStore& s : stores.first) {
    if (s.ID == "shared") continue;
    for (const files::Record& r : ZAR_TRY(s.St->All())) fn(r);
  }
  return true;
}

ProjectVectors::~ProjectVectors() {
  {
    std::lock_guard lock(vectorTouchMu_);
    vectorTouchClosed_ = true;
    if (vectorTouchCancel_) vectorTouchCancel_();
  }
  waitVectorTouches();
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) task_.join();
}

Result<std::vector<vectors::Meta>> ProjectVectors::VectorIndexes(const base::Context& /*ctx*/) {
  // A broken file is listed with its error, so it can be seen and deleted, and the
  // indexes that open still answer.
  std::vector<vectors::Meta> metas = ZAR_TRY(vectors::ListWithFailures(core_.Root));
  const bool pending = ZAR_TRY(vectors::TouchPending(core_.Root));
  std::optional<std::vector<files::Record>> records;
  {
    auto lk = core_.lock();
    // No file index only means nothing to compare with.
    if (Result<std::optional<std::vector<files::Record>>> members = memberRecordsLocked()) {
      records = std::move(*members);
    }
  }
  for (vectors::Meta& m : metas) {
    if (!m.Error.empty()) continue;
    if (pending) {
      m.Stale = true;
      continue;
    }
    if (!records) continue;
    Result<std::shared_ptr<vectors::Store>> st = vectors::Store::Open(core_.Root, m.ID);
    if (!st) continue;
    Result<std::vector<vectors::Source>> sources = (*st)->AllSources();
    (void)(*st)->Close();
    m.Stale = indexStale(m.RootRel, sources ? *sources : std::vector<vectors::Source>{}, *records);
  }
  return metas;
}

Status ProjectVectors::folderExists(std::string_view folder) {
  const std::string f = files::MustSlash(folder);
  if (f.empty()) return {};
  resolvedPath at = ZAR_TRY(core_.resolveEntryIO(f));
  struct stat st;
  if (::lstat(at.abs.c_str(), &st) != 0) return Fail(Errorf("%w: %s", ErrVectorFolderMissing, f));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("%w: %s", ErrVectorFolderNotDir, f));
  return {};
}

Result<vectors::Meta> ProjectVectors::CreateVectorIndex(const base::Context& /*ctx*/, std::string_view folder_in,
                                                        std::string_view name_in, std::string_view model_in) {
  const std::string folder = files::MustSlash(folder_in);
  ZAR_CHECK(folderExists(folder));
  std::shared_ptr<const config::Config> cfg = core_.configView();
  std::string model(base::TrimUnicodeSpace(model_in));
  if (model.empty()) model = cfg->Vectors.Model;
  Result<std::shared_ptr<embed::TextEncoder>> enc = models::ResolveEncoder(core_.Root, model);
  if (!enc) return Fail(Errorf("%w: %v", ErrModelUnavailable, enc.error()));
  std::string name(base::TrimUnicodeSpace(name_in));
  if (name.empty()) name = folder.empty() ? cfg->Project.Name : files::LastSegment(folder);
  if (name.empty() || name == ".") name = "root";
  const std::string encName = (*enc)->Name();
  for (const vectors::Meta& m : ZAR_TRY(vectors::List(core_.Root))) {
    if (m.RootRel == folder && m.Model == encName) return m;
  }
  vectors::Meta meta;
  meta.ID = ZAR_TRY(vectors::UniqueID(core_.Root, vectors::Slug(folder)));
  meta.Name = name;
  meta.RootRel = folder;
  meta.Model = encName;
  meta.Dim = (*enc)->Dim();
  // Indexes made by an earlier program's built-in model are settled before this one is
  // counted among the current model's.
  settleBuiltInModel();
  std::shared_ptr<vectors::Store> st = ZAR_TRY(vectors::Store::Create(core_.Root, meta));
  vectors::Meta made = st->Meta();
  (void)st->Close();
  settleBuiltInModel();
  return made;
}

Status ProjectVectors::DeleteVectorIndex(const base::Context& /*ctx*/, std::string_view id) {
  if (core_.isClosing()) return Fail(ErrClosing);
  std::lock_guard write(vectorWriteMu_);
  ZAR_CHECK(vectors::Delete(core_.Root, id));
  if (ZAR_TRY(vectors::HasIndexFiles(core_.Root))) return {};
  // The last index is gone: nothing is left for the incremental updates to do.
  std::lock_guard touch(vectorTouchMu_);
  dropVectorTouchesLocked();
  ZAR_CHECK(vectors::ClearTouchPending(core_.Root));
  vectorTouchMarker_ = false;
  return {};
}

Result<std::vector<vectors::Hit>> ProjectVectors::SearchVectors(const base::Context& /*ctx*/, std::string_view id,
                                                                std::string_view query_in, int k,
                                                                const std::vector<std::string>& excluded) {
  const std::string query(base::TrimUnicodeSpace(query_in));
  if (query.empty()) return Fail("empty query");
  // Opened without the counts: a search reads none of them, and counting the chunks
  // would cost as much as the search itself on a large index.
  std::shared_ptr<vectors::Store> st = ZAR_TRY(vectors::Store::OpenForUpdate(core_.Root, id));
  return searchStore(*st, query, k, excluded);
}

namespace {

// How much of a file's rank its best passage gives; the rest is how near the file is
// as a whole. One passage that happens to share the question's words should not put a
// long changelog before a file that is about the question throughout.
constexpr double kBestPassageWeight = 0.7;

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) s += double(a[i]) * double(b[i]);
  return s;
}

// The hits, each file's first (nearest) passage kept in front, with the distance of the
// file's rank: the unit vectors' distance whose cosine is the blend of the best passage's
// cosine and the file mean's. A file without a stored mean keeps its passage's.
Result<std::vector<vectors::Hit>> rankByFile(vectors::Store& st, const std::vector<float>& query,
                                             std::vector<vectors::Hit> hits) {
  std::map<std::string, double> mean_cos;
  for (const vectors::Hit& h : hits) {
    if (mean_cos.contains(h.Path)) continue;
    Result<std::vector<float>> mean = st.StoredFileMean(h.Path);
    if (!mean && !mean.error().Is(vectors::ErrNotFound)) return Fail(mean.error());
    mean_cos[h.Path] = mean ? dot(query, *mean) : std::nan("");
  }
  for (vectors::Hit& h : hits) {
    const double passage = 1.0 - h.Distance * h.Distance / 2.0;
    const double whole = mean_cos[h.Path];
    const double blend = std::isnan(whole) ? passage : kBestPassageWeight * passage + (1 - kBestPassageWeight) * whole;
    h.Distance = std::sqrt(std::max(0.0, 2.0 * (1.0 - blend)));
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const vectors::Hit& a, const vectors::Hit& b) { return a.Distance < b.Distance; });
  return hits;
}

}  // namespace

Result<std::vector<vectors::Hit>> ProjectVectors::searchStore(vectors::Store& st, const std::string& query, int k,
                                                              const std::vector<std::string>& excluded,
                                                              bool by_file) {
  struct closer {
    vectors::Store& s;
    ~closer() { (void)s.Close(); }
  } close{st};
  const vectors::Meta meta = st.Meta();
  Result<std::shared_ptr<embed::TextEncoder>> enc = resolveEncoder(meta.Model);
  if (!enc) return Fail(Errorf("%w: %s", ErrModelUnavailable, meta.Model));
  if ((*enc)->Dim() != meta.Dim) return Fail(vectors::ErrDimMismatch);
  std::vector<float> v = ZAR_TRY((*enc)->EncodeText(query));
  std::vector<vectors::Hit> hits = ZAR_TRY(st.Search(v, k));
  if (by_file) hits = ZAR_TRY(rankByFile(st, v, std::move(hits)));
  if (excluded.empty()) return hits;
  std::vector<vectors::Hit> kept;
  for (vectors::Hit& h : hits) {
    if (!files::PathVolumeExcluded(h.Path, excluded)) kept.push_back(std::move(h));
  }
  return kept;
}

Result<std::shared_ptr<embed::TextEncoder>> ProjectVectors::resolveEncoder(std::string_view name) {
  Result<std::shared_ptr<embed::TextEncoder>> enc = models::ResolveEncoder(core_.Root, name);
  if (enc) return enc;
  if (name == embed::kBuiltInName) {
    if (Result<embed::ModelPtr> m = embed::BuiltIn()) {
      return std::shared_ptr<embed::TextEncoder>(std::make_shared<embed::Static>(*m));
    }
  }
  return enc;
}

Result<EmbeddedRecord> ProjectVectors::embedRecord(const embed::TextEncoder& enc, std::string_view body,
                                                   const files::Record& rec) {
  EmbeddedRecord out;
  const auto* images = dynamic_cast<const embed::ImageEncoder*>(&enc);
  if (images && files::IsGoRaster(files::VolumeRelPath(rec))) {
    resolvedPath at = ZAR_TRY(core_.resolveIO(rec.Path));
    embed::Image img = ZAR_TRY(vision::DecodeRaster(at.abs));
    std::vector<float> v = ZAR_TRY(images->EncodeImage(img));
    out.Chunks.push_back(vectors::Chunk{0, "[image]"});
    out.Vectors.push_back(std::move(v));
    return out;
  }
  if (base::TrimUnicodeSpace(body).empty()) return out;
  std::vector<vectors::Chunk> chunks = vectors::ChunkText(rec.Path, body);
  std::vector<std::vector<float>> vecs;
  vecs.reserve(chunks.size());
  for (const vectors::Chunk& c : chunks) vecs.push_back(ZAR_TRY(enc.EncodeText(c.Text)));
  out.Chunks = std::move(chunks);
  out.Vectors = std::move(vecs);
  return out;
}

app::ModelStatus ProjectVectors::ModelStatus() {
  std::lock_guard lock(modelMu_);
  return modelState_;
}

void ProjectVectors::publishModel(const app::ModelStatus& s) { core_.events().publishModels(s); }

bool ProjectVectors::beginModelDownload(std::string_view name) {
  {
    std::lock_guard lock(modelMu_);
    if (modelState_.Downloading) return false;
    modelState_ = {};
    modelState_.Downloading = true;
    modelState_.Name = std::string(name);
  }
  core_.logEvent("info", "model", {"phase", "start", "name", name});
  return true;
}

Result<models::Info> ProjectVectors::finishModelDownload(std::string_view name) {
  publishModel(ModelStatus());
  models::Info info;
  Status st = models::DownloadProgress(
      core_.Root, name,
      [this](int64_t done, int64_t total) {
        app::ModelStatus copy;
        {
          std::lock_guard lock(modelMu_);
          modelState_.Bytes = done;
          modelState_.Total = total;
          copy = modelState_;
        }
        publishModel(copy);
      },
      &info);
  app::ModelStatus copy;
  {
    std::lock_guard lock(modelMu_);
    modelState_.Downloading = false;
    if (!st) modelState_.Error = st.error().Message();
    copy = modelState_;
  }
  publishModel(copy);
  if (!st) {
    core_.logEvent("error", "model", {"name", name, "err", st.error().Message()});
    return Fail(st.error());
  }
  core_.logEvent("info", "model", {"phase", "done", "name", name});
  return info;
}

bool ProjectVectors::StartAddModel(std::string_view name) {
  if (!beginModelDownload(name)) return false;
  std::lock_guard lock(taskMu_);
  // The task before, if any, has published its end already: only its thread is left.
  if (task_.joinable()) task_.join();
  task_ = std::thread([this, n = std::string(name)] { (void)finishModelDownload(n); });
  return true;
}

Status ProjectVectors::RemoveModel(std::string_view name_in) {
  std::string name(base::TrimUnicodeSpace(name_in));
  if (name.empty() || name == "built-in") name = embed::kBuiltInName;
  for (const vectors::Meta& m : ZAR_TRY(vectors::List(core_.Root))) {
    if (m.Model == name) return Fail(Errorf("%w: %s", ErrModelInUse, m.ID));
  }
  if (name == embed::kBuiltInName) return Fail(Errorf("%w: %s", ErrBuiltinModel, name));
  if (models::OnDisk(core_.Root, name)) return models::Remove(core_.Root, name);
  return Fail(Errorf("%w: %s", models::ErrUnknownModel, name));
}

}  // namespace zar::app
