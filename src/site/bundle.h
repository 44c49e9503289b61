// The publish bundle of an export, "_bundle": one chrome per layout (its template,
// unfilled, with the style sheet link made site-absolute), one fragment per page (its
// title, kind, chrome, filled slots, live queries and sibling links) and, beside them,
// the catalogue. Also the composition of a page from chrome, fragment and menu, and the
// writer every compiled export file goes through. Files are written whole, without a
// temporary file: an export is written inside its stage folder, which is published as
// a whole. Pure functions apart from the file reads and writes; thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "files/docs/layout.h"
#include "site/catalog.h"
#include "site/fill.h"
#include "site/folders.h"
#include "site/nav.h"
#include "site/records.h"

namespace zar::site {

// The bundle record of one page.
struct Fragment {
  std::string ID;
  std::string Title;
  std::string Kind;
  std::string Chrome;
  std::optional<SlotMap> Slots;  // absent only when a writer had no map (null)
  std::map<std::string, ListingQuery> Queries;
  std::optional<SiblingNav> Siblings;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using F = Fragment;
    return json::Fields(Field("id", &F::ID), Field("title", &F::Title), Field("kind", &F::Kind),
                        Field("chrome", &F::Chrome, OmitEmpty), Field("slots", &F::Slots),
                        Field("queries", &F::Queries, OmitEmpty), Field("siblings", &F::Siblings, OmitEmpty));
  }
};

// Layout path (home-relative slash form) to the export-relative chrome written for it;
// one map per export, shared by every page compile of that export.
using ChromeMap = std::map<std::string, std::string>;

// "_bundle/chrome/<layout file name without its last extension>.html" ("default" for none).
std::string chromeRel(std::string_view layout_path);
// "_bundle/fragments/<id without outer slashes, or index>.json".
std::string fragmentRel(std::string_view id);

// The fragment record of a page.
Fragment pageFragment(std::string_view id, std::string_view title, std::string_view kind, std::string_view chrome,
                      const SlotMap& slots, const std::map<std::string, ListingQuery>& queries,
                      const SiblingNav* siblings);
// Writes the fragment of a page (folders made, an old file replaced).
Status writeFragment(std::string_view out_abs, std::string_view id, std::string_view title, std::string_view kind,
                     std::string_view chrome, const SlotMap& slots, const std::map<std::string, ListingQuery>& queries,
                     const SiblingNav* siblings);
// Writes a fragment record as it is.
Status writeFragmentRecord(std::string_view out_abs, const Fragment& frag);
// The fragment at an export-relative path; an empty record and the error on failure.
Result<Fragment> readFragment(std::string_view out_abs, std::string_view rel);

// The chrome of the layout in this export: the one chromes already records, else a new
// file named by chromeRel, or "<name>-N.html" (lowest free N from 2) while that name
// belongs to another layout or is already on disk, so layouts sharing a file name in
// different folders each keep their own template. The choice is recorded in chromes.
Result<std::string> writeChrome(std::string_view root, std::string_view out_abs, std::string_view layout_path,
                                const files::Layout& layout, ChromeMap& chromes);
// Every href="N", href="./N" and href="assets/N" (double quotes only) as href="/assets/N".
std::string rewriteStylesheetAbs(std::string_view text, std::string_view name);
// The chrome text at an export-relative path; "site: missing chrome" for an empty path.
Result<std::string> readChrome(std::string_view out_abs, std::string_view rel);
// The same two reads for a page served: the decoded file is shared while it is
// unchanged on disk.
Result<std::shared_ptr<const std::string>> readChromeShared(std::string_view out_abs, std::string_view rel);
Result<std::shared_ptr<const Fragment>> readFragmentShared(std::string_view out_abs, std::string_view rel);

// A page put together: slots filled, the menu repeated, sibling links placed, the empty
// title filled and, for a page that asks not to be indexed, the robots element added.
// frag is taken whole: its slots are filled in place.
std::string composeHTML(std::string_view chrome, const std::vector<menuItem>& menu, bool noindex, Fragment frag);
// Menu items whose links are relative file links between the page folders of an export.
std::vector<menuItem> diskMenu(const std::vector<CatalogPage>& pages, std::string_view current_id,
                               std::string_view home_id);

// Writes data as the whole file at abs (folders made 0755, file 0644, never through a
// link); an existing file is replaced by a new one, so a file that shares its bytes
// with another name (see exportWriter) is never written through.
Status writeExportFile(const std::string& abs, std::string_view data);

