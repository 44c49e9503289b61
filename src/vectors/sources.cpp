// Sources, their chunks and chunk vectors, nearest-chunk search and per-file means
// computed from the chunk vectors.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "embed/encode.h"
#include "vectors/store.h"

namespace zar::vectors {
namespace {

namespace sq = base::sqlite;

// The most chunk texts written before their vectors (see WriteSources): about a
// megabyte of text.
constexpr size_t kTextRunChunks = 1024;

constexpr std::string_view kSearch =
    "SELECT chunks.text, chunks.ordinal, sources.path, chunk_vectors.distance, chunks.id\n"
    "FROM chunk_vectors\n"
    "JOIN chunks ON chunks.id = chunk_vectors.rowid\n"
    "JOIN sources ON sources.id = chunks.source_id\n"
    "WHERE chunk_vectors.embedding MATCH ?\n"
    "AND chunk_vectors.k = ?\n"
    "ORDER BY distance";

constexpr std::string_view kVectorOf = "SELECT embedding FROM chunk_vectors WHERE rowid = ?";

constexpr std::string_view kVectorsFor =
    "SELECT chunk_vectors.embedding\n"
    "FROM chunks\n"
    "JOIN sources ON sources.id = chunks.source_id\n"
    "JOIN chunk_vectors ON chunk_vectors.rowid = chunks.id\n"
    "WHERE sources.path = ?\n"
    "ORDER BY chunks.ordinal";

constexpr std::string_view kAllVectors =
    "SELECT sources.path, chunk_vectors.embedding\n"
    "FROM chunks\n"
    "JOIN sources ON sources.id = chunks.source_id\n"
    "JOIN chunk_vectors ON chunk_vectors.rowid = chunks.id\n"
    "ORDER BY sources.path, chunks.ordinal";

constexpr std::string_view kSelectSource = "SELECT id, path, size, mtime, chunks, hash FROM sources";

vectors::Source scanSource(const sq::Stmt& st) {
  vectors::Source s;
  s.ID = st.Int64(0);
  s.Path = st.Text(1);
  s.Size = st.Int64(2);
  if (auto t = st.Time(3)) s.Mtime = *t;
  s.Chunks = st.Int64(4);
  s.Hash = st.Text(5);
  return s;
}

// A text of unknown words only encodes to all zeros, which lies at distance 1 from
// every unit vector: nearer than any real match below cosine 0.5. Such a vector says
// nothing of its text, so it is never stored, and one an older index holds is never
// answered.
bool zeroBytes(std::span<const std::byte> bytes) {
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t bits;
    std::memcpy(&bits, bytes.data() + i, 4);
    if ((bits & 0x7fffffffu) != 0) return false;  // either zero counts
  }
  return true;
}
bool zeroVector(const std::vector<float>& v) { return zeroBytes(std::as_bytes(std::span<const float>(v))); }

std::vector<float> fileMean(const std::vector<std::vector<float>>& vectors) {
  auto m = embed::Mean(vectors);
  std::vector<float> v = m ? std::move(*m) : std::vector<float>{};
  Normalize(v);
  return v;
}

}  // namespace

void Normalize(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  if (sum == 0) return;
  auto f = static_cast<float>(1.0 / std::sqrt(sum));
  for (auto& x : v) x *= f;
}

bool Source::MatchesRecord(int64_t size, const base::Time& mtime, std::string_view hash) const {
  return Size == size && Mtime == mtime && Hash == hash;
}

Result<Store::SourceLookup> Store::Source(std::string_view path) {
  ZAR_CHECK(checkOpen());
  auto st = ZAR_TRY(db_.Prepare(std::string(kSelectSource) + " WHERE path = ?"));
  ZAR_CHECK(st.Bind(1, path));
  auto row = ZAR_TRY(st.Step());
  if (!row) return SourceLookup{};
  SourceLookup out{scanSource(st), true};
  st.Reset();
  return out;
}

Result<std::vector<vectors::Source>> Store::AllSources() {
  ZAR_CHECK(checkOpen());
  auto st = ZAR_TRY(db_.Prepare(kSelectSource));
  std::vector<vectors::Source> out;
  while (ZAR_TRY(st.Step())) out.push_back(scanSource(st));
  return out;
}

