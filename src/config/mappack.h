// One row of the map pack catalogue: the element of the configuration's [maps]
// packs list and of the packs the maps subsystem downloads and cuts. The
// configuration stores it, so the record lives here; maps names it maps::Entry. A
// plain value record; copy it freely between threads.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace zar::config {

// A map pack. Every member but Name is left out of TOML and JSON when empty or 0.
struct Entry {
  std::string Name;         // name: the pack's name, required
  std::string Label;        // label: display label
  std::string URL;          // url: address of the pack file
  std::string SHA;          // sha256: SHA-256 of that file in hexadecimal
  int64_t Bytes = 0;        // bytes: its size
  std::string License;      // license
  std::string Attribution;  // attribution
  int64_t MaxZoom = 0;      // maxZoom: highest zoom level of the pack
  std::string BBox;         // bbox: "west,south,east,north", checked by the maps subsystem

  bool operator==(const Entry&) const = default;
  static constexpr auto JsonFields() {
    using json::Field, json::OmitEmpty;
    return json::Fields(Field("name", &Entry::Name), Field("label", &Entry::Label, OmitEmpty),
                        Field("url", &Entry::URL, OmitEmpty), Field("sha256", &Entry::SHA, OmitEmpty),
                        Field("bytes", &Entry::Bytes, OmitEmpty), Field("license", &Entry::License, OmitEmpty),
                        Field("attribution", &Entry::Attribution, OmitEmpty),
                        Field("maxZoom", &Entry::MaxZoom, OmitEmpty), Field("bbox", &Entry::BBox, OmitEmpty));
  }
};

}  // namespace zar::config
