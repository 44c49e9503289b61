// The scan inspector "link": records the state of every managed link file on its index
// Record as a LinkIndex, so the index holds a state for each file the probe recognised.
// Stateless and shared by all scan threads; never fails a scan.
#pragma once

#include <string_view>

#include "files/index/inspector.h"

namespace zar::files {

class LinkInspector final : public Inspector {
 public:
  // Fills Link, LinkOK and Mime and drops the index text; never returns an error.
  Status Inspect(FileContext& ctx, Record& rec) const override;
  std::string_view Name() const override { return "link"; }
  // A regular file that starts with the link magic.
  bool Supports(FileContext& ctx) const override;
};

}  // namespace zar::files