Result<bool> Store::HasSourcesUnder(std::string_view folder) {
  ZAR_CHECK(checkOpen());
  if (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  std::string lo = std::string(folder) + "/";
  std::string hi = lo + "\xff";
  auto st = ZAR_TRY(db_.Prepare("SELECT 1 FROM sources WHERE path >= ? AND path < ? LIMIT 1"));
  ZAR_CHECK(st.BindAll(lo, hi));
  bool found = ZAR_TRY(st.Step());
  st.Reset();
  return found;
}

Status Store::RemoveSource(std::string_view path) {
  auto src = ZAR_TRY(Source(path));
  if (!src.found) return {};
  return deleteSource(src.source.ID);
}

Status Store::deleteSource(int64_t id) {
  ZAR_CHECK(checkOpen());
  // One transaction, so a source is never left with part of its chunks or vectors.
  auto tx = ZAR_TRY(sq::Tx::Begin(db_));
  ZAR_CHECK(deleteSourceSteps(id));
  return tx.Commit();
}

Status Store::deleteSourceSteps(int64_t id) {
  std::vector<int64_t> ids;
  {
    auto st = ZAR_TRY(db_.Prepare("SELECT id FROM chunks WHERE source_id = ?"));
    ZAR_CHECK(st.Bind(1, id));
    while (ZAR_TRY(st.Step())) ids.push_back(st.Int64(0));
  }
  {
    auto del = ZAR_TRY(db_.Prepare("DELETE FROM chunk_vectors WHERE rowid = ?"));
    for (int64_t cid : ids) {
      ZAR_CHECK(del.Bind(1, cid));
      ZAR_CHECK(del.Exec());
    }
  }
  ZAR_CHECK(db_.Run("DELETE FROM chunks WHERE source_id = ?", id));
  std::string path;
  if (auto st = db_.Prepare("SELECT path FROM sources WHERE id = ?")) {
    if (st->Bind(1, id)) {
      if (auto row = st->Step(); row && *row) path = st->Text(0);
      st->Reset();
    }
  }
  if (!path.empty()) ZAR_CHECK(deleteFileMean(path));
  return db_.Run("DELETE FROM sources WHERE id = ?", id);
}

Status Store::ReplaceSourceWithHash(std::string_view path, int64_t size, const base::Time& mtime,
                                    std::string_view hash, const std::vector<Chunk>& chunks,
                                    const std::vector<std::vector<float>>& vectors) {
  return ReplaceSources({SourceWrite{std::string(path), size, mtime, std::string(hash), chunks, vectors}});
}

Result<PreparedWrite> PrepareWrite(SourceWrite f, int64_t dim) {
  if (f.Chunks.size() != f.Vectors.size()) return Fail("vectors: chunks and vectors disagree");
  for (const auto& v : f.Vectors) {
    if (static_cast<int64_t>(v.size()) != dim) return Fail(ErrDimMismatch);
  }
  PreparedWrite out;
  out.Path = std::move(f.Path);
  out.Size = f.Size;
  out.Mtime = base::FormatRfc3339Nano(f.Mtime);
  out.Hash = std::move(f.Hash);
  out.Dim = dim;
  // A file whose chunks all encode to zeros keeps its source row without chunks, as a
  // file without text does: neither stale nor embedded again while it is unchanged.
  std::vector<size_t> kept;
  size_t text_bytes = 0;
  for (size_t i = 0; i < f.Chunks.size(); ++i) {
    if (zeroVector(f.Vectors[i])) continue;
    kept.push_back(i);
    text_bytes += f.Chunks[i].Text.size();
  }
  if (kept.empty()) return out;
  out.Ordinals.reserve(kept.size());
  out.TextEnds.reserve(kept.size());
  out.Texts.reserve(text_bytes);
  out.Vectors.reserve(kept.size() * static_cast<size_t>(dim));
  std::vector<std::vector<float>> vectors;
  vectors.reserve(kept.size());
  for (size_t i : kept) {
    out.Ordinals.push_back(f.Chunks[i].Ordinal);
    out.Texts += f.Chunks[i].Text;
    out.TextEnds.push_back(out.Texts.size());
    out.Vectors.insert(out.Vectors.end(), f.Vectors[i].begin(), f.Vectors[i].end());
    vectors.push_back(std::move(f.Vectors[i]));
  }
  out.Mean = PackMean(fileMean(vectors));
  return out;
}

Status Store::ReplaceSources(const std::vector<SourceWrite>& files) {
  ZAR_CHECK(checkOpen());
  std::vector<PreparedWrite> prepared;
  prepared.reserve(files.size());
  for (const SourceWrite& f : files) prepared.push_back(ZAR_TRY(PrepareWrite(f, meta_.Dim)));
  return WriteSources(prepared);
}

Status Store::WriteSources(const std::vector<PreparedWrite>& files) {
  ZAR_CHECK(checkOpen());
  for (const PreparedWrite& f : files) {
    if (f.TextEnds.size() != f.Count()) return Fail("vectors: chunks and vectors disagree");
    if (f.Count() > 0 && (f.Dim != meta_.Dim || f.Vectors.size() != f.Count() * static_cast<size_t>(f.Dim))) {
      return Fail(ErrDimMismatch);
    }
  }
  // The old sources go and the new ones come in one transaction: a file is either
  // wholly old or wholly new, so a later build that finds it matching can skip it.
  auto tx = ZAR_TRY(sq::Tx::Begin(db_));
  auto find = ZAR_TRY(db_.Prepare("SELECT id FROM sources WHERE path = ?"));
  // A path not yet in the index, as all are in a first build, costs the one insert; a
  // path already there is found by the insert it stops.
  auto ins_source = ZAR_TRY(db_.Prepare(
      "INSERT INTO sources(path, size, mtime, chunks, hash) VALUES(?, ?, ?, ?, ?) ON CONFLICT(path) DO NOTHING"));
  auto ins_chunk = ZAR_TRY(db_.Prepare("INSERT INTO chunks(source_id, ordinal, text) VALUES(?, ?, ?)"));
  auto ins_vec = ZAR_TRY(db_.Prepare("INSERT INTO chunk_vectors(rowid, embedding) VALUES(?, ?)"));
  auto put_mean = ZAR_TRY(db_.Prepare(
      "INSERT INTO file_means(path, embedding) VALUES(?, ?)\n"
      "ON CONFLICT(path) DO UPDATE SET embedding = excluded.embedding"));
  auto drop_mean = ZAR_TRY(db_.Prepare("DELETE FROM file_means WHERE path = ?"));
  // The chunk texts of a run of files go in first and then their vectors, each kind
  // one statement after another: vec0 inserts in a row kept the writer's time some 6%
  // lower than texts and vectors in turn. A run ends at kTextRunChunks, so its texts
  // leave a small page cache room for the vec0 chunk being filled.
  std::vector<int64_t> ids;
  size_t from = 0;  // the run's first file
  // The vectors of the run's files before end.
  auto vectorsUpTo = [&](size_t end) -> Status {
    size_t id = 0;
    for (; from < end; ++from) {
      const PreparedWrite& f = files[from];
      for (size_t i = 0; i < f.Count(); ++i) {
        // vec0 takes the float32 bytes as they are: no text to print here and parse
        // there while the index's one writer waits.
        ZAR_CHECK(ins_vec.Bind(1, ids[id++]));
        ZAR_CHECK(ins_vec.BindStatic(2, std::as_bytes(f.Vector(i))));
        ZAR_CHECK(ins_vec.Exec());
      }
    }
    ids.clear();
    return {};
  };
  for (size_t at = 0; at < files.size(); ++at) {
    const PreparedWrite& f = files[at];
    ZAR_CHECK(ins_source.BindAll(f.Path, f.Size, f.Mtime, static_cast<int64_t>(f.Count()), f.Hash));
    ZAR_CHECK(ins_source.Exec());
    if (db_.Changes() == 0) {
      ZAR_CHECK(find.Bind(1, f.Path));
      const bool found = ZAR_TRY(find.Step());
      const int64_t old = found ? find.Int64(0) : 0;
      find.Reset();
      if (!found) return Fail("vectors: source " + f.Path + " neither written nor found");
      // What the removal takes may be a file of this run (a path given twice): the
      // run's vectors go in first.
      ZAR_CHECK(vectorsUpTo(at));
      ZAR_CHECK(deleteSourceSteps(old));
      ZAR_CHECK(ins_source.BindAll(f.Path, f.Size, f.Mtime, static_cast<int64_t>(f.Count()), f.Hash));
      ZAR_CHECK(ins_source.Exec());
    }
    const int64_t source_id = db_.LastInsertRowid();
    for (size_t i = 0; i < f.Count(); ++i) {
      ZAR_CHECK(ins_chunk.BindAll(source_id, f.Ordinals[i]));
      ZAR_CHECK(ins_chunk.BindStatic(3, f.Text(i)));
      ZAR_CHECK(ins_chunk.Exec());
      ids.push_back(db_.LastInsertRowid());
    }
    if (f.Mean.empty()) {
      ZAR_CHECK(drop_mean.Bind(1, f.Path));
      ZAR_CHECK(drop_mean.Exec());
    } else {
      ZAR_CHECK(put_mean.BindAll(f.Path, f.Mean));
      ZAR_CHECK(put_mean.Exec());
    }
    if (ids.size() >= kTextRunChunks || at + 1 == files.size()) ZAR_CHECK(vectorsUpTo(at + 1));
  }
  return tx.Commit();
}

Result<std::vector<Hit>> Store::Search(const std::vector<float>& query, int k) {
  if (static_cast<int64_t>(query.size()) != meta_.Dim) return Fail(ErrDimMismatch);
  ZAR_CHECK(checkOpen());
  if (k <= 0) k = 20;
  if (k > 100) k = 100;
  // A query of unknown words only is near nothing.
  if (zeroVector(query)) return std::vector<Hit>{};
  auto st = ZAR_TRY(db_.Prepare(kSearch));
  ZAR_CHECK(st.BindAll(embed::VectorJSON(query), k));
  // A zero vector lies at the query's own length from it. Reading a hit's vector walks
  // its chunk's pages from the start, so only a hit at about that distance is read, to
  // tell a zero vector from one that happens to lie as far.
  double norm = 0;
  for (float x : query) norm += double(x) * double(x);
  norm = std::sqrt(norm);
  std::optional<sq::Stmt> vectorOf;
  std::vector<Hit> hits;
  while (ZAR_TRY(st.Step())) {
    const double distance = st.Double(3);
    if (std::fabs(distance - norm) <= 1e-3 * std::max(1.0, norm)) {
      if (!vectorOf) vectorOf.emplace(ZAR_TRY(db_.Prepare(kVectorOf)));
      vectorOf->Reset();
      ZAR_CHECK(vectorOf->Bind(1, st.Int64(4)));
      if (ZAR_TRY(vectorOf->Step()) && zeroBytes(vectorOf->BlobView(0))) continue;
    }
    hits.push_back(Hit{st.Text(2), st.Int64(1), st.Text(0), distance});
  }
  return hits;
}

Result<std::vector<std::vector<float>>> Store::VectorsFor(std::string_view path) {
  ZAR_CHECK(checkOpen());
  auto st = ZAR_TRY(db_.Prepare(kVectorsFor));
  ZAR_CHECK(st.Bind(1, path));
  std::vector<std::vector<float>> out;
  while (ZAR_TRY(st.Step())) {
    auto blob = st.BlobView(0);
    if (zeroBytes(blob)) continue;
    auto v = embed::ParseVector(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
    if (!v) {
      st.Reset();
      return Fail(v.error());
    }
    out.push_back(std::move(*v));
  }
  return out;
}

Result<std::vector<float>> Store::FileMean(std::string_view path) {
  auto vecs = ZAR_TRY(VectorsFor(path));
  if (vecs.empty()) return Fail(ErrNotFound);
  return fileMean(vecs);
}

Result<std::vector<FileVec>> Store::AllFileMeansProgress(const Progress& progress) {
  ZAR_CHECK(checkOpen());
  auto st = ZAR_TRY(db_.Prepare(kAllVectors));
  std::vector<FileVec> out;
  std::string current;
  std::vector<std::vector<float>> collected;
  auto flush = [&] {
    if (current.empty() || collected.empty()) return;
    out.push_back(FileVec{current, fileMean(collected)});
    collected.clear();
    if (progress) progress(static_cast<int>(out.size()), current);
  };
  while (ZAR_TRY(st.Step())) {
    auto blob = st.BlobView(1);
    if (zeroBytes(blob)) continue;
    auto v = embed::ParseVector(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
    if (!v) {
      st.Reset();
      return Fail(v.error());
    }
    auto path = st.TextView(0);
    if (path != current) {
      flush();
      current = std::string(path);
    }
    collected.push_back(std::move(*v));
  }
  flush();
  return out;
}

}  // namespace zar::vectors
