// Body HTML of typed documents: files of image and file blocks, text blocks through
// the Markdown converter (markdown.h unless replaced), media and thumbnail addresses
// and interval durations. Nothing here fails. Pure functions, safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "doctypes/doc.h"
#include "doctypes/registry.h"
#include "doctypes/tmpl.h"
#include "doctypes/view.h"

namespace zar::doctypes {

// Project path -> public download address of its latest remote copy; empty or blank when none.
using URLResolver = std::function<std::string(std::string_view)>;
// Markdown text -> HTML; nullopt when the converter fails.
using MarkdownConverter = std::function<std::optional<std::string>(std::string_view)>;

// Replaces the Markdown converter; null restores the built-in one (ConvertMarkdown).
// A converter that fails renders the text as an escaped paragraph.
void SetMarkdownConverter(MarkdownConverter conv);

// Trimmed markdown rendered to HTML; empty text gives empty HTML.
std::string renderMarkdown(std::string_view text);
// The HTML of one file block (figure for images, link otherwise).
std::string renderFile(const URLResolver* resolve, const BlockView& block);
// The body HTML of a view: the Markdown body for note-like types, else its blocks.
std::string RenderBodyWith(const Type* t, const URLResolver* resolve, const DocView& view);
// The address the full image or content of path is fetched from.
std::string mediaURL(std::string_view path, const URLResolver* resolve);
// The thumbnail address of path.
std::string thumbURL(std::string_view path);
// The last element of path ("\\" counts as "/").
std::string baseName(std::string_view path);
// "2h 30m", "2h", "30m" or "0m" for the span between two instants; empty when either does not parse.
std::string intervalDuration(std::string_view start, std::string_view end);
// "/files/" followed by the trimmed path.
std::string filesPage(std::string_view path);

// The template model of doc at path (project path): title, excerpt, href, body, one
// slot per field, derived interval and geometry slots and the cover. t and resolve may be null.
Slot ModelWith(const std::string& root, std::string_view path, const Type* t, const URLResolver* resolve,
               const Doc& doc, const DocView& view);
// One slot per interval with start, end and duration.
std::vector<Slot> intervalSlots(const std::vector<Interval>& intervals);
// One slot per file reference with file, caption, alt, credit, href, embed and image addresses.
std::vector<Slot> fileRefSlots(const std::string& root, std::string_view doc_path, const std::vector<FileRef>& refs,
                               const URLResolver* resolve);

}  // namespace zar::doctypes
