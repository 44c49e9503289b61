#include "plugins/host/patterns.h"

namespace zar::plugins {

const base::Regex& VolumePathPattern() {
  static const base::Regex re = base::Regex::MustCompile(R"(^@[a-z][a-z0-9._-]*/.+$)");
  return re;
}

const base::Regex& VolumeIDPattern() {
  static const base::Regex re = base::Regex::MustCompile(R"(^[a-z0-9][a-z0-9-]{0,31}$)");
  return re;
}

const base::Regex& QuarantineReasonPattern() {
  static const base::Regex re = base::Regex::MustCompile(R"(^[a-z][a-z0-9._-]{0,127}$)");
  return re;
}

const base::Regex& ScriptPreloadPattern() {
  static const base::Regex re = base::Regex::MustCompile(R"((?i)<script[^>]+src=["']([^"']+)["'])");
  return re;
}

const base::Regex& StylesheetPreloadPattern() {
  static const base::Regex re = base::Regex::MustCompile(
      R"((?i)<link[^>]+rel=["']stylesheet["'][^>]+href=["']([^"']+)["']|(?i)<link[^>]+href=["']([^"']+)["'][^>]+rel=["']stylesheet["'])");
  return re;
}

const base::Regex& StateKeyPattern() {
  static const base::Regex re = base::Regex::MustCompile(R"(^[a-zA-Z0-9._-]+$)");
  return re;
}

}  // namespace zar::plugins
