// Handing things to the user's desktop: opening a URL or file with its default
// application and showing a file in the file manager. Programs run without a
// shell, with the target as one argument. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::platform {

// The programs the desktop calls go through; tests point them at fake scripts.
// A name without a slash is looked up in our PATH.
struct DesktopCommands {
  std::string opener = "xdg-open";  // opener TARGET
  std::string bus_call = "gdbus";   // gdbus call --session ... (D-Bus method call)
  std::string bus_send = "dbus-send";  // the same call where gdbus is missing
};

// Opens target (a URL or a file path) with the desktop's default handler, detached from us.
Status OpenInDesktop(std::string_view target, const DesktopCommands& cmds = {});
// Shows path selected in the file manager (D-Bus FileManager1.ShowItems through gdbus,
// else dbus-send); when no file manager answers, opens the folder holding it.
Status RevealInFileManager(std::string_view path, const DesktopCommands& cmds = {});
// "file://" and the absolute path with every byte but unreserved ones and '/' percent-encoded.
std::string FileUri(std::string_view abs_path);

}  // namespace zar::platform
