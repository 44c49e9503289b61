// The reader of a command's words: its flags (switches and value flags), which may
// stand before, between or after the positional words, read left to right. Each
// command sets one up with its flags and the options in which its words differ, then
// reads once. A reader keeps references to the command's targets; it is used on the
// command's thread and not shared.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zar::cli {

// Whether a value flag also takes its value joined to it in one word ("--name=value").
enum class Joined { Accepted, Refused };

class Flags {
 public:
  // name switches on on; repeats allowed.
  Flags& Switch(std::string_view name, bool& on);
  // name runs set each time it stands (switches that choose a value, the later winning).
  Flags& Switch(std::string_view name, std::function<void()> set);
  // name takes the next word as its value, whatever it looks like; a later one wins.
  Flags& Value(std::string_view name, std::string& value, Joined joined = Joined::Accepted);
  // As Value, the value handed to take, whose error ends the reading (checked numbers).
  Flags& Value(std::string_view name, std::function<Status(std::string_view)> take,
               Joined joined = Joined::Accepted);
  // The error when the last value flag added stands last without its value (default
  // "<name> requires a value").
  Flags& Missing(std::string message);

  // Positional words go to words. Without a positional taker every word that is not a
  // flag is refused as "unknown flag <word>", as commands whose words are all flags do.
  Flags& Words(std::vector<std::string>& words);
  // Each positional word goes to take in order; its error ends the reading, so a word
  // refused there is reported before any later unknown flag.
  Flags& Words(std::function<Status(const std::string&)> take);
  // A word beginning with "-" that is no flag here is a positional word too (a frame
  // that reads its own switches and hands the rest on). Default: "unknown flag <word>".
  Flags& KeepUnknown();
  // "--" ends the reading; the words after it are returned unread. Default: "--" is
  // a word like any other beginning with "-".
  Flags& StopAtDashes();
  // The first word that is not a flag here ends the reading and is returned with
  // the words after it (options read before a command word).
  Flags& StopAtWord();

  // Reads args; the words left unread by StopAtDashes or StopAtWord, else none.
  Result<std::span<const std::string>> Read(std::span<const std::string> args) const;
  // Whether args[i] is one of the flags; a match is applied and leaves i on the last
  // word it used (its value when given apart).
  Result<bool> Take(std::span<const std::string> args, size_t& i) const;

 private:
  struct Flag {
    std::string name;
    bool* on = nullptr;                               // a switch that sets a bool
    std::function<void()> set;                        // a switch that runs set
    std::string* value = nullptr;                     // a value flag into a string
    std::function<Status(std::string_view)> take;     // a value flag through a check
    Joined joined = Joined::Accepted;
    std::string missing;                              // empty: "<name> requires a value"
    bool takesValue() const { return value != nullptr || static_cast<bool>(take); }
  };
  Status apply(const Flag& f, std::string_view value) const;

  // The flags in the order added; names are matched exactly and case-sensitively, and
  // the first flag that takes a word wins (a name added twice, the first refusing the
  // joined form, reads "--name value" and "--name=value" through different takers).
  std::vector<Flag> flags_;
  std::vector<std::string>* words_ = nullptr;
  std::function<Status(const std::string&)> take_word_;
  bool keep_unknown_ = false;
  bool stop_at_dashes_ = false;
  bool stop_at_word_ = false;
};

}  // namespace zar::cli
