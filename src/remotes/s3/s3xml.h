// Package-private: the XML answers of an S3 store (listings, errors) read through the
// process's one XML reader (xmlstream). Stateless; safe from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace zar::remotes {

// Calls element for every element as it closes, with its path of local names from the
// root ("ListBucketResult/Contents/Key") and the text directly inside it. A document
// that is not well-formed XML is an error.
Status walkXML(std::string_view xml, const std::function<void(std::string_view path, std::string_view text)>& element);

}  // namespace zar::remotes
