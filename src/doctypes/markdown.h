// The platform Markdown converter: CommonMark with the GitHub extensions (tables,
// strikethrough, autolinks, tag filter, task lists), every soft line break as <br />,
// and raw HTML replaced by "<!-- raw HTML omitted -->". Configured once on first use;
// any number of threads may convert at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zar::doctypes {

// Markdown text -> HTML exactly as the converter writes it; nullopt when it fails.
std::optional<std::string> ConvertMarkdown(std::string_view text);

}  // namespace zar::doctypes
