// Project statistics: totals, the text/binary split, extension rows, the largest files
// and folders, the top-level entries and one breakdown per volume, computed from index
// records held in memory. Pure: no files, no database, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/timefmt.h"
#include "files/index/record.h"

namespace zar::stats {

// The share of one extension on one volume.
struct ExtVolume {
  std::string Volume;
  int64_t Files = 0;
  int64_t Bytes = 0;
  bool operator==(const ExtVolume&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("volume", &ExtVolume::Volume), json::Field("files", &ExtVolume::Files),
                        json::Field("bytes", &ExtVolume::Bytes));
  }
};

// One extension row; "(none)" stands for records without an extension.
// The member named like its type is why the operator and the field table come first.
struct Extension {
  bool operator==(const Extension&) const = default;
  static constexpr auto JsonFields() {
    using Row = stats::Extension;
    return json::Fields(json::Field("extension", &Row::Extension), json::Field("files", &Row::Files),
                        json::Field("bytes", &Row::Bytes), json::Field("volumes", &Row::Volumes, json::OmitEmpty));
  }
  std::string Extension;
  int64_t Files = 0;
  int64_t Bytes = 0;
  std::vector<ExtVolume> Volumes;  // filled only when more than one volume is covered
};

// One folder or top-level entry, counted with everything below it.
struct DirStat {
  std::string Path;
  int64_t Bytes = 0;
  int64_t Files = 0;
  bool operator==(const DirStat&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &DirStat::Path), json::Field("bytes", &DirStat::Bytes),
                        json::Field("files", &DirStat::Files));
  }
};

// The breakdown of one volume.
struct VolumeStat {
  std::string ID;
  std::string Name;
  bool Home = false;
  int64_t Files = 0;
  int64_t Directories = 0;
  int64_t Bytes = 0;
  uint64_t Lines = 0;
  int64_t TextFiles = 0;
  int64_t BinaryFiles = 0;
  int64_t TextBytes = 0;
  int64_t BinaryBytes = 0;
  std::vector<Extension> Extensions;
  std::vector<DirStat> Folders;
  std::optional<base::Time> ScannedAt;
  bool operator==(const VolumeStat&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::NullIfEmpty;
    using json::OmitEmpty;
    return json::Fields(
        Field("id", &VolumeStat::ID), Field("name", &VolumeStat::Name, OmitEmpty),
        Field("home", &VolumeStat::Home, OmitEmpty), Field("files", &VolumeStat::Files),
        Field("directories", &VolumeStat::Directories), Field("bytes", &VolumeStat::Bytes),
        Field("lines", &VolumeStat::Lines), Field("textFiles", &VolumeStat::TextFiles),
        Field("binaryFiles", &VolumeStat::BinaryFiles), Field("textBytes", &VolumeStat::TextBytes),
        Field("binaryBytes", &VolumeStat::BinaryBytes), Field("extensions", &VolumeStat::Extensions, NullIfEmpty),
        Field("folders", &VolumeStat::Folders, NullIfEmpty), Field("scannedAt", &VolumeStat::ScannedAt, OmitEmpty));
  }
};

// The statistics of a project or of a selection of its volumes.
struct Statistics {
  int64_t Files = 0;
  int64_t Links = 0;
  int64_t Directories = 0;
  int64_t Bytes = 0;
  uint64_t Lines = 0;
  int64_t TextFiles = 0;
  int64_t BinaryFiles = 0;
  int64_t TextBytes = 0;
  int64_t BinaryBytes = 0;
  std::vector<Extension> Extensions;
  std::vector<files::Record> LargestFiles;
  std::vector<DirStat> LargestDirs;
  std::vector<DirStat> Folders;
  std::optional<base::Time> ScannedAt;
  std::vector<VolumeStat> Volumes;
  bool operator==(const Statistics&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::NullIfEmpty;
    using json::OmitEmpty;
    return json::Fields(
        Field("files", &Statistics::Files), Field("links", &Statistics::Links, OmitEmpty),
        Field("directories", &Statistics::Directories), Field("bytes", &Statistics::Bytes),
        Field("lines", &Statistics::Lines), Field("textFiles", &Statistics::TextFiles),
        Field("binaryFiles", &Statistics::BinaryFiles), Field("textBytes", &Statistics::TextBytes),
        Field("binaryBytes", &Statistics::BinaryBytes), Field("extensions", &Statistics::Extensions, NullIfEmpty),
        Field("largestFiles", &Statistics::LargestFiles, NullIfEmpty),
        Field("largestDirs", &Statistics::LargestDirs, NullIfEmpty),
        Field("folders", &Statistics::Folders, NullIfEmpty), Field("scannedAt", &Statistics::ScannedAt, OmitEmpty),
        Field("volumes", &Statistics::Volumes, OmitEmpty));
  }
};

// Input only: what the caller knows of one volume. A zero ScannedAt means never scanned.
struct VolumeMeta {
  std::string ID;
  std::string Name;
  bool Home = false;
  int64_t Directories = 0;
  base::Time ScannedAt;
};

// The full computation over records and one meta per volume; never fails.
Statistics ComputeAll(const std::vector<files::Record>& records, const std::vector<VolumeMeta>& metas);
// For callers that know the metadata of one index only.
Statistics Compute(const std::vector<files::Record>& records, int64_t directories, base::Time scanned_at);

}  // namespace zar::stats
