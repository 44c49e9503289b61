// Cutting a file's text into the chunks that get one vector each: JSON along its
// structure, JSON lines one record a line, any other text in overlapping windows that
// prefer to end at a line break or a space. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zar::vectors {

// One chunk of a file; Ordinal is the position of its piece among all pieces, blank
// ones included, so ordinals may have gaps.
struct Chunk {
  int64_t Ordinal = 0;
  std::string Text;
};

// The chunks of text; path (a project path) only selects the cutter by its extension.
std::vector<Chunk> ChunkText(std::string_view path, std::string_view text);

// The window cutter on its own: size <= 0 means 1200, an overlap outside [0, size)
// means size/6. Works on code points; the text must be valid UTF-8.
std::vector<std::string> chunkWindow(std::string_view text, int size, int overlap);

}  // namespace zar::vectors
