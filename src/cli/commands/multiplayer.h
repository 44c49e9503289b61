// Package-private `multiplayer` command: the identity words (multiplayer.cpp) and the
// room, invitation, member and folder-state words (multiplayer_rooms.cpp). Each run
// finds its project, makes one multiplayer engine, calls one operation and prints the
// result; nothing survives between runs. Usage errors exit 2, failures 1.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "multiplayer/engine.h"

namespace zar::multiplayer {
struct BindingStatus;
struct ParticipantStatus;
}  // namespace zar::multiplayer

namespace zar::cli {

struct Invocation;

int runMultiplayer(const Invocation& inv);
int cmdMultiplayer(std::ostream& out, std::ostream& err, const std::string& root,
                   std::span<const std::string> words);

// The project root from the --root option or the working directory; the failure is
// printed before it is returned.
Result<std::string> discoverRoot(std::ostream& err, const std::string& root);
// As discoverRoot, except that a first word not starting with "-" or "zar://" names the
// project folder and is taken off the words.
Result<std::pair<std::string, std::vector<std::string>>> discoverMultiplayerRoot(
    std::ostream& err, const std::string& root, std::span<const std::string> words);

// The engine of the project discoverMultiplayerRoot finds, with the words left in rest;
// the failure is printed before it is returned.
Result<multiplayer::Engine> engineFor(std::ostream& err, const std::string& root, std::span<const std::string> words,
                                      std::vector<std::string>& rest);

// How one word of a value flag read: not this flag, its value taken, or no value left.
enum class flagRead { other, value, missing };
// Reads --name VALUE or --name=VALUE at words[i], moving i past the value.
flagRead readValueFlag(std::span<const std::string> words, size_t& i, std::string_view name, std::string& value);

// The room words, given the engine by the dispatcher or by `invite`.
int cmdMultiplayerCreate(std::ostream& out, std::ostream& err, multiplayer::Engine& eng,
                         std::span<const std::string> words);
int cmdMultiplayerJoin(std::ostream& out, std::ostream& err, multiplayer::Engine& eng,
                       std::span<const std::string> words);
int cmdMultiplayerInvite(std::ostream& out, std::ostream& err, const std::string& root,
                         std::span<const std::string> words);
int cmdMultiplayerRevoke(std::ostream& out, std::ostream& err, const std::string& root,
                         std::span<const std::string> words);
int cmdMultiplayerAccess(std::ostream& out, std::ostream& err, const std::string& root,
                         std::span<const std::string> words);
int cmdMultiplayerFolderAction(std::ostream& out, std::ostream& err, const std::string& root, std::string_view word,
                               std::span<const std::string> words);
int cmdMultiplayerLeave(std::ostream& out, std::ostream& err, const std::string& root,
                        std::span<const std::string> words);

// The sync words (multiplayer_sync.cpp): push, pull, watch and status.
int cmdMultiplayerSync(std::ostream& out, std::ostream& err, const std::string& root, std::string_view word,
                       std::span<const std::string> words);
struct pushWords {
  std::string volume;
  std::string path;
  bool json = false;
};
struct pullWords {
  std::string volume;
  bool json = false;
};
// The words of push and pull after the project folder; the complaint is printed as
// "zar: " and its text, exit 2.
Result<pushWords> parseMultiplayerPush(std::span<const std::string> words);
Result<pullWords> parseMultiplayerPull(std::span<const std::string> words);
// The display name, or the first 8 bytes of the person key and "…".
std::string participantLabel(const multiplayer::ParticipantStatus& p);
// The text report of status: labels in a column of 13 characters.
void writeMultiplayerStatus(std::ostream& out, std::string_view project, std::string_view identity_folder,
                            std::string_view display_name, std::string_view hub,
                            const std::vector<multiplayer::BindingStatus>& bindings);

// The --ttl value in days: one trailing "d" dropped, an integer read as a text scanner
// reads one, refused unless above 0 or when its seconds do not fit in 64 bits.
Result<int64_t> parseInviteTTLDays(std::string_view text);

}  // namespace zar::cli
