// libFuzzer target: XML bytes through the process's one XML reader and the three
// readers over it: a feed's items (RSS items and Atom entries), an S3 listing's
// elements, and a WebDAV PROPFIND answer cut into batches as it arrives in pieces.
// A batch the PROPFIND cutter hands on is itself a well-formed document.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "remotes/s3/s3xml.h"
#include "remotes/webdav/webdav.h"
#include "roundtrip.h"
#include "xmlstream/reader.h"
#include "zizozaz/parse.h"

namespace {

// Counts events, as a handler that keeps nothing.
class Counter : public zar::xmlstream::Handler {
 public:
  zar::Status StartElement(const zar::xmlstream::Name&, std::span<const zar::xmlstream::Attribute>) override {
    depth_++;
    return {};
  }
  zar::Status EndElement(const zar::xmlstream::Name&) override {
    depth_--;
    return {};
  }
  int depth_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  Counter whole;
  (void)zar::xmlstream::Read(doc, whole);

  (void)zar::remotes::walkXML(doc, [](std::string_view, std::string_view) {});

  zar::zizozaz::ItemCallback items{[] { return zar::Status{}; },
                                   [](const zar::zizozaz::FeedItem& item) {
                                     for (const auto& c : item.Children) (void)c.Attr("href");
                                     return zar::Status{};
                                   }};
  (void)zar::zizozaz::streamFeedItems(doc, "channel", "item", items);
  (void)zar::zizozaz::streamFeedItems(doc, "feed", "entry", items);

  zar::remotes::streamWebDAVChildren cutter([](std::string_view batch) -> zar::Status {
    Counter c;
    if (auto st = zar::xmlstream::Read(batch, c); !st)
      zar::fuzz::Broken("a PROPFIND batch does not read back", std::string(batch) + " -> " + st.error().Message());
    return {};
  });
  // In pieces of a few bytes, as a slow answer arrives.
  const size_t piece = size > 0 ? 1 + data[0] % 61 : 1;
  zar::Status st;
  for (size_t off = 0; off < size && st; off += piece) st = cutter.Write(doc.substr(off, piece));
  if (st) (void)cutter.Finish();
  return 0;
}
