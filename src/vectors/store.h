// Vector index files: one SQLite file per index under .zevarizov/vectors, holding the
// index description, the indexed files (sources), their chunks, one vec0 vector per
// chunk and the derived tables. A Store is one open index on one connection; it takes
// no locks, so one Store belongs to one thread at a time. Writers to one index are
// serialised by the caller; separate Stores on one file rely on WAL and busy_timeout.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "vectors/chunk.h"

namespace zar::vectors {

inline const Sentinel ErrInvalidID{"invalid vector index id"};
inline const Sentinel ErrNotFound{"vector index not found"};
inline const Sentinel ErrExists{"vector index already exists"};
inline const Sentinel ErrDimMismatch{"vector dimension does not match the index"};
// A query that should have yielded one row yielded none (a file without a meta row).
inline const Sentinel ErrNoRows{"sql: no rows in result set"};

inline constexpr std::string_view kDefaultModel = "potion-base-8M";
inline constexpr std::string_view kDefaultChunker = "auto";

// The description of an index; also the JSON record the engine returns for it.
struct Meta {
  std::string ID;
  std::string Name;
  std::string RootRel;
  std::string Model;
  int64_t Dim = 0;
  std::string Chunker;
  base::Time CreatedAt;
  std::optional<base::Time> BuiltAt;
  int64_t Sources = 0;  // only when counts were loaded
  int64_t Chunks = 0;   // only when counts were loaded
  bool Stale = false;   // never stored; set by the engine's listing
  std::string Error;    // never stored; why a listed index file could not be opened

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Meta::ID), json::Field("name", &Meta::Name),
                        json::Field("rootRel", &Meta::RootRel), json::Field("model", &Meta::Model),
                        json::Field("dim", &Meta::Dim), json::Field("chunker", &Meta::Chunker),
                        json::Field("createdAt", &Meta::CreatedAt),
                        json::Field("builtAt", &Meta::BuiltAt, json::OmitEmpty),
                        json::Field("sources", &Meta::Sources), json::Field("chunks", &Meta::Chunks),
                        json::Field("stale", &Meta::Stale, json::OmitEmpty),
                        json::Field("error", &Meta::Error, json::OmitEmpty));
  }
};

// One indexed file (a sources row).
struct Source {
  int64_t ID = 0;
  std::string Path;
  int64_t Size = 0;
  base::Time Mtime;
  int64_t Chunks = 0;
  std::string Hash;  // as the engine passes it; empty when none

  // Whether this row still describes a file of that size, modification instant and hash.
  bool MatchesRecord(int64_t size, const base::Time& mtime, std::string_view hash) const;
};

// One file's chunks and vectors to write, the i-th vector the i-th chunk's.
struct SourceWrite {
  std::string Path;
  int64_t Size = 0;
  base::Time Mtime;
  std::string Hash;
  std::vector<Chunk> Chunks;
  std::vector<std::vector<float>> Vectors;
};

// A SourceWrite made ready for the index's one writer by the thread that embedded it:
// the chunks whose vectors are all zeros left out, the file mean computed and packed and
// the time in its stored form, so that writing it is only the statements. The kept
// chunks lie in one buffer of each kind per file rather than in two allocations per
// chunk: freeing a build's 130,000 blocks, allocated on other threads, took its writer a
// tenth of its time.
struct PreparedWrite {
  std::string Path;
  int64_t Size = 0;
  std::string Mtime;
  std::string Hash;
  std::vector<int64_t> Ordinals;  // one per kept chunk
  std::vector<size_t> TextEnds;   // where the i-th kept chunk's text ends in Texts
  std::string Texts;              // the kept chunks' texts one after another
  std::vector<float> Vectors;     // their vectors one after another, Dim floats apiece
  int64_t Dim = 0;
  std::vector<uint8_t> Mean;      // empty when no chunk is kept

  size_t Count() const { return Ordinals.size(); }
  std::string_view Text(size_t i) const {
    const size_t from = i == 0 ? 0 : TextEnds[i - 1];
    return std::string_view(Texts).substr(from, TextEnds[i] - from);
  }
  std::span<const float> Vector(size_t i) const {
    return std::span<const float>(Vectors).subspan(i * static_cast<size_t>(Dim), static_cast<size_t>(Dim));
  }
};

