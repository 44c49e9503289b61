// The file_means table: one packed unit-length mean vector per file with chunks.
#include <algorithm>
#include <cstring>

#include "embed/encode.h"
#include "vectors/store.h"

namespace zar::vectors {
namespace {

namespace sq = base::sqlite;

Result<int64_t> countOf(sq::Conn& db, std::string_view sql) {
  auto st = ZAR_TRY(db.Prepare(sql));
  int64_t n = ZAR_TRY(st.Step()) ? st.Int64(0) : 0;
  st.Reset();
  return n;
}

}  // namespace

// Little-endian 32-bit floats, no header: what ParseVector reads back.
std::vector<uint8_t> PackMean(const std::vector<float>& v) {
  std::vector<uint8_t> out(v.size() * 4);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    out[i * 4] = bits & 0xff;
    out[i * 4 + 1] = (bits >> 8) & 0xff;
    out[i * 4 + 2] = (bits >> 16) & 0xff;
    out[i * 4 + 3] = (bits >> 24) & 0xff;
  }
  return out;
}

Status Store::upsertFileMean(std::string_view path, const std::vector<float>& vec) {
  ZAR_CHECK(ensureMeansSchema());
  if (vec.empty()) return db_.Run("DELETE FROM file_means WHERE path = ?", path);
  return db_.Run(
      "INSERT INTO file_means(path, embedding) VALUES(?, ?)\n"
      "ON CONFLICT(path) DO UPDATE SET embedding = excluded.embedding",
      path, PackMean(vec));
}

Status Store::deleteFileMean(std::string_view path) {
  ZAR_CHECK(ensureMeansSchema());
  return db_.Run("DELETE FROM file_means WHERE path = ?", path);
}

Result<bool> Store::FileMeansReady() {
  ZAR_CHECK(ensureMeansSchema());
  int64_t means = ZAR_TRY(countOf(db_, "SELECT COUNT(*) FROM file_means"));
  // A source without text never gets a mean; counting it would keep the means from ever
  // being ready, and every graph request would average all chunk vectors again.
  int64_t sources = ZAR_TRY(countOf(db_, "SELECT COUNT(*) FROM sources WHERE chunks > 0"));
  return means > 0 && means == sources;
}

Result<std::vector<FileVec>> Store::ReadFileMeans() {
  ZAR_CHECK(ensureMeansSchema());
  auto st = ZAR_TRY(db_.Prepare("SELECT path, embedding FROM file_means ORDER BY path"));
  std::vector<FileVec> out;
  while (ZAR_TRY(st.Step())) {
    auto blob = st.BlobView(1);
    auto v = embed::ParseVector(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
    if (!v) {
      st.Reset();
      return Fail(v.error());
    }
    // The mean an older build kept of a file whose chunks were all zeros.
    if (std::all_of(v->begin(), v->end(), [](float x) { return x == 0; })) continue;
    out.push_back(FileVec{st.Text(0), std::move(*v)});
  }
  return out;
}

Result<std::vector<float>> Store::StoredFileMean(std::string_view path) {
  ZAR_CHECK(ensureMeansSchema());
  auto st = ZAR_TRY(db_.Prepare("SELECT embedding FROM file_means WHERE path = ?"));
  ZAR_CHECK(st.BindAll(path));
  if (!ZAR_TRY(st.Step())) return Fail(ErrNotFound);
  auto blob = st.BlobView(0);
  auto v = embed::ParseVector(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  st.Reset();
  if (!v) return Fail(v.error());
  if (std::all_of(v->begin(), v->end(), [](float x) { return x == 0; })) return Fail(ErrNotFound);
  return std::move(*v);
}

Status Store::ReplaceFileMeans(const std::vector<FileVec>& means) {
  ZAR_CHECK(ensureMeansSchema());
  auto tx = ZAR_TRY(sq::Tx::Begin(db_));
  ZAR_CHECK(db_.Exec("DELETE FROM file_means"));
  auto ins = ZAR_TRY(db_.Prepare("INSERT INTO file_means(path, embedding) VALUES(?, ?)"));
  for (const auto& m : means) {
    ZAR_CHECK(ins.BindAll(m.Path, PackMean(m.Vec)));
    ZAR_CHECK(ins.Exec());
  }
  return tx.Commit();
}

}  // namespace zar::vectors
