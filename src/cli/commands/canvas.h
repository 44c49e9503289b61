// Package-private `zar canvas`: the list of indexed canvases, the check of their file
// cards, one canvas printed, and the text writers (firstLine serves the type command
// too). The handler checks its words before it opens the engine and closes the engine
// on every way out. Writers are pure and ignore write errors.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/canvas/project_canvases.h"
#include "files/docs/canvas.h"
#include "files/refs/backlinks.h"

namespace zar::cli {

struct Invocation;

int cmdCanvas(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runCanvas(const Invocation& inv);

// The first line of text (CR LF read as a line feed), cut to 47 bytes and "…" when it
// is longer than 48 bytes.
std::string firstLine(std::string_view text);
// The canvas table, or "No canvases.".
void writeCanvasList(std::ostream& w, const std::vector<app::CanvasSummary>& canvases);
// The broken file cards, or "No broken canvas references.".
void writeCanvasCheck(std::ostream& w, const std::vector<files::BrokenCanvasRef>& broken);
// The canvas at path (as typed): a counts line, one line per node, one per edge.
void writeCanvasShow(std::ostream& w, std::string_view path, const files::CanvasView& view);

}  // namespace zar::cli
