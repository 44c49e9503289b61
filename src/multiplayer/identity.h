// Who this device is to a hub: the person key of the user's identity folder (carried
// from machine to machine), the device key of one project, the display name beside the
// person key, the identity folder's backup archive, and the two text forms of an
// invitation (the link a project prints and what a user pastes to join). Plain file
// and text work; nothing here talks to a hub. The functions are safe from any thread;
// an Identity is an immutable value.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::multiplayer {

class Client;

// A loaded identity. The private halves are read by request signing alone, and no
// output carries them.
class Identity {
 public:
  std::string Folder;        // the identity folder, cleaned, absolute
  std::string PersonPublic;  // 64 lowercase hex digits
  std::string DevicePublic;

  Identity() = default;
  // An identity from two 64-byte key files' contents (seed, then public key).
  Identity(std::string folder, std::string person_seed, std::string device_seed);

 private:
  friend class Client;
  std::string personSeed;  // the 64 bytes of person.key
  std::string deviceSeed;  // the 64 bytes of device.key
};

// Loads person.key from folder (absolute) and the device key at device_key_path,
// creating either when it is missing.
Result<Identity> LoadOrCreateIdentity(std::string_view folder, std::string_view device_key_path);
// The 64 bytes of the key file at path, made from a new key pair when there is none.
// Another process making the same file at the same moment wins: its key is read.
Result<std::string> loadOrCreateKey(const std::string& path);

Status ValidateDisplayName(std::string_view name);
// The stored display name of folder; "" when there is none.
Result<std::string> LoadDisplayName(std::string_view folder);
Status SetDisplayName(std::string_view folder, std::string_view name);

// Writes folder's person.key and display.txt into a gzip-compressed tar archive at
// output (created 0600: it holds the private key). On failure no output is left.
Status BackupIdentity(std::string_view folder, std::string_view output);
// Whether folder holds a usable identity; nothing is created or changed.
Status ValidateIdentityBackupFolder(std::string_view folder);

// "zar://join/<hub as one escaped path segment>/invite/<token>".
std::string FormatInviteURL(std::string_view hub_url, std::string_view token);

struct InviteInput {
  std::string Hub;
  std::string Token;
};
// An invite link, or a bare token whose hub is hub_url (the --hub option or the
// binding's hub).
Result<InviteInput> ParseInviteInput(std::string_view input, std::string_view hub_url);

// s without Unicode white space at either end.
std::string trimmedText(std::string_view s);

}  // namespace zar::multiplayer
