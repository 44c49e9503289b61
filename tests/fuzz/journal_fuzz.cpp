// libFuzzer target: a binary commit journal's bytes as recovery reads them (the record,
// then the checks of its names and paths against a volume root); a journal that reads
// must write and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/binary/journal.h"
#include "app/binary/stage.h"
#include "base/fsutil.h"
#include "base/json_record.h"
#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // Journal names come from a folder listing: the first bytes stand in for one.
  std::string_view name = std::string_view(bytes).substr(0, 64);
  zar::app::isBinaryJournalName(name);
  zar::app::binaryJournalID(name);
  zar::app::binaryCommitJournal j;
  if (!zar::json::Decode(bytes, j)) return 0;
  zar::app::binaryPathWithinRoot(zar::fuzz::EmptyFolder("zar-fuzz-journal-"), j.Target);
  zar::app::binaryPathWithinRoot(zar::fuzz::EmptyFolder("zar-fuzz-journal-"), j.Stage);
  zar::fuzz::RoundTrip(j, [](std::string_view text) -> zar::Result<zar::app::binaryCommitJournal> {
    zar::app::binaryCommitJournal back;
    ZAR_CHECK(zar::json::Decode(text, back));
    return back;
  });
  return 0;
}
