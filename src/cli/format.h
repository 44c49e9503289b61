// Package-private plain-text forms of command results: the shared number, size, time
// and duration texts, the terminal test and one writer per result record. Writers
// never fail and ignore write errors. Records owned by packages that keep them
// (engine Info, scan results and progress, activity, statistics, media and search
// pages, conversions, sync) are read through function templates that touch only the
// fields printed, so each owner's record is passed in as it is. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "files/query/listing.h"
#include "files/index/record.h"

namespace zar::cli {

// ---- Shared forms ----

// Decimal digits grouped by three with ",": 1234567 -> 1,234,567, -1234 -> -1,234.
std::string comma(int64_t n);
// "1023 B", "1 KB", "1.00 MB", "15 MB", ... "8192 PB" (binary units).
std::string humanBytes(int64_t n);
// s with every run of (Unicode) white space collapsed to one space, none at the ends.
std::string oneLine(std::string_view s);
// True only for the process's standard output or error streams when they are a terminal.
bool isTerminal(const std::ostream& w);
// t in the machine's local zone as RFC 3339 to the second ("Z" or "+hh:mm").
std::string timeText(const base::Time& t);
// The duration form: 1h2m3.5s, 2m0s, 850ms, 1.5µs, 0s.
std::string durationText(base::Duration d);
// d rounded to the nearest multiple of m, halves away from zero.
base::Duration roundDuration(base::Duration d, base::Duration m);
// The extension without one leading ".".
std::string displayExt(std::string_view ext);
// s padded with spaces to width characters on the right (left-aligned) or on the left.
std::string padRight(std::string_view s, size_t width);
std::string padLeft(std::string_view s, size_t width);

// Optional and zero-time values of scan instants, read the same way.
inline std::optional<base::Time> optionalTime(const std::optional<base::Time>& t) { return t; }
inline std::optional<base::Time> optionalTime(const base::Time& t) {
  return t.IsZero() ? std::nullopt : std::optional<base::Time>(t);
}

// ---- Pieces of the writers, on plain values ----

// "Files        N" ... the counts block of the statistics.
void writeStatsCounts(std::ostream& w, int64_t files, int64_t directories, int64_t bytes, int64_t text_files,
                      int64_t binary_files, uint64_t lines);
// "%s files/s", empty when no file or no time passed.
std::string scanRateOf(int64_t files, base::Duration d);
// The progress line of one scan status (the values of scanLine).
std::string scanLineOf(std::string_view phase, int64_t files, int64_t total, int64_t directories,
                       std::string_view current, int64_t phase_ms);
// "~%s left  ", or empty when there is too little to go on or under a second left.
std::string etaTextOf(std::string_view phase, int64_t files, int64_t total, int64_t phase_ms);
// "idle", "running" or the phase, for the Status line of writeInfo.
std::string scanState(std::string_view phase, bool scanning);
// The name of a volume when it is not blank, else its id.
std::string volumeLabel(std::string_view name, std::string_view id);
// The share of volume bytes in extension bytes: "—", "<1%" or "N%".
std::string shareText(int64_t ext_bytes, int64_t volume_bytes);
// "Images", "Videos", "Sound", "PDFs", or the id itself.
std::string mediaKindLabel(std::string_view id);
// One folder row of a search page.
void writeSearchDir(std::ostream& w, const files::DirNode& d);
// One file row of a search page and its snippet line.
void writeSearchFile(std::ostream& w, const files::Record& r);
// The line after a truncated page: a total, or the limit when the total is unknown.
void writeSearchMore(std::ostream& w, int64_t total_files, int64_t offset, size_t shown);
// One folder row of the media summary.
void writeMediaFolder(std::ostream& w, const files::DirNode& d);

// ---- Writers ----

// The indexed files as a table, or "No files indexed.".
void writeFiles(std::ostream& w, std::span<const files::Record> records);

// The project description of `info`.
template <class InfoT>
void writeInfo(std::ostream& w, const InfoT& info) {
  auto at = optionalTime(info.ScannedAt);
  w << "Project: " << info.Root << "\n"
    << "Name:    " << info.Name << "\n"
    << "Config:  " << info.Config << "\n"
    << "Store:   " << info.Store << "\n"
    << "Scan:    " << (at ? timeText(*at) : std::string(info.ScanInterrupted ? "interrupted" : "never")) << "\n"
    << "Status:  " << scanState(info.Scan.Phase, info.Scan.Scanning) << "\n";
  if (info.WorkersLocal) {
    w << "Workers: in-process\n";
  } else {
    w << "Workers: " << std::to_string(info.Workers) << "\n";
  }
  w << "Auth:    " << (info.Auth ? "true" : "false") << "\n"
    << "Read-only: " << (info.ReadOnly ? "true" : "false") << "\n";
}

// The rate of a finished scan.
template <class ScanResultT>
std::string scanRate(const ScanResultT& r) {
  return scanRateOf(r.Files, r.Duration);
}

// The summary block of a finished scan.
template <class ScanResultT>
void writeScan(std::ostream& w, const ScanResultT& r) {
  w << "Files        " << comma(r.Files) << "\n"
    << "Directories  " << comma(r.Directories) << "\n"
    << "Inspected    " << comma(r.Inspected) << "\n"
    << "Unchanged    " << comma(r.Unchanged) << "\n";
  if (r.Removed > 0) w << "Removed      " << comma(r.Removed) << "\n";
  if (r.Unreadable > 0) w << "Unreadable   " << comma(r.Unreadable) << "\n";
  w << "Duration     " << durationText(roundDuration(r.Duration, std::chrono::milliseconds(1))) << "\n";
  std::string rate = scanRate(r);
  if (!rate.empty()) w << "Rate         " << rate << "\n";
}

// The estimate of the time left in the phase of one progress event.
template <class ScanStatusT>
std::string etaText(const ScanStatusT& s) {
  return etaTextOf(s.Phase, s.Files, s.Total, s.PhaseMs);
}

// The one-line text of one progress event (no line break).
template <class ScanStatusT>
std::string scanLine(const ScanStatusT& s) {
  return scanLineOf(s.Phase, s.Files, s.Total, s.Directories, s.Current, s.PhaseMs);
}

// Recent changes: the counts, then the samples.
template <class ActivityT>
void writeActivity(std::ostream& w, const ActivityT& a) {
  w << "Since    " << timeText(a.Since) << "\n"
    << "Added    " << comma(a.Added) << "\n"
    << "Changed  " << comma(a.Changed) << "\n"
    << "Deleted  " << comma(a.Deleted) << "\n";
  if (a.Samples.empty()) return;
  w << "\n";
  for (const auto& s : a.Samples) w << padRight(s.Kind, 8) << "  " << s.Path << "\n";
}

// The share of one volume in an extension's bytes.
template <class ExtensionT>
std::string extVolumeShare(const ExtensionT& e, std::string_view volume_id) {
  int64_t bytes = 0;
  for (const auto& v : e.Volumes) {
    if (v.Volume == volume_id) {
      bytes = v.Bytes;
      break;
    }
  }
  return shareText(e.Bytes, bytes);
}

// Project statistics: totals, each volume when there are several, file types, last scan.
template <class StatisticsT>
void writeStats(std::ostream& w, std::string_view root, const StatisticsT& s) {
  w << "Project: " << root << "\n\n";
  writeStatsCounts(w, s.Files, s.Directories, s.Bytes, s.TextFiles, s.BinaryFiles, s.Lines);
  bool several = s.Volumes.size() >= 2;
  if (several) {
    for (const auto& v : s.Volumes) {
      w << "\nVolume: " << volumeLabel(v.Name, v.ID) << "\n\n";
      writeStatsCounts(w, v.Files, v.Directories, v.Bytes, v.TextFiles, v.BinaryFiles, v.Lines);
    }
  }
  if (!s.Extensions.empty()) {
    w << "\nFile types:\n\n";
    for (const auto& e : s.Extensions) {
      w << padRight(displayExt(e.Extension), 10) << " " << padLeft(humanBytes(e.Bytes), 10) << "  " << comma(e.Files);
      if (several) {
        for (const auto& v : s.Volumes) w << "  " << volumeLabel(v.Name, v.ID) << " " << extVolumeShare(e, v.ID);
      }
      w << "\n";
    }
  }
  if (auto at = optionalTime(s.ScannedAt)) w << "\nLast scan    " << timeText(*at) << "\n";
}

// The media summary: kinds, formats and folders; the page of files is not printed.
template <class MediaListingT>
void writeMedia(std::ostream& w, const MediaListingT& m) {
  for (const auto& k : m.Kinds) {
    w << padRight(mediaKindLabel(k.ID), 8) << " " << comma(k.Files) << "  " << humanBytes(k.Bytes) << "\n";
  }
  if (!m.Formats.empty()) {
    w << "\nFormats\n";
    for (const auto& f : m.Formats) w << "  " << padRight(f.Label, 8) << " " << comma(f.Files) << "\n";
  }
  if (!m.Folders.empty()) {
    w << "\nFolders\n";
    for (const files::DirNode& d : m.Folders) writeMediaFolder(w, d);
  }
}

// One page of search results: folders, files with their snippets, and the page line.
template <class ListingT>
void writeSearch(std::ostream& w, const ListingT& l) {
  if (l.Dirs.empty() && l.Files.empty()) {
    w << "No matches.\n";
    return;
  }
  for (const files::DirNode& d : l.Dirs) writeSearchDir(w, d);
  for (const files::Record& r : l.Files) writeSearchFile(w, r);
  if (l.Truncated) writeSearchMore(w, l.TotalFiles, l.Offset, l.Files.size());
}

// The written path on w; the lossy note on err.
template <class ConvertResultT>
void writeConvert(std::ostream& w, std::ostream& err, const ConvertResultT& r) {
  w << r.Path << "\n";
  if (r.Lossy && !r.Note.empty()) err << "zar: lossy: " << r.Note << "\n";
}

// The formats a source converts to, as a table.
template <class ConvertTargets>
void writeConvertTargets(std::ostream& w, std::string_view source, const ConvertTargets& targets) {
  if (targets.empty()) {
    w << source << " converts to nothing.\n";
    return;
  }
  w << padRight("FORMAT", 8) << " " << padRight("EXT", 6) << " " << padRight("QUALITY", 8) << " NOTE\n";
  for (const auto& t : targets) {
    w << padRight(t.Format, 8) << " " << padRight(displayExt(t.Ext), 6) << " "
      << padRight(t.Lossy ? "lossy" : "same", 8) << " " << t.Note << "\n";
  }
}

// One line per sync remote.
template <class Remotes>
void writeSyncRemotes(std::ostream& w, const Remotes& remotes) {
  for (const auto& r : remotes) {
    w << r.ID << "  " << r.Name << "  " << r.Provider << "  " << r.Endpoint << "  " << r.Bucket << "\n";
  }
}

// The remotes, bindings and objects of the sync status.
template <class Remotes, class Bindings, class Objects>
void writeSyncStatus(std::ostream& w, const Remotes& remotes, const Bindings& bindings, const Objects& objects) {
  for (const auto& r : remotes)
    w << "remote  " << r.ID << "  " << r.Name << "  " << r.Endpoint << "  " << r.Bucket << "\n";
  for (const auto& b : bindings) w << "bind  " << b.ID << "  " << b.Kind << "  " << b.Path << "  " << b.Prefix << "\n";
  for (const auto& o : objects) w << "object  " << o.Path << "  " << o.RemoteKey << "  " << humanBytes(o.Size) << "\n";
}

// One sync listener.
template <class ListenerT>
void writeSyncListener(std::ostream& w, const ListenerT& l) {
  w << l.ID << "  " << l.Name << "  " << l.Path << "  " << l.Prefix << "  " << (l.Enabled ? "on" : "off") << "\n";
}

}  // namespace zar::cli
