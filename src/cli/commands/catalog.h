// Package-private `catalog` command: lists, configures, runs, controls and searches the
// project's research catalogues. It opens the engine at the --root folder (or the
// working directory) as given, without searching upwards, before the subcommand word is
// checked, and closes it on every way out. Engine refusals are printed bare; JSON
// output is compact. The runs themselves are carried out by a running server's worker.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "app/catalogs/project_catalogs.h"
#include "base/error.h"

namespace zar::cli {

struct Invocation;

int cmdCatalog(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runCatalog(const Invocation& inv);

// Adds the path of "VOLUME=PATH" to the volume's list of cfg.
Status appendCatalogScope(app::CatalogConfig& cfg, std::string_view scope);

}  // namespace zar::cli
