// Zero-shot label runs: up to three labels per raster of an index's folder from each
// source (the image-text model's phrases, each installed classifier, the vision helper
// module), stored in the index under the key of the vocabulary and models that made
// them, so that the next run relabels only what changed.
#include <algorithm>
#include <chrono>
#include <set>

#include "app/core/core.h"
#include "app/errors.h"
#include "app/events/hub.h"
#include "app/index/file_index.h"
#include "app/tags/project_tags.h"
#include "app/vectors/project_vectors.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "embed/encode.h"
#include "files/index/kinds.h"
#include "models/models.h"
#include "project/project.h"
#include "vision/classes.h"
#include "vision/clip.h"
#include "vision/engine.h"
#include "vision/helper.h"
#include "vision/raster.h"

namespace zar::app {
namespace {

// Labels kept per file and source; a file with fewer in any source is labelled again.
constexpr int kLabelsPerSource = 3;
// The side and normalisation of the classifiers' input pictures.
constexpr int kClassifierSide = 224;
constexpr std::array<float, 3> kClassifierMean = {0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> kClassifierStdev = {0.229f, 0.224f, 0.225f};
// The pass over the file records reports at most this often.
constexpr auto kCountReportEvery = std::chrono::milliseconds(120);

// The process-wide phrase vectors, by root, encoder name and phrases hash. Filled on
// demand and never emptied: a phrase set is small and its encoding is the slow part.
struct phraseVecCache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const std::vector<phraseVec>>, std::less<>> byKey;
};
phraseVecCache& phraseCache() {
  static phraseVecCache c;
  return c;
}

// The source a classifier's labels are stored under.
std::string classifierSource(const std::string& name) { return name == "mobilenet" ? "imagenet" : name; }

// The names of a classifier's outputs; empty when this build carries no list for it.
std::span<const std::string> classifierClasses(const std::string& name) {
  return name == "places365" ? places365Classes() : imagenetClasses();
}

// The installed classifiers a run uses, in OnDiskClassifiers order. One whose outputs
// cannot be named sits out: its labels could not be stored, and counting it as a source
// would relabel every file on every run.
std::vector<models::Entry> labelClassifiers(const std::string& root) {
  std::vector<models::Entry> out = models::OnDiskClassifiers(root);
  std::erase_if(out, [](const models::Entry& e) { return classifierClasses(e.Name).empty(); });
  return out;
}

int64_t wholeMs(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A run's own copy of its status, and the progress reports it makes from it.
struct labelProgress {
  ProjectVectors& room;
  app::LabelStatus st;
  base::Time run_start;
  base::Time phase_start;

  labelProgress(ProjectVectors& r, app::LabelStatus s) : room(r), st(std::move(s)) {
    run_start = st.StartedAt ? *st.StartedAt : base::Time::Now();
    phase_start = run_start;
  }
  void operator()(std::string_view phase, int64_t files, int64_t total, std::string_view current) {
    const base::Time now = base::Time::Now();
    if (phase != st.Phase) phase_start = now;
    st.Phase = std::string(phase);
    st.Files = files;
    st.Total = total;
    st.Current = std::string(current);
    st.ElapsedMs = wholeMs(now.Sub(run_start));
    st.PhaseMs = wholeMs(now.Sub(phase_start));
    room.onLabelProgress(st);
  }
};

// Appends scores to path's list, leaving a path without any out of the map.
void appendScores(std::map<std::string, std::vector<PhraseScore>>& by_path, const std::string& path,
                  std::vector<PhraseScore> scores) {
  if (scores.empty()) return;
  std::vector<PhraseScore>& list = by_path[path];
  list.insert(list.end(), std::make_move_iterator(scores.begin()), std::make_move_iterator(scores.end()));
}

}  // namespace

roomTask::~roomTask() {
  std::lock_guard lk(mu);
  if (cancel) cancel();
  if (thread.joinable()) thread.join();
}

std::vector<PhraseScore> rankPhrases(const std::vector<float>& vec, const std::vector<phraseVec>& phrases, int k) {
  std::vector<PhraseScore> out;
  if (vec.empty() || k < 1) return out;
  for (const phraseVec& p : phrases) {
    if (p.vec.size() != vec.size()) continue;
    const double score = embed::Cosine(vec, p.vec);
    out.push_back(PhraseScore{p.name, p.prompt, score, 1 - score, ""});
  }
  std::sort(out.begin(), out.end(), [](const PhraseScore& a, const PhraseScore& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Name < b.Name;
  });
  if (out.size() > size_t(k)) out.resize(size_t(k));
  return out;
}

std::vector<FileLabel> fileLabelsFromStore(const std::vector<vectors::LabelScore>& rows, std::string_view folder) {
  std::vector<FileLabel> out;
  // The map's order is the byte order of the paths.
  for (const auto& [path, list] : vectors::LabelScoresToPaths(rows)) {
    if (!inFolder(folder, path)) continue;
    FileLabel f{path, {}};
    for (const vectors::LabelScore& s : list) {
      f.Labels.push_back(PhraseScore{s.Name, s.Prompt, s.Score, s.Distance, s.Source});
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<vectors::LabelScore> storeScoresFromByPath(const std::map<std::string, std::vector<PhraseScore>>& by_path,
                                                       const std::map<std::string, labelRaster>& rasters) {
  std::vector<vectors::LabelScore> out;
  for (const auto& [path, scores] : by_path) {
    const auto raster = rasters.find(path);
    std::map<std::string, int64_t, std::less<>> ranks;
    for (const PhraseScore& s : scores) {
      vectors::LabelScore row;
      row.Path = path;
      row.Source = s.Source.empty() ? "clip" : s.Source;
      row.Rank = ranks[row.Source]++;
      row.Name = s.Name;
      row.Prompt = s.Prompt;
      row.Score = s.Score;
      row.Distance = s.Distance;
      if (raster != rasters.end()) {
        row.Mtime = raster->second.mtime;
        row.Size = raster->second.size;
      }
      out.push_back(std::move(row));
    }
  }
  return out;
}

app::LabelStatus ProjectVectors::LabelStatus() {
  std::lock_guard lk(labelMu_);
  return labelState_;
}

bool ProjectVectors::beginLabel(std::string_view id) {
  std::lock_guard lk(labelMu_);
  if (labelState_.Labeling) return false;
  labelRows_.clear();
  labelRowsID_.clear();
  labelState_ = {};
  labelState_.Labeling = true;
  labelState_.ID = std::string(id);
  labelState_.Phase = "count";
  labelState_.StartedAt = base::Time::Now();
  return true;
}

void ProjectVectors::onLabelProgress(const app::LabelStatus& s) {
  {
    std::lock_guard lk(labelMu_);
    labelState_ = s;
  }
  core_.events().publishLabels(s);
}

void ProjectVectors::endLabel(std::vector<FileLabel> rows, const Error* err, app::LabelStatus s) {
  const base::Time now = base::Time::Now();
  {
    std::lock_guard lk(labelMu_);
    s.Labeling = false;
    s.Phase = "done";
    s.FinishedAt = now;
    s.Current.clear();
    if (err) {
      s.Error = err->Message();
    } else {
      labelRows_ = std::move(rows);
      labelRowsID_ = s.ID;
    }
    labelState_ = s;
  }
  core_.events().publishLabels(s);
}

bool ProjectVectors::StartLabelVectors(const base::Context& ctx, std::string_view id, bool rebuild) {
  if (!beginLabel(id)) return false;
  core_.events().publishLabels(LabelStatus());
  std::lock_guard lk(labelTask_.mu);
  // A run that gave the slot back has ended but for its last publication.
  if (labelTask_.thread.joinable()) labelTask_.thread.join();
  base::CancelableContext run = base::WithCancel(ctx);
  labelTask_.cancel = run.cancel;
  labelTask_.thread = std::thread([this, run, id = std::string(id), rebuild] {
    Result<std::vector<FileLabel>> r = runLabelVectors(run.ctx, id, rebuild);
    if (!r && !r.error().Is(base::ErrCanceled)) core_.events().publishLabels(LabelStatus());
    // Lets the caller's context forget the run's.
    run.cancel();
  });
  return true;
}

std::vector<FileLabel> ProjectVectors::LastLabelRows(std::string_view id) {
  std::lock_guard lk(labelMu_);
  if (id.empty() || id != labelRowsID_) return {};
  return labelRows_;
}

vectors::LabelKey ProjectVectors::labelKey(std::string_view model, const std::vector<phrase>& phrases) {
  vectors::LabelKey key;
  key.PhrasesHash = phrasesHash(phrases);
  // The names sorted and joined as ClassifiersKey does, over the classifiers a run uses.
  std::vector<std::string> names;
  for (const models::Entry& e : labelClassifiers(core_.Root)) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  key.Classifiers = base::JoinStrings(names, ",");
  key.HelperOn = vision::HelperPresent();
  key.Model = std::string(model);
  return key;
}

Result<std::vector<phraseVec>> ProjectVectors::cachedPhraseVecs(const embed::TextEncoder& enc,
                                                                const std::vector<phrase>& phrases,
                                                                const phraseProgress& progress) {
  std::string key = core_.Root;
  key.push_back('\0');
  key += enc.Name();
  key.push_back('\0');
  key += phrasesHash(phrases);
  phraseVecCache& cache = phraseCache();
  std::shared_ptr<const std::vector<phraseVec>> found;
  {
    std::lock_guard lk(cache.mu);
    if (auto it = cache.byKey.find(key); it != cache.byKey.end()) found = it->second;
  }
  if (found) {
    if (progress) progress(int64_t(found->size()), "");
    return *found;
  }
  auto made = std::make_shared<std::vector<phraseVec>>();
  made->reserve(phrases.size());
  for (const phrase& p : phrases) {
    std::vector<float> v = ZAR_TRY(enc.EncodeText(p.prompt));
    made->push_back(phraseVec{p.name, p.prompt, std::move(v)});
    if (progress) progress(int64_t(made->size()), p.name);
  }
  {
    std::lock_guard lk(cache.mu);
    cache.byKey[key] = made;
  }
  return *made;
}

Result<std::vector<FileLabel>> ProjectVectors::StoredLabelRows(const base::Context& /*ctx*/, std::string_view id) {
  std::shared_ptr<vectors::Store> st = ZAR_TRY(vectors::Store::Open(core_.Root, id));
  struct closer {
    vectors::Store& s;
    ~closer() { (void)s.Close(); }
  } close{*st};
  const vectors::Meta meta = st->Meta();
  const vectors::LabelKey key = labelKey(meta.Model, resolvePhrases(core_.Root));
  if (!ZAR_TRY(st->LabelKeyMatches(key))) return std::vector<FileLabel>{};
  std::vector<vectors::LabelScore> rows = ZAR_TRY(st->ReadLabelScores());
  return fileLabelsFromStore(rows, meta.RootRel);
}

Result<std::vector<FileLabel>> ProjectVectors::runLabelVectors(const base::Context& ctx, std::string_view id,
                                                               bool rebuild) {
  labelProgress P(*this, LabelStatus());
  auto end = [&](Result<std::vector<FileLabel>> r) -> Result<std::vector<FileLabel>> {
    if (r) {
      endLabel(*r, nullptr, P.st);
    } else {
      endLabel({}, &r.error(), P.st);
    }
    return r;
  };
  auto failed = [&](const Error& e) { return end(Fail(e)); };
  // A run stops between files once its context ends or the engine begins to close.
  auto stopped = [&]() -> std::optional<Error> {
    if (Status err = ctx.Err(); !err) return err.error();
    if (core_.isClosing()) return Error(ErrClosing);
    return std::nullopt;
  };

  Result<std::shared_ptr<vectors::Store>> opened = vectors::Store::Open(core_.Root, id);
  if (!opened) return failed(opened.error());
  std::shared_ptr<vectors::Store> st = *opened;
  struct closer {
    vectors::Store& s;
    ~closer() { (void)s.Close(); }
  } close{*st};
  const vectors::Meta meta = st->Meta();
  P("count", 0, meta.Sources, "");

  Result<std::shared_ptr<embed::TextEncoder>> enc = resolveEncoder(meta.Model);
  const std::vector<phrase> phrases = resolvePhrases(core_.Root);
  std::vector<phraseVec> vecs;
  if (enc && dynamic_cast<const embed::ImageEncoder*>(enc->get()) && (*enc)->Dim() == meta.Dim) {
    const int64_t n = int64_t(phrases.size());
    P("phrases", 0, n, "");
    Result<std::vector<phraseVec>> made =
        cachedPhraseVecs(**enc, phrases, [&](int64_t done, const std::string& name) { P("phrases", done, n, name); });
    if (!made) return failed(made.error());
    vecs = *std::move(made);
  }
  const std::vector<models::Entry> classifiers = labelClassifiers(core_.Root);
  const bool helper = vision::HelperPresent();
  if (vecs.empty() && classifiers.empty() && !helper) {
    if (!enc) return failed(Errorf("%w: %s", ErrModelUnavailable, meta.Model));
    return failed(ErrLabelsNeedIndex);
  }
  const vectors::LabelKey key = labelKey(meta.Model, phrases);
  std::vector<std::string> sources;
  if (!vecs.empty()) sources.push_back("clip");
  for (const models::Entry& c : classifiers) sources.push_back(classifierSource(c.Name));
  if (helper) sources.push_back("helper");

  Result<std::vector<vectors::Source>> all = st->AllSources();
  if (!all) return failed(all.error());
  std::map<std::string, labelRaster> rasters;
  auto isMember = [&](std::string_view path) { return files::IsGoRaster(path) && inFolder(meta.RootRel, path); };
  for (const vectors::Source& s : *all) {
    if (isMember(s.Path)) rasters[s.Path] = labelRaster{s.Path, s.Mtime, s.Size};
  }
  if (!classifiers.empty() || helper) {
    // Rasters the index holds no source of (a text-only model's index) are labelled too.
    if (Result<std::pair<std::vector<files::Record>, files::Meta>> loaded = index_.loadOrScan(ctx); !loaded) {
      return failed(loaded.error());
    }
    std::vector<files::Record> records;
    {
      auto lk = core_.lock();
      if (Result<std::optional<std::vector<files::Record>>> m = memberRecordsLocked(); m && *m) records = **m;
    }
    const int64_t n = int64_t(records.size());
    P("count", 0, n, "");
    auto last = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < n; ++i) {
      const files::Record& r = records[size_t(i)];
      if (isMember(r.Path) && !rasters.contains(r.Path)) rasters[r.Path] = labelRaster{r.Path, r.Modified, r.Size};
      const auto now = std::chrono::steady_clock::now();
      if (i == 0 || i + 1 == n || now - last >= kCountReportEvery) {
        last = now;
        P("count", i + 1, n, r.Path);
      }
    }
  }
  if (rasters.empty()) return end(std::vector<FileLabel>{});

  std::set<std::string> pending;
  auto everything = [&] {
    for (const auto& [path, _] : rasters) pending.insert(path);
  };
  if (rebuild) {
    everything();
  } else {
    Result<bool> matches = st->LabelKeyMatches(key);
    if (!matches) return failed(matches.error());
    if (*matches) {
      Result<std::vector<vectors::LabelScore>> stored = st->ReadLabelScores();
      if (!stored) return failed(stored.error());
      std::set<std::string> gone;
      for (const vectors::LabelScore& s : *stored) {
        if (!rasters.contains(s.Path)) gone.insert(s.Path);
      }
      if (!gone.empty()) {
        if (Status del = st->DeleteLabelPaths({gone.begin(), gone.end()}); !del) return failed(del.error());
      }
      for (const auto& [path, r] : rasters) {
        Result<bool> fresh = st->PathSourcesFresh(path, r.mtime, r.size, kLabelsPerSource, sources);
        if (!fresh) return failed(fresh.error());
        if (!*fresh) pending.insert(path);
      }
    } else {
      everything();
    }
  }
  if (pending.empty()) return end(StoredLabelRows(ctx, id));

  std::map<std::string, std::vector<PhraseScore>> scores;
  if (!vecs.empty()) {
    std::vector<std::string> candidates;
    for (const vectors::Source& s : *all) {
      if (isMember(s.Path) && pending.contains(s.Path)) candidates.push_back(s.Path);
    }
    const int64_t n = int64_t(candidates.size());
    P("score", 0, n, "");
    for (int64_t i = 0; i < n; ++i) {
      if (std::optional<Error> why = stopped()) return failed(*why);
      const std::string& path = candidates[size_t(i)];
      if (Result<std::vector<float>> mean = st->FileMean(path)) {
        appendScores(scores, path, rankPhrases(*mean, vecs, kLabelsPerSource));
      }
      P("score", i + 1, n, path);
    }
  }

  // std::set keeps the byte order of the paths.
  std::vector<labelRaster> list;
  for (const std::string& path : pending) list.push_back(rasters.at(path));
  const int64_t n = int64_t(list.size());
  // Taken once: after the project's close has released it, the next inference fails
  // instead of bringing up a new engine for a closed project.
  std::shared_ptr<vision::Engine> eng;
  if (!classifiers.empty() || helper) eng = vision::For(core_.Root);
  for (const models::Entry& c : classifiers) {
    const std::string source = classifierSource(c.Name);
    const std::span<const std::string> names = classifierClasses(c.Name);
    const std::string dir = base::Join(project::Dir(core_.Root), "models", c.Name);
    P(source, 0, n, "");
    for (int64_t i = 0; i < n; ++i) {
      if (std::optional<Error> why = stopped()) return failed(*why);
      const labelRaster& f = list[size_t(i)];
      // A file that does not resolve or decode gets no labels of this source.
      Result<resolvedPath> at = core_.resolveIO(f.path);
      Result<embed::Image> img = at ? vision::DecodeRaster(at->abs) : Result<embed::Image>(Fail(at.error()));
      if (img) {
        vision::Tensor t = vision::imageTensor(*img, kClassifierSide, kClassifierMean, kClassifierStdev);
        Result<std::vector<float>> values = eng->Infer(ctx, dir, std::move(t));
        if (!values) return failed(values.error());
        std::vector<PhraseScore> top;
        for (const vision::ClassScore& cs : vision::TopClasses(*values, names, kLabelsPerSource)) {
          top.push_back(PhraseScore{cs.Name, source, cs.Prob, 1 - cs.Prob, source});
        }
        appendScores(scores, f.path, std::move(top));
      }
      P(source, i + 1, n, f.path);
    }
  }
  if (helper) {
    P("helper", 0, n, "");
    for (int64_t i = 0; i < n; ++i) {
      if (std::optional<Error> why = stopped()) return failed(*why);
      const labelRaster& f = list[size_t(i)];
      // A file the helper cannot label is left without helper labels.
      Result<resolvedPath> at = core_.resolveIO(f.path);
      Result<std::vector<vision::HelperLabel>> labels =
          at ? eng->HelperLabels(ctx, f.path, at->abs) : Result<std::vector<vision::HelperLabel>>(Fail(at.error()));
      if (labels) {
        std::vector<PhraseScore> got;
        for (const vision::HelperLabel& l : *labels) {
          const double distance = l.Score >= 0 && l.Score <= 1 ? 1 - l.Score : 0;
          got.push_back(PhraseScore{l.Name, "", l.Score, distance, "helper"});
        }
        appendScores(scores, f.path, std::move(got));
      }
      P("helper", i + 1, n, f.path);
    }
  }

  const std::vector<vectors::LabelScore> rows = storeScoresFromByPath(scores, rasters);
  if (rebuild || pending.size() == rasters.size()) {
    if (Status put = st->ReplaceLabels(key, meta.Sources, rows); !put) return failed(put.error());
  } else if (!scores.empty()) {
    std::map<std::string, std::vector<vectors::LabelScore>> by_path;
    for (const vectors::LabelScore& r : rows) by_path[r.Path].push_back(r);
    if (Status put = st->MergePathLabels(key, by_path, meta.Sources); !put) return failed(put.error());
  }
  return end(StoredLabelRows(ctx, id));
}

Status ProjectVectors::ApplyFileLabels(const base::Context& ctx, const std::vector<FileLabel>& rows) {
  for (const FileLabel& row : rows) {
    std::set<std::string, std::less<>> applied;
    for (const PhraseScore& l : row.Labels) {
      const std::string source = l.Source.empty() ? "clip" : l.Source;
      if (!applied.insert(source).second) continue;
      ZAR_CHECK(tags_.TagPath(ctx, row.Path, l.Name));
    }
  }
  return {};
}

Status ProjectVectors::ApplyVectorLabel(const base::Context& ctx, std::string_view path, std::string_view name) {
  if (!knownLabelName(core_.Root, name)) return Fail(Errorf("%w: %s", ErrUnknownPhrase, name));
  ZAR_CHECK(tags_.TagPath(ctx, path, name));
  return {};
}

}  // namespace zar::app
