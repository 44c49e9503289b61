// The regular expressions of the plugin host's inputs, compiled once on first use (RE2
// syntax, as written here exactly). They are literals whose validity the tests prove,
// so compiling them cannot fail. The trust-store key-id and plugin-id-pattern
// expressions live with the trust rules in trust/. Safe from any thread.
#pragma once

#include "base/regex.h"

namespace zar::plugins {

// A project file path in volume form, taken by host calls: `^@[a-z][a-z0-9._-]*/.+$`.
const base::Regex& VolumePathPattern();
// A volume id taken by host calls: `^[a-z0-9][a-z0-9-]{0,31}$`.
const base::Regex& VolumeIDPattern();
// A quarantine reason: `^[a-z][a-z0-9._-]{0,127}$`.
const base::Regex& QuarantineReasonPattern();
// The script preloads of a package runtime document; group 1 is the source.
const base::Regex& ScriptPreloadPattern();
// The stylesheet preloads of a package runtime document, the two attributes in either
// order; group 1 or group 2 is the address.
const base::Regex& StylesheetPreloadPattern();
// A plugin state key: `^[a-zA-Z0-9._-]+$`.
const base::Regex& StateKeyPattern();

}  // namespace zar::plugins
