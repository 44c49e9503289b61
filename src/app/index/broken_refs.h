// Package-private: the broken references of every volume index, the one listing that
// the references questions and the link check share, so a volume with an index of its
// own is never left out of either.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "files/refs/backlinks.h"

namespace zar::app {

class Core;
class FileIndex;

// The references whose state is not "ok", of files at or below scope ("" for all),
// from every volume index, sorted by path then location. Takes the main lock only while
// it gathers the stores and the reference-check environment.
Result<std::vector<files::InboundRef>> brokenRefsOfEveryVolume(const base::Context& ctx, Core& core,
                                                               FileIndex& index, std::string_view scope);

}  // namespace zar::app
