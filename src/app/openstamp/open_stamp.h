// The open stamp: the proof that lets an engine for the project information alone (the
// info command's) leave out the parts whose open reads the document types, the plugins
// and the sets included beside the executable. Such an engine that had to open whole
// writes the stamp at its close, when neither its open nor its close changed an input of
// those parts and neither said anything. The stamp holds the facts (type, mode, device,
// inode, size and times) of every file and folder those parts read or empty, with the
// program's build and executable, the project root, the user and the configuration as
// loaded. While every fact is as recorded a whole open would read the same inputs, and
// so do and say what it did then: nothing. Facts are recorded only on local file systems
// and when every change time lies far enough back that a later change must show as a
// later one (base::SettledBefore); a clock set back is the exception every build tool
// shares. The stamp lives in .zevarizov/cache; without it, the engine opens whole.
// Used by the opening and closing thread of one engine; not shared between threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/timefmt.h"

namespace zar::config {
struct Config;
}  // namespace zar::config

namespace zar::app {

// The places the open and close of the parts left out read or empty, as each part names
// them (EnginePart::ListOpenInputs), with the executable they are found beside.
class OpenInputs {
 public:
  explicit OpenInputs(std::string executable) : executable_(std::move(executable)) {}
  // The running program's file, links resolved; the included sets lie beside it.
  const std::string& Executable() const { return executable_; }
  // A file or folder the open reads, with everything below a folder; a place named
  // twice (the release marker of both included sets) is looked at once.
  void Read(std::string path) {
    if (std::find(read_.begin(), read_.end(), path) == read_.end()) read_.push_back(std::move(path));
  }
  // A place the open empties: a stamp is written only while it is missing.
  void Emptied(std::string path) { emptied_.push_back(std::move(path)); }

  const std::vector<std::string>& read() const { return read_; }
  const std::vector<std::string>& emptied() const { return emptied_; }

 private:
  std::string executable_;
  std::vector<std::string> read_, emptied_;
};

class OpenStamp {
 public:
  // The program as a stamp names it: its build and its executable's real path.
  struct Program {
    std::string Build;
    std::string Executable;
  };
  // The running program; an empty build when it has none, and then no stamp holds.
  static Program ThisProgram();

  // The stamp of the project at root for the engine's configuration as it was loaded.
  OpenStamp(std::string root, const config::Config& cfg, Program program = ThisProgram());

  const Program& program() const { return program_; }

  // Whether the project's stamp holds: written for this program, project, user and
  // configuration, with every fact it records as it is now.
  bool Holds() const;
  // The facts of the inputs as they are now, every folder listed, before a whole open.
  void TakeBefore(const OpenInputs& inputs);
  // At the close of the whole open that followed TakeBefore, when it said nothing:
  // writes the stamp when the inputs are as they were before and their facts settled.
  // A stamp that cannot be written is no failure: the next engine opens whole.
  void Record(const OpenInputs& inputs) const;

  // The stamp's file in the project.
  static std::string Path(const std::string& root);

 private:
  std::string root_;
  Program program_;
  std::string head_;                   // the lines naming program, project, user and configuration
  std::optional<std::string> before_;  // the inputs' facts before the open, when they could be taken
  int64_t since_ = 0;                  // base::FsClockNow just before they were taken
};

// The facts of the index that the project information shows, kept beside the open
// stamp for the info command's engines: opening the index reads and parses its whole
// schema, which costs such a command more than all the rest of its work together. They
// are kept with the facts of the index file and of its write-ahead log, taken before
// and after the read that gave them, under the open stamp's rules (this program,
// project and user; settled facts on a local file system), and answer while both files
// are as recorded: every change of the index writes one of them.
// Used by one thread of one engine; not shared between threads.
class IndexFactsStamp {
 public:
  struct Facts {
    std::optional<base::Time> ScannedAt;  // the home volume's scan time
    bool ScanInterrupted = false;
    bool operator==(const Facts&) const = default;
  };

  // The stamp of the index file store of the project at root.
  IndexFactsStamp(std::string root, std::string store, const OpenStamp::Program& program);

  // The kept facts, when the index is as it was when they were kept.
  std::optional<Facts> Load() const;
  // The index's facts now, just before it is read.
  void TakeBefore();
  // After the read that followed TakeBefore gave facts: keeps them when the index is as
  // it was before and its facts are settled. Not keeping them is no failure.
  void Record(const Facts& facts) const;

  // The stamp's file in the project.
  static std::string Path(const std::string& root);

 private:
  std::optional<std::string> factsOfIndex(int64_t since, bool* settled) const;

  std::string root_, store_;
  std::string head_;                   // the lines naming program, project, index and user
  std::optional<std::string> before_;  // the index's facts before the read
  int64_t since_ = 0;                  // base::FsClockNow just before they were taken
};

}  // namespace zar::app
