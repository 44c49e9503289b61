// The label vocabulary: the built-in phrases, the grammar of phrases.txt, the phrase
// list in effect, its hash and the class-name lists carried in the executable.
#include <atomic>
#include <cstdio>

#include "app/vectors/labels.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "embedded/embedded.h"
#include "project/project.h"

namespace zar::app {
namespace {

// The longest line phrases.txt may hold: a longer one ends the reading there.
constexpr size_t kMaxPhraseLine = 65535;
// phrases.txt is a short list written by hand; a larger file is not read at all.
constexpr size_t kMaxPhrasesFile = size_t{16} << 20;
constexpr size_t kMaxPhraseName = 80;

// The built-in names in order; a prompt given here replaces "a photo of a <name>".
struct builtinRow {
  const char* name;
  const char* prompt;
};
constexpr builtinRow kBuiltinRows[] = {
    {"people", "a photo of people"},
    {"portrait", "a portrait photograph"},
    {"crowd", nullptr},
    {"party", nullptr},
    {"indoor", "a photo of an indoor scene"},
    {"outdoor", "a photo of an outdoor scene"},
    {"nature", "a photo of nature"},
    {"landscape", "a landscape photograph"},
    {"city", nullptr},
    {"street", nullptr},
    {"building", nullptr},
    {"water", "a photo of water"},
    {"sky", "a photo of the sky"},
    {"night", "a photo taken at night"},
    {"food", "a photo of food"},
    {"animal", "a photo of an animal"},
    {"plant", nullptr},
    {"vehicle", nullptr},
    {"text", "a photo of text"},
    {"screenshot", "a screenshot"},
    {"document", nullptr},
    {"art", "a photo of artwork"},
    {"beach", nullptr},
    {"forest", nullptr},
    {"mountain", nullptr},
    {"lake", nullptr},
    {"river", nullptr},
    {"ocean", "a photo of the ocean"},
    {"snow", "a photo of snow"},
    {"desert", nullptr},
    {"garden", nullptr},
    {"park", nullptr},
    {"field", nullptr},
    {"sunset", nullptr},
    {"sunrise", nullptr},
    {"rain", "a photo of rain"},
    {"fog", "a photo of fog"},
    {"kitchen", nullptr},
    {"living room", nullptr},
    {"bedroom", nullptr},
    {"bathroom", nullptr},
    {"office", "a photo of an office"},
    {"classroom", nullptr},
    {"shop", nullptr},
    {"restaurant", nullptr},
    {"cafe", nullptr},
    {"bar", nullptr},
    {"church", nullptr},
    {"museum", nullptr},
    {"library", nullptr},
    {"hospital", nullptr},
    {"airport", "a photo of an airport"},
    {"station", "a photo of a train station"},
    {"bridge", nullptr},
    {"house", nullptr},
    {"car", nullptr},
    {"bicycle", nullptr},
    {"boat", nullptr},
    {"train", nullptr},
    {"airplane", "a photo of an airplane"},
    {"bus", nullptr},
    {"dog", nullptr},
    {"cat", nullptr},
    {"bird", nullptr},
    {"flower", nullptr},
    {"tree", nullptr},
    {"child", nullptr},
    {"baby", nullptr},
    {"wedding", nullptr},
    {"concert", nullptr},
    {"sport", "a photo of a sporting event"},
    {"market", nullptr},
    {"receipt", nullptr},
    {"whiteboard", nullptr},
    {"map", nullptr},
    {"sign", nullptr},
    {"menu", nullptr},
    {"letter", nullptr},
    {"book", nullptr},
    {"newspaper", nullptr},
    {"computer", nullptr},
    {"phone", nullptr},
    {"diagram", nullptr},
    {"chart", nullptr},
    {"drawing", nullptr},
    {"painting", nullptr},
    {"sculpture", nullptr},
    {"interior", "a photo of an interior"},
    {"architecture", "a photo of architecture"},
    {"ruins", "a photo of ruins"},
    {"castle", nullptr},
    {"tower", nullptr},
    {"road", nullptr},
    {"path", nullptr},
    {"crowd outdoors", nullptr},
    {"selfie", "a selfie photograph"},
    {"black and white", "a black and white photograph"},
    {"close up", "a close-up photograph"},
    {"aerial", "an aerial photograph"},
    {"underwater", "an underwater photograph"},
    {"food on a table", "a photo of food on a table"},
    {"drink", nullptr},
    {"fire", nullptr},
    {"smoke", "a photo of smoke"},
    {"moon", "a photo of the moon"},
    {"stars", "a photo of stars"},
    {"cloud", "a photo of clouds"},
};

// The non-empty lines of an embedded list, in order; none when the build carries no
// such file.
std::vector<std::string> embeddedNames(std::string_view path) {
  std::vector<std::string> out;
  std::optional<std::string_view> text = embedded::Find(path);
  if (!text) return out;
  for (std::string& line : base::Split(*text, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

const std::vector<std::string>& embeddedPlaces365() {
  static const std::vector<std::string> names = embeddedNames("assets/vectors/places365-classes.txt");
  return names;
}

std::atomic<const std::vector<std::string>*> places365Replaced{nullptr};

}  // namespace

const std::vector<phrase>& builtinPhrases() {
  static const std::vector<phrase> list = [] {
    std::vector<phrase> out;
    for (const builtinRow& r : kBuiltinRows) {
      out.push_back(phrase{r.name, r.prompt ? std::string(r.prompt) : std::string("a photo of a ") + r.name});
    }
    return out;
  }();
  return list;
}

bool validPhraseName(std::string_view name) {
  if (name.empty() || name.size() > kMaxPhraseName) return false;
  for (size_t i = 0; i < name.size();) {
    base::Rune r = base::DecodeRune(name.substr(i));
    // An invalid byte decodes as U+FFFD, which is no letter.
    if (r.cp == base::kRuneError && r.width == 1) return false;
    if (!(base::IsLetter(r.cp) || base::IsDigit(r.cp) || r.cp == ' ' || r.cp == '-' || r.cp == '_')) return false;
    i += r.width;
  }
  return true;
}

std::optional<phrase> parsePhraseLine(std::string_view line) {
  phrase p;
  const size_t tab = line.find('\t');
  std::string_view after = tab == std::string_view::npos ? std::string_view() : base::TrimUnicodeSpace(line.substr(tab + 1));
  if (tab != std::string_view::npos && !after.empty()) {
    p.name = std::string(base::TrimUnicodeSpace(line.substr(0, tab)));
    p.prompt = std::string(after);
  } else {
    p.name = std::string(line);
    p.prompt = "a photo of " + p.name;
  }
  if (!validPhraseName(p.name)) return std::nullopt;
  return p;
}

std::pair<bool, std::vector<phrase>> parsePhrasesFile(std::string_view text) {
  bool replace = false;
  bool directive_open = true;  // no directive and no phrase line seen yet
  std::vector<phrase> out;
  std::map<std::string, size_t, std::less<>> at;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.size() > kMaxPhraseLine) break;
    std::string_view line = base::TrimUnicodeSpace(raw);
    if (line.empty()) continue;
    if (line.front() == '#') {
      if (directive_open && base::EqualFold(base::TrimUnicodeSpace(line.substr(1)), "replace")) {
        replace = true;
        directive_open = false;
      }
      continue;
    }
    if (directive_open) {
      directive_open = false;
      if (base::EqualFold(line, "replace")) {
        replace = true;
        continue;
      }
    }
    std::optional<phrase> p = parsePhraseLine(line);
    if (!p) {
      std::fprintf(stderr, "zar: phrases.txt: skip %s\n", base::Quote(line).c_str());
      continue;
    }
    if (auto it = at.find(p->name); it != at.end()) {
      out[it->second].prompt = std::move(p->prompt);
      continue;
    }
    at.emplace(p->name, out.size());
    out.push_back(*std::move(p));
  }
  return {replace, std::move(out)};
}

std::vector<phrase> resolvePhrases(const std::string& root) {
  Result<std::string> text = base::ReadFileLimited(base::Join(project::Dir(root), "phrases.txt"), kMaxPhrasesFile);
  if (!text) {
    if (!text.error().Is(base::ErrNotExist)) {
      std::fprintf(stderr, "zar: phrases.txt: %s\n", text.error().Message().c_str());
    }
    return builtinPhrases();
  }
  auto [replace, listed] = parsePhrasesFile(*text);
  if (replace) return listed.empty() ? builtinPhrases() : listed;
  std::vector<phrase> out = builtinPhrases();
  std::map<std::string, size_t, std::less<>> at;
  for (size_t i = 0; i < out.size(); ++i) at.emplace(out[i].name, i);
  for (phrase& p : listed) {
    if (auto it = at.find(p.name); it != at.end()) {
      out[it->second].prompt = std::move(p.prompt);
      continue;
    }
    at.emplace(p.name, out.size());
    out.push_back(std::move(p));
  }
  return out;
}

std::string phrasesHash(const std::vector<phrase>& phrases) {
  base::Sha256 h;
  const char zero = 0;
  for (const phrase& p : phrases) {
    h.Update(p.name);
    h.Update(std::string_view(&zero, 1));
    h.Update(p.prompt);
    h.Update(std::string_view(&zero, 1));
  }
  return h.FinalHex();
}

std::span<const std::string> imagenetClasses() {
  static const std::vector<std::string> names = embeddedNames("assets/vectors/imagenet-classes.txt");
  return names;
}

std::span<const std::string> places365Classes() {
  if (const std::vector<std::string>* r = places365Replaced.load()) return *r;
  return embeddedPlaces365();
}

Places365ForTest::Places365ForTest(std::vector<std::string> names)
    : saved_(places365Replaced.load()), names_(std::move(names)) {
  places365Replaced.store(&names_);
}

Places365ForTest::~Places365ForTest() { places365Replaced.store(saved_); }

bool knownLabelName(const std::string& root, std::string_view name) {
  for (const phrase& p : resolvePhrases(root)) {
    if (p.name == name) return true;
  }
  for (std::span<const std::string> list : {imagenetClasses(), places365Classes()}) {
    for (const std::string& n : list) {
      if (n == name) return true;
    }
  }
  return false;
}

}  // namespace zar::app