// Checks f against an index of dimension dim and makes it ready to write.
Result<PreparedWrite> PrepareWrite(SourceWrite f, int64_t dim);

// One nearest-chunk result.
struct Hit {
  std::string Path;
  int64_t Ordinal = 0;
  std::string Text;
  double Distance = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &Hit::Path), json::Field("ordinal", &Hit::Ordinal),
                        json::Field("text", &Hit::Text), json::Field("distance", &Hit::Distance));
  }
};

// One per-file mean vector.
struct FileVec {
  std::string Path;
  std::vector<float> Vec;
};

// A file mean as the file_means table stores it.
std::vector<uint8_t> PackMean(const std::vector<float>& v);

// How a set of zero-shot labels was made; labels are valid only for the key they were
// made with.
struct LabelKey {
  std::string PhrasesHash;
  std::string Classifiers;
  bool HelperOn = false;  // whether the vision helper module took part
  std::string Model;
};

// The label_meta row: the key of the stored labels and when they were made.
struct LabelMeta {
  base::Time BuiltAt;
  std::string PhrasesHash;
  std::string Classifiers;
  bool HelperOn = false;
  std::string Model;
  int64_t Sources = 0;
};

// One label_scores row; (Path, Source, Rank) is unique.
struct LabelScore {
  std::string Path;
  std::string Source;  // the label source's name
  int64_t Rank = 0;    // position within that source's labels for the path
  std::string Name;
  std::string Prompt;
  double Score = 0;
  double Distance = 0;
  base::Time Mtime;  // the file's modification time when labelled
  int64_t Size = 0;  // the file's size when labelled
};

// The rows grouped by path, each path's list by source (byte order), then rank.
std::map<std::string, std::vector<LabelScore>> LabelScoresToPaths(const std::vector<LabelScore>& scores);

// The graph_meta row: how the stored graph was built.
struct GraphMeta {
  int64_t K = 0;
  double MinWeight = 0;
  base::Time BuiltAt;
  int64_t Sources = 0;  // the index's source count at the build
};

struct GraphNode {
  std::string Path;
  int64_t Cluster = 0;
};

// An undirected edge, stored with A not greater than B in byte order.
struct GraphEdge {
  std::string A;
  std::string B;
  double Weight = 0;
};

// A stored graph: nodes by path, edges by (A, B).
struct StoredGraph {
  GraphMeta Meta;
  std::vector<GraphNode> Nodes;
  std::vector<GraphEdge> Edges;
};

// Scales v in place to unit Euclidean length; an all-zero vector stays as it is.
void Normalize(std::vector<float>& v);

// The folder "vectors" inside root's .zevarizov.
std::string Dir(const std::string& root);
// The index file of id in Dir(root).
std::string FilePath(const std::string& root, std::string_view id);
// 1 to 80 characters, each an ASCII letter or digit, '-', '.' or '_'.
bool ValidID(std::string_view id);
// An identifier made from a folder path.
std::string Slug(std::string_view folder);
// The first identifier free in root: wanted (or its Slug), else wanted-2 .. wanted-99.
Result<std::string> UniqueID(const std::string& root, std::string_view wanted);
// Whether Dir(root) holds any regular file named "*.sqlite".
Result<bool> HasIndexFiles(const std::string& root);
// Every index with counts; indexes that fail to open are left out.
Result<std::vector<Meta>> List(const std::string& root);
// Every index with counts; the first that fails to open fails the call.
Result<std::vector<Meta>> ListChecked(const std::string& root);
// Every index with counts; an index file that fails to open is listed by its id
// alone, with Error saying why.
Result<std::vector<Meta>> ListWithFailures(const std::string& root);
// As ListChecked, without counts.
Result<std::vector<Meta>> ListDefinitionsChecked(const std::string& root);
// As List, without counts.
Result<std::vector<Meta>> ListDefinitions(const std::string& root);
// The identifiers of the index files in Dir(root), in the order List takes them.
Result<std::vector<std::string>> ListIDs(const std::string& root);
// Removes an index file and its companions, and the building marker when it names id.
Status Delete(const std::string& root, std::string_view id);

