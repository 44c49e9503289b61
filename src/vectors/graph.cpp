// The similarity graph tables: how the stored graph was built (graph_meta), its nodes
// with their clusters and its undirected weighted edges.
#include "vectors/store.h"

namespace zar::vectors {
namespace {

namespace sq = base::sqlite;

struct MetaRow {
  GraphMeta meta;
  bool built_at_parses = false;
};

Result<std::optional<MetaRow>> readGraphMeta(sq::Conn& db) {
  auto st = ZAR_TRY(db.Prepare("SELECT k, min_weight, built_at, sources FROM graph_meta LIMIT 1"));
  if (!ZAR_TRY(st.Step())) return std::optional<MetaRow>{};
  MetaRow row;
  row.meta.K = st.Int64(0);
  row.meta.MinWeight = st.Double(1);
  if (auto t = st.Time(2)) {
    row.meta.BuiltAt = *t;
    row.built_at_parses = true;
  }
  row.meta.Sources = st.Int64(3);
  st.Reset();
  return std::optional<MetaRow>(std::move(row));
}

}  // namespace

Result<bool> Store::GraphFresh(int64_t k, double min_weight) {
  ZAR_CHECK(ensureGraphSchema());
  auto row = ZAR_TRY(readGraphMeta(db_));
  if (!row) return false;
  const auto& m = row->meta;
  if (m.K != k || m.MinWeight != min_weight) return false;
  if (m.Sources != meta_.Sources) return false;
  if (!row->built_at_parses) return false;
  auto sources = ZAR_TRY(AllSources());
  if (static_cast<int64_t>(sources.size()) != m.Sources) return false;
  for (const auto& s : sources) {
    if (s.Mtime > m.BuiltAt) return false;
  }
  return true;
}

Result<StoredGraph> Store::ReadGraph() {
  ZAR_CHECK(ensureGraphSchema());
  auto row = ZAR_TRY(readGraphMeta(db_));
  if (!row) return Fail(ErrNoRows);
  StoredGraph g;
  g.Meta = row->meta;
  {
    auto st = ZAR_TRY(db_.Prepare("SELECT path, cluster FROM graph_nodes ORDER BY path"));
    while (ZAR_TRY(st.Step())) g.Nodes.push_back(GraphNode{st.Text(0), st.Int64(1)});
  }
  {
    auto st = ZAR_TRY(db_.Prepare("SELECT a, b, weight FROM graph_edges ORDER BY a, b"));
    while (ZAR_TRY(st.Step())) g.Edges.push_back(GraphEdge{st.Text(0), st.Text(1), st.Double(2)});
  }
  return g;
}

Status Store::ReplaceGraph(int64_t k, double min_weight, const std::vector<GraphNode>& nodes,
                           const std::vector<GraphEdge>& edges) {
  ZAR_CHECK(ensureGraphSchema());
  auto tx = ZAR_TRY(sq::Tx::Begin(db_));
  ZAR_CHECK(db_.Exec("DELETE FROM graph_edges; DELETE FROM graph_nodes; DELETE FROM graph_meta;"));
  ZAR_CHECK(db_.Run("INSERT INTO graph_meta(k, min_weight, built_at, sources) VALUES(?, ?, ?, ?)", k, min_weight,
                    base::FormatRfc3339Nano(base::Time::Now()), meta_.Sources));
  {
    auto ins = ZAR_TRY(db_.Prepare("INSERT INTO graph_nodes(path, cluster) VALUES(?, ?)"));
    for (const auto& n : nodes) {
      ZAR_CHECK(ins.BindAll(n.Path, n.Cluster));
      ZAR_CHECK(ins.Exec());
    }
  }
  {
    auto ins = ZAR_TRY(db_.Prepare("INSERT INTO graph_edges(a, b, weight) VALUES(?, ?, ?)"));
    for (const auto& e : edges) {
      // Undirected: one stored order, so (a, b) and (b, a) are the same key.
      bool swap = e.B < e.A;
      ZAR_CHECK(ins.BindAll(swap ? e.B : e.A, swap ? e.A : e.B, e.Weight));
      ZAR_CHECK(ins.Exec());
    }
  }
  return tx.Commit();
}

}  // namespace zar::vectors
