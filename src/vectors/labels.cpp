// The zero-shot label tables: the key row (label_meta) and the ranked labels per file
// and label source (label_scores).
#include <algorithm>
#include <unordered_map>

#include "vectors/store.h"

namespace zar::vectors {
namespace {

namespace sq = base::sqlite;

constexpr std::string_view kInsertScore =
    "INSERT INTO label_scores(path, source, rank, name, prompt, score, distance, mtime, size) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)";

Status insertLabelScore(sq::Conn& tx, const LabelScore& s) {
  return tx.Run(kInsertScore, s.Path, s.Source, s.Rank, s.Name, s.Prompt, s.Score, s.Distance,
                base::FormatRfc3339Nano(s.Mtime), s.Size);
}

// The key row of labels made now: the previous one goes.
Status replaceLabelMeta(sq::Conn& tx, const LabelKey& key, int64_t sources) {
  ZAR_CHECK(tx.Exec("DELETE FROM label_meta"));
  return tx.Run(
      "INSERT INTO label_meta(built_at, phrases_hash, classifiers, helper_on, model, sources) VALUES(?, ?, ?, ?, ?, ?)",
      base::FormatRfc3339Nano(base::Time::Now()), key.PhrasesHash, key.Classifiers, key.HelperOn ? 1 : 0, key.Model,
      sources);
}

}  // namespace

std::map<std::string, std::vector<LabelScore>> LabelScoresToPaths(const std::vector<LabelScore>& scores) {
  std::map<std::string, std::vector<LabelScore>> out;
  for (const auto& s : scores) out[s.Path].push_back(s);
  for (auto& [path, list] : out) {
    std::stable_sort(list.begin(), list.end(), [](const LabelScore& a, const LabelScore& b) {
      if (a.Source != b.Source) return a.Source < b.Source;
      return a.Rank < b.Rank;
    });
  }
  return out;
}

Result<LabelMeta> Store::readLabelMeta() {
  ZAR_CHECK(ensureLabelSchema());
  auto st = ZAR_TRY(
      db_.Prepare("SELECT built_at, phrases_hash, classifiers, helper_on, model, sources FROM label_meta LIMIT 1"));
  if (!ZAR_TRY(st.Step())) return Fail(ErrNoRows);
  LabelMeta m;
  if (auto t = st.Time(0)) m.BuiltAt = *t;
  m.PhrasesHash = st.Text(1);
  m.Classifiers = st.Text(2);
  m.HelperOn = st.Int64(3) != 0;
  m.Model = st.Text(4);
  m.Sources = st.Int64(5);
  st.Reset();
  return m;
}

Result<bool> Store::LabelKeyMatches(const LabelKey& key) {
  auto m = readLabelMeta();
  if (!m) {
    if (m.error().Is(ErrNoRows)) return false;
    return Fail(m.error());
  }
  return m->PhrasesHash == key.PhrasesHash && m->Classifiers == key.Classifiers && m->HelperOn == key.HelperOn &&
         m->Model == key.Model;
}

Result<std::vector<LabelScore>> Store::ReadLabelScores() {
  ZAR_CHECK(ensureLabelSchema());
  auto st = ZAR_TRY(db_.Prepare(
      "SELECT path, source, rank, name, prompt, score, distance, mtime, size FROM label_scores "
      "ORDER BY path, source, rank"));
  std::vector<LabelScore> out;
  while (ZAR_TRY(st.Step())) {
    LabelScore s;
    s.Path = st.Text(0);
    s.Source = st.Text(1);
    s.Rank = st.Int64(2);
    s.Name = st.Text(3);
    s.Prompt = st.Text(4);
    s.Score = st.Double(5);
    s.Distance = st.Double(6);
    if (auto t = st.Time(7)) s.Mtime = *t;
    s.Size = st.Int64(8);
    out.push_back(std::move(s));
  }
  return out;
}

Result<bool> Store::PathSourcesFresh(std::string_view path, const base::Time& mtime, int64_t size,
                                     int rows_per_source, const std::vector<std::string>& sources) {
  if (sources.empty()) return true;
  ZAR_CHECK(ensureLabelSchema());
  std::unordered_map<std::string, int> rows;
  {
    auto st = ZAR_TRY(db_.Prepare("SELECT source, rank FROM label_scores WHERE path = ? AND mtime = ? AND size = ?"));
    ZAR_CHECK(st.BindAll(path, base::FormatRfc3339Nano(mtime), size));
    while (ZAR_TRY(st.Step())) rows[st.Text(0)]++;
  }
  for (const auto& source : sources) {
    auto it = rows.find(source);
    if (it == rows.end() || it->second != rows_per_source) return false;
  }
  return true;
}

Status Store::DeleteLabelPaths(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  ZAR_CHECK(ensureLabelSchema());
  auto tx = ZAR_TRY(sq::Tx::Begin(db_));
  for (const auto& p : paths) ZAR_CHECK(db_.Run("DELETE FROM label_scores WHERE path = ?", p));
  return tx.Commit();
}

Status Store::ReplaceLabels(const LabelKey& key, int64_t sources, const std::vector<LabelScore>& scores) {
  ZAR_CHECK(ensureLabelSchema());
  auto tx = ZAR_TRY(sq::Tx::Begin(db_));
  ZAR_CHECK(db_.Exec("DELETE FROM label_scores"));
  ZAR_CHECK(replaceLabelMeta(db_, key, sources));
  for (const auto& s : scores) ZAR_CHECK(insertLabelScore(db_, s));
  return tx.Commit();
}

Status Store::MergePathLabels(const LabelKey& key, const std::map<std::string, std::vector<LabelScore>>& by_path,
                              int64_t sources) {
  ZAR_CHECK(ensureLabelSchema());
  auto tx = ZAR_TRY(sq::Tx::Begin(db_));
  for (const auto& [path, scores] : by_path) {
    ZAR_CHECK(db_.Run("DELETE FROM label_scores WHERE path = ?", path));
    for (const auto& s : scores) ZAR_CHECK(insertLabelScore(db_, s));
  }
  ZAR_CHECK(replaceLabelMeta(db_, key, sources));
  return tx.Commit();
}

}  // namespace zar::vectors
