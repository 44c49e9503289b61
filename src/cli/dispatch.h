// Package-private spine of the command line: the global options, the dispatch table
// of command words, the feature gates and the run of one command line. Everything
// here is stateless except that the gates read the project of the working directory.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace zar::cli {

// The options read before the command word.
struct Globals {
  std::string root;               // the --root value; empty: found from the working directory
  bool help = false;              // -h or --help before the command word
  bool version = false;           // --version
  std::vector<std::string> rest;  // the command word and its arguments; empty without one
};

// What a handler is given; each handler takes the parts its command uses.
struct Invocation {
  std::ostream& out;
  std::ostream& err;
  int in_fd;                          // standard input, for the child modes
  std::string_view program;           // the program path, the first process argument
  std::string_view word;              // the command word
  const std::string& root;            // the --root value
  std::span<const std::string> args;  // the words after the command word
};

// A command handler; returns the process exit code, which run passes on unchanged.
using Handler = int (*)(const Invocation&);

// Reads the global options from the words after the program path.
Result<Globals> parseGlobal(std::span<const std::string> words);
// The whole run of one command line on the given writers (program path first).
int run(std::ostream& out, std::ostream& err, const std::vector<std::string>& args, int in_fd = 0);
// Prints the usage text of name (0), or the unknown-command message (2).
int writeCommandHelp(std::ostream& out, std::ostream& err, std::string_view name);

// The feature key that gates word ("convert", "canvases", "plugins"), or "" when none does.
std::string_view commandFeature(std::string_view word);
// The switches of the project found from the working directory and root; the error
// of finding or loading it, where every caller falls back to the built-in defaults.
Result<config::Features> featuresOrDefault(const std::string& root);
// The switches for the general help: the project's, or the defaults when it cannot be read.
config::Features helpFeatures(const std::string& root);
// 2 after printing the refusal when word is gated off in the project, else 0.
int refuseFeature(std::ostream& err, const std::string& root, std::string_view word);
// The 38 listed command words in their order, without those gated off by f.
std::vector<std::string_view> listedCommandsFor(const config::Features& f);
// listedCommandsFor the switches of the working directory's project (defaults on failure).
std::vector<std::string_view> listedCommands();

// The handler of a command word of the dispatch table; null for help, version, ask and
// unknown words, which run answers itself.
Handler handlerFor(std::string_view word);
// The handler of every command whose subsystem this build does not carry.
int notBuilt(const Invocation& inv);

}  // namespace zar::cli