// Writes a tree's page files and fragments with writeExportFile on a few threads of its
// own, so the compile does not wait for the file system one file at a time; the files
// of one tree all lie in its stage, and nothing reads them before finish. put queues a
// file (waiting while many are queued); finish waits until every queued file is written
// and answers the first failure in queue order with the label it was queued with (the
// tree node whose compile wrote it). The destructor waits as well. put and finish are
// called from one thread.
//
// A file system lets one thread at a time add entries to a folder, and a thread that
// finds the folder taken sleeps: writers that share a folder take turns and wait for
// each other's wake-ups. So one thread makes every folder, in the order they are first
// needed, and each folder's files are written by one writer (the one with the fewest
// files when the folder's first came), so that the files of many folders go side by
// side while those of one folder go one after another.
//
// Given the export the stage replaces, a file whose bytes, owner and mode equal the
// file at the same place in that export becomes a second name of that file instead of
// a new one: an unchanged recompile then writes almost nothing, and the files keep the
// size and time the index already holds for them.
class exportWriter {
 public:
  exportWriter();
  // root, when given, lends the kept folders of the project to the stage's folders.
  exportWriter(std::string stage_abs, std::string previous_abs, std::string root = {});
  ~exportWriter();
  exportWriter(const exportWriter&) = delete;
  exportWriter& operator=(const exportWriter&) = delete;

  // announce, when not empty, is told to the writer's listener with abs once the file
  // is written (not when it became a second name of the replaced export's file).
  void put(std::string abs, std::string data, std::string label, std::string announce = {});
  // The listener of announced files, called on the writer threads; set before the first put.
  void announceTo(std::function<void(const std::string& announce, const std::string& abs)> fn);
  // Files that will be put soon, in the order they will be: their folders are made
  // from now on, ahead of them.
  void expect(const std::vector<std::string>& files);
  struct failure {
    std::string label;
    Error error;
  };
  std::optional<failure> finish();
  // After finish: the files that are second names of the replaced export's files.
  std::vector<std::string> kept();

 private:
  struct item {
    uint64_t seq = 0;
    std::string abs;
    std::string data;
    std::string label;
    std::string announce;
    size_t folder = 0;  // index in folders_made_
  };
  // A folder files go to; made once, by the folder thread.
  struct folder {
    std::string dir;
    bool made = false;
    std::optional<Error> error;  // why it could not be made
  };
  static constexpr size_t kNoFolder = SIZE_MAX;
  // One writer's files, in queue order.
  struct lane {
    std::deque<item> queue;
    size_t files = 0;  // every file ever given to it
    bool idle = false;  // asleep until enough files wait
    size_t awaits = kNoFolder;  // the folder its first file waits for
    std::condition_variable_any ready;
  };
  // Where the files of one folder go.
  struct route {
    size_t folder = 0;
    lane* writer = nullptr;  // none until its first file is put
  };
  void runFolders(const std::stop_token& stop);
  void runLane(lane& l, const std::stop_token& stop);
  // Where the files of dir go, its folder asked for when it is new.
  route& folderLocked(const std::string& dir);
  // The folder a file of dir goes to and its writer, chosen when its first file comes.
  std::pair<size_t, lane*> routeLocked(const std::string& dir);
  // True when abs became a second name of the replaced export's file.
  Result<bool> write(const std::string& abs, std::string_view data) const;

  std::string stage_;     // the stage the files go to
  std::string previous_;  // the export it replaces; empty when there is none
  // The stage's folders, made from the kept folders of the project when given one.
  std::unique_ptr<stageFolders> folders_;
  std::function<void(const std::string&, const std::string&)> announce_;

  std::mutex mu_;
  std::condition_variable_any folders_wanted_;  // a folder waits to be made, or finish waits
  // An item was taken or written. Told after every file, and waited for without a stop
  // token: the plain kind, whose telling costs nothing while nobody waits.
  std::condition_variable settled_;
  std::vector<folder> folders_made_;  // in the order files first needed them
  std::unordered_map<std::string, route> routes_;  // by folder path
  size_t next_folder_ = 0;     // the first folder the folder thread has not taken
  bool folders_idle_ = false;  // the folder thread sleeps
  size_t awaiting_ = 0;        // writers waiting for a folder
  std::vector<std::unique_ptr<lane>> lanes_;
  uint64_t next_seq_ = 0;
  size_t queued_ = 0;  // items of every lane not yet taken
  size_t busy_ = 0;    // items taken and not yet written
  bool draining_ = false;  // finish waits: a single queued file wakes a writer
  std::optional<std::pair<uint64_t, failure>> failed_;  // the earliest failure by seq
  std::vector<std::string> kept_;
  std::vector<std::jthread> threads_;  // last: stopped and joined before the state goes
};

}  // namespace zar::site
