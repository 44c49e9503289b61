// The check of an extracted package tree as a whole: manifest and inventory against
// their contract documents, the bytes of the tree against the inventory, the manifest's
// cross-member rules and the file checks they imply, then the signature shapes. It runs
// the checks in a fixed order and stops at the first failure, so a package with several
// faults always reports the same one. Only reads the tree; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "plugincontract/schema/documents.h"

namespace zar::plugincontract::tree {

// The folder of publisher signature files, relative to the tree.
inline constexpr std::string_view kSignaturesFolder = "META-INF/signatures";

// No error when the tree at dir is an acceptable package; otherwise the first failure, a
// PackageIssue or (from the loading steps) a plain error. schema_root is what SourceRoot gave.
Status ValidatePackageTree(std::string_view schema_root, const std::string& dir);

// Every inventory member is a regular file of the tree with exactly its "bytes" and
// "sha256", and every other file of the tree is the inventory itself or a signature
// file; otherwise "plugin.member_tampered" naming the first member or file at fault.
Status validateTreeMembership(const std::string& dir, const schema::Document& inventory);

}  // namespace zar::plugincontract::tree