class Store {
 public:
  // Opens an existing index and loads its Meta with counts.
  static Result<std::shared_ptr<Store>> Open(const std::string& root, std::string_view id);
  // As Open without the counts, for the touch path.
  static Result<std::shared_ptr<Store>> OpenForUpdate(const std::string& root, std::string_view id);
  // Creates a new index file from meta (defaults filled in).
  static Result<std::shared_ptr<Store>> Create(const std::string& root, vectors::Meta meta);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes the handle; closing again succeeds.
  Status Close();
  // A copy of the Meta loaded at open, or set by Create, MarkBuilt or RefreshCounts.
  vectors::Meta Meta() const { return meta_; }
  // Records the end of a complete build.
  Status MarkBuilt();
  // Reloads the meta row and both counts, the chunks' from the source rows (see
  // SetCounts).
  Status RefreshCounts();
  // Sets both counts of Meta from the source rows a writer read and has not changed
  // since: each row holds its number of chunks, so the chunk rows need no count.
  void SetCounts(int64_t sources, int64_t chunks) {
    meta_.Sources = sources;
    meta_.Chunks = chunks;
  }
  // The index file's path.
  const std::string& Path() const { return path_; }
  // Lets this handle's page cache grow to about bytes (SQLite's default is 2 MB), for
  // as long as it stays open.
  Status SetCacheBytes(int64_t bytes);
  // Has the log's copier start a copy of what is committed, without waiting (see
  // base::sqlite::Conn::AskLogCopy); on the thread that writes through this handle.
  bool AskLogCopy() { return db_.AskLogCopy(); }
  // Whether the file at Path() is still the one this handle opened and no other
  // connection committed to it since the open: only then may a handle kept from one
  // piece of work to the next trust its Meta and write on.
  Result<bool> Unchanged();

  // Schema steps: every table of a new file, and upgrades of older files.
  Status initSchema(int64_t dim);
  Status ensureSourceHashSchema();
  Status ensureGraphSchema();
  Status ensureMeansSchema();
  Status ensureLabelSchema();
  Status writeMeta(const vectors::Meta& meta);
  Status loadMeta(bool counts);

  // Sources, chunk vectors and search.

  // The source row of path; found is false when there is none.
  struct SourceLookup {
    vectors::Source source;
    bool found = false;
  };
  Result<SourceLookup> Source(std::string_view path);
  Result<std::vector<vectors::Source>> AllSources();
  // Whether any source path lies below folder (the folder's own path does not count).
  Result<bool> HasSourcesUnder(std::string_view folder);
  // Removes the source of path with its chunks, vectors and file mean; absent is no error.
  Status RemoveSource(std::string_view path);
  // Writes a file's chunks and vectors in one transaction, replacing earlier ones, and
  // keeps its file mean in step.
  Status ReplaceSourceWithHash(std::string_view path, int64_t size, const base::Time& mtime, std::string_view hash,
                               const std::vector<Chunk>& chunks, const std::vector<std::vector<float>>& vectors);
  // ReplaceSourceWithHash for several files in one transaction: all are written or none.
  Status ReplaceSources(const std::vector<SourceWrite>& files);
  // ReplaceSources for files already prepared (against this index's dimension).
  Status WriteSources(const std::vector<PreparedWrite>& files);
  // The nearest chunks to query by L2 distance; k <= 0 means 20, at most 100.
  Result<std::vector<Hit>> Search(const std::vector<float>& query, int k);
  // The chunk vectors of path in ordinal order.
  Result<std::vector<std::vector<float>>> VectorsFor(std::string_view path);
  // The unit-length mean of path's chunk vectors; ErrNotFound without any.
  Result<std::vector<float>> FileMean(std::string_view path);
  // The mean the file_means table keeps for path, read by its key; ErrNotFound when it
  // keeps none.
  Result<std::vector<float>> StoredFileMean(std::string_view path);
  // Every file mean in path order. progress (may be empty) is called with the count so
  // far and the path after each file, while the result set is open: it must not use
  // this Store.
  using Progress = std::function<void(int count, const std::string& path)>;
  Result<std::vector<FileVec>> AllFileMeansProgress(const Progress& progress = {});

