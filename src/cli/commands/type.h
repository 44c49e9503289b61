// Package-private `zar type`: the document types listed and switched on or off, and the
// documents of one type listed, shown, summarised, checked and edited in bulk. Only the
// unknown-flag check runs before the engine opens; the engine is closed on every way
// out. Writers are pure and ignore write errors.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/refs/project_refs.h"
#include "app/types/project_types.h"
#include "doctypes/index.h"
#include "doctypes/registry.h"
#include "doctypes/view.h"
#include "files/index/refcheck.h"

namespace zar::cli {

struct Invocation;

int cmdType(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runType(const Invocation& inv);

// True when documents of t refer to files: a file block kind, or a file-list or
// file-ref field.
bool typeRefersToFiles(const doctypes::Type& t);
// The key of the field recategorize edits: "categories" when it is rewriteable, else
// the first rewriteable field in the type's order; "" when there is none.
std::string recategorizeField(const doctypes::Type& t);

// The registered types table, or "No document types.".
void writeTypes(std::ostream& w, const std::vector<doctypes::TypeInfo>& types);
// The documents of t, or "No <label>.".
void writeTypeList(std::ostream& w, const doctypes::Type& t, const std::vector<app::DocSummary>& docs);
// One document at path (as typed): a heading line, then the body's first line or one
// line per block.
void writeTypeShow(std::ostream& w, std::string_view path, const doctypes::DocView& view);
// The property catalogue, or "No properties.".
void writeTypeProps(std::ostream& w, const std::vector<doctypes::Field>& fields);
// The broken file references, or "No broken file references.".
void writeTypeCheck(std::ostream& w, const std::vector<files::BrokenArticleRef>& broken);
// "Set F to "V" on N documents." or "Cleared F on N documents.".
void writeTypeApply(std::ostream& w, const app::FieldApply& a);
// "Moved "A" to "B" on N documents." or "Removed "A" from N documents.".
void writeTypeRewrite(std::ostream& w, const app::FieldRewrite& r);

}  // namespace zar::cli
