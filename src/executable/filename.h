// Safe project file names from untrusted suggestions: the name a provider or plugin
// suggests for an artifact, the names of entries inside packages, destinations that take
// a suggested extension, the folder beside a package that receives its entries, and the
// numbered variants tried for a free name. Every function answers a name and never
// fails ("artifact", "extracted" or "file_files" are the last resort). Pure; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace zar::executable {

// One path element: the last element of suggested (with '\' read as '/'), else the
// fallback, else "artifact"; sanitised, with the fallback extension appended to a name
// without a dot, and made from the fallback again when the result is no portable name.
std::string SafeFilename(std::string_view suggested, std::string_view fallback, std::string_view fallback_ext);
// A name taken from inside a package as one portable path element; "extracted" when
// nothing usable is left. A device stem before the first dot gains a leading "_".
std::string SanitizeImportedName(std::string_view name);
// dest with every segment sanitised and, when its last segment lacks it, the suggested
// name's extension appended; a volume path keeps its volume.
std::string DestWithSuggestedFilename(std::string_view dest, std::string_view suggested);
// The folder beside a package that receives what is extracted from it: the package's
// stem and "_files", in the package's folder ("roms/game.zip" gives "roms/game_files").
std::string UniqueBesideDir(std::string_view project_path);
// The n-th numbered variant: "game.rom" with 2 gives "game 2.rom"; n <= 0 gives the
// trimmed name.
std::string NumberedFilename(std::string_view name, int n);

// Control characters dropped, the nine characters no platform allows in a name replaced
// by "_", trimmed, trailing dots removed, a device stem before the last dot prefixed.
std::string sanitizeFilename(std::string_view name);
// NUL, AUX, CON, PRN, COM1-COM9 or LPT1-LPT9, in any case.
bool windowsDeviceStem(std::string_view stem);
// The extension of the four media types that have one here (".png", ".txt", ".svg",
// ".json"); "" for every other type.
std::string mimeFallbackExt(std::string_view mime);
// A base name from an entry id: what follows its last ":", with everything but letters,
// digits, "-" and "_" turned into "_"; "artifact" when nothing is left.
std::string fallbackBaseFromEntry(std::string_view entry_id);
// Whether name ends in ext (a "." added when missing), compared without regard to case.
bool hasExtFold(std::string_view name, std::string_view ext);

}  // namespace zar::executable