  // File means: one unit-length mean per file with chunks, kept in step by the source
  // writes and replaced wholesale by the engine.

  // An empty vector removes the row.
  Status upsertFileMean(std::string_view path, const std::vector<float>& vec);
  Status deleteFileMean(std::string_view path);
  // Whether there is one mean for every source with chunks (and at least one).
  Result<bool> FileMeansReady();
  // Every stored mean in path order.
  Result<std::vector<FileVec>> ReadFileMeans();
  // Replaces every mean in one transaction; a failure leaves the previous rows.
  Status ReplaceFileMeans(const std::vector<FileVec>& means);

  // Zero-shot labels. Every write is one transaction: on failure nothing changes.

  // The key row; ErrNoRows when no labels were made yet.
  Result<vectors::LabelMeta> readLabelMeta();
  // Whether the stored labels were made with key; false without labels.
  Result<bool> LabelKeyMatches(const LabelKey& key);
  // Every label row by path, source and rank.
  Result<std::vector<LabelScore>> ReadLabelScores();
  // Whether every named source holds exactly rows_per_source rows of path made at that
  // mtime (compared as stored text) and size; true for no sources.
  Result<bool> PathSourcesFresh(std::string_view path, const base::Time& mtime, int64_t size, int rows_per_source,
                                const std::vector<std::string>& sources);
  // Removes the rows of paths; the key row stays.
  Status DeleteLabelPaths(const std::vector<std::string>& paths);
  // A full relabelling: every row and the key row replaced.
  Status ReplaceLabels(const LabelKey& key, int64_t sources, const std::vector<LabelScore>& scores);
  // An incremental relabelling: the rows of the given paths and the key row replaced.
  Status MergePathLabels(const LabelKey& key, const std::map<std::string, std::vector<LabelScore>>& by_path,
                         int64_t sources);

  // The similarity graph.

  // Whether the stored graph was built with k and min_weight over the sources the index
  // holds now (the count loaded at open), none of them modified after the build.
  Result<bool> GraphFresh(int64_t k, double min_weight);
  // The stored graph; ErrNoRows when none was stored.
  Result<StoredGraph> ReadGraph();
  // Replaces the stored graph in one transaction; a failure leaves the previous one.
  Status ReplaceGraph(int64_t k, double min_weight, const std::vector<GraphNode>& nodes,
                      const std::vector<GraphEdge>& edges);

  // Stored-path migration, each index in one transaction: when source paths change, the
  // label rows follow them and the file means and graph, caches keyed by the old
  // paths, are emptied to be rebuilt from the chunk vectors.

  // Bare relative source paths to the home volume form; the rows changed.
  Result<int64_t> migrateBareSourcePaths();
  // Source paths of volume old_id moved to new_id; the number of matching paths.
  Result<int64_t> RewriteSourcePaths(std::string_view old_id, std::string_view new_id);
  // The source paths of volume id ("" is home).
  Result<int64_t> countZarVolumePaths(std::string_view id);

 private:
  Store() = default;
  static Result<std::shared_ptr<Store>> open(const std::string& path);
  static Result<std::shared_ptr<Store>> openIndex(const std::string& root, std::string_view id, bool counts);
  // Removes a source inside its own transaction.
  Status deleteSource(int64_t id);
  // The deletion steps, inside the caller's transaction.
  Status deleteSourceSteps(int64_t id);
  Status checkOpen() const;
  // Rewrites the label paths selected by where (a condition on path, with args) through
  // rewrite and empties the path-keyed caches, inside the caller's transaction.
  using PathRewrite = std::function<std::optional<std::string>(const std::string&)>;
  Status followPathRewrite(std::string_view where, const std::vector<std::string>& args, const PathRewrite& rewrite);

  std::string path_;
  // The file's identity and mode when opened, and SQLite's data version after the meta
  // was read.
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
  uint32_t mode_ = 0;
  int64_t dataVersion_ = 0;
  // Closed once Close ran; every statement of the store runs on this one connection.
  base::sqlite::Conn db_;
  vectors::Meta meta_;
  // The file_means table is known to be there (no statement removes it).
  bool meansSchema_ = false;
};

}  // namespace zar::vectors
