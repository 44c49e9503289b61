// Zero-shot labels: the records a label run gives back, the label vocabulary (the label
// phrases, built in or changed by the project's .zevarizov/phrases.txt, and the class
// names of the image classifiers) and the pure steps of a run (ranking phrases against
// a file's vector, turning scores into stored rows and stored rows back into files).
// Everything here is safe from any thread; resolvePhrases and knownLabelName read
// phrases.txt anew on every call.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "vectors/store.h"

namespace zar::app {

// One label of a file: a phrase or a class name with how well it fits.
struct PhraseScore {
  std::string Name;
  std::string Prompt;
  double Score = 0;
  double Distance = 0;
  std::string Source;  // "" in memory for the image-text labels, stored as "clip"

  bool operator==(const PhraseScore&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using S = PhraseScore;
    return json::Fields(Field("name", &S::Name), Field("prompt", &S::Prompt, json::OmitEmpty),
                        Field("score", &S::Score), Field("distance", &S::Distance),
                        Field("source", &S::Source, json::OmitEmpty));
  }
};

// The labels of one file, by its project path.
struct FileLabel {
  std::string Path;
  std::vector<PhraseScore> Labels;

  bool operator==(const FileLabel&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &FileLabel::Path), json::Field("labels", &FileLabel::Labels));
  }
};

// A label phrase: the label, and the sentence whose text vector stands for it.
struct phrase {
  std::string name;
  std::string prompt;
  bool operator==(const phrase&) const = default;
};

// A phrase with its text vector.
struct phraseVec {
  std::string name;
  std::string prompt;
  std::vector<float> vec;
};

// One raster file a run considers, with the facts its stored labels are checked against.
struct labelRaster {
  std::string path;
  base::Time mtime;
  int64_t size = 0;
};

// A background task of the room (a label run, a graph build): its run is cancelled and
// joined when it goes, before the rest of its room.
struct roomTask {
  std::mutex mu;
  std::thread thread;     // guarded by mu
  base::CancelFunc cancel;  // guarded by mu; ends the running run's context
  roomTask() = default;
  roomTask(const roomTask&) = delete;
  roomTask& operator=(const roomTask&) = delete;
  ~roomTask();
};

// The 107 built-in phrases, in their order.
const std::vector<phrase>& builtinPhrases();
// The phrase list in effect for the project at root: the built-in list, changed or
// replaced by phrases.txt. Problems of the file are written to standard error.
std::vector<phrase> resolvePhrases(const std::string& root);
// The text of phrases.txt: whether it replaces the built-in list, and its phrases in
// order of first appearance (a repeated name takes the prompt of its last line).
std::pair<bool, std::vector<phrase>> parsePhrasesFile(std::string_view text);
// One trimmed phrase line: "name" or "name<TAB>prompt"; nothing for an invalid name.
std::optional<phrase> parsePhraseLine(std::string_view line);
// 1 to 80 bytes of letters and decimal digits of any script, blanks, '-' and '_'.
bool validPhraseName(std::string_view name);
// SHA-256 over each name and prompt, each followed by a zero byte, as lower-case hex.
std::string phrasesHash(const std::vector<phrase>& phrases);
// The name is, byte for byte, a phrase in effect, an ImageNet-1k class or a Places365
// category.
bool knownLabelName(const std::string& root, std::string_view name);

// The ImageNet-1k class names, position i naming a classifier's output i.
std::span<const std::string> imagenetClasses();
// The Places365 category names; empty when this build carries no list.
std::span<const std::string> places365Classes();
// Puts a Places365 list in place for the scope; the earlier one comes back when it
// goes. Not for use beside running label work.
class Places365ForTest {
 public:
  explicit Places365ForTest(std::vector<std::string> names);
  ~Places365ForTest();
  Places365ForTest(const Places365ForTest&) = delete;
  Places365ForTest& operator=(const Places365ForTest&) = delete;

 private:
  const std::vector<std::string>* saved_;
  std::vector<std::string> names_;
};

// The k phrases nearest to vec by cosine, best first (equal scores by name); phrase
// vectors of another length are left out.
std::vector<PhraseScore> rankPhrases(const std::vector<float>& vec, const std::vector<phraseVec>& phrases, int k);
// Stored label rows grouped into files: the paths in folder, in byte order, each with
// its rows by source and rank.
std::vector<FileLabel> fileLabelsFromStore(const std::vector<vectors::LabelScore>& rows, std::string_view folder);
// The rows to store for the scores of each path: an empty source becomes "clip", ranks
// count within one path and source, and the file facts come from rasters.
std::vector<vectors::LabelScore> storeScoresFromByPath(const std::map<std::string, std::vector<PhraseScore>>& by_path,
                                                       const std::map<std::string, labelRaster>& rasters);

}  // namespace zar::app
