// Text to one vector with a static model: a WordPiece tokenizer and the normalised
// mean of the tokens' rows; plus the small vector utilities shared by every vector
// feature. All pure functions of their arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "embed/model.h"

namespace zar::embed {

// At most this many ids per text; bounds the work for long texts.
inline constexpr size_t kMaxTokens = 512;

std::vector<int> Tokenize(const Model* m, std::string_view text);
// Exactly Dim components; all zeros when no known token is found.
std::vector<float> Encode(const Model* m, std::string_view text);

double Cosine(const std::vector<float>& a, const std::vector<float>& b);
// The unnormalised mean of the vectors as long as the first; nothing for none.
std::optional<std::vector<float>> Mean(const std::vector<std::vector<float>>& vectors);
// A JSON array of numbers, or little-endian single floats.
Result<std::vector<float>> ParseVector(std::string_view bytes);
std::string VectorJSON(const std::vector<float>& v);

// Steps of Tokenize, exposed for their tests.
std::string normalize(std::string_view text);
std::string stripAccents(std::string_view text);
std::vector<std::string> pretokenize(std::string_view text);
std::vector<int> wordpiece(const Model& m, std::string_view word);
bool isPunct(char32_t c);
// The widest registers the processor offers the mean of rows: 512, 256 or 0 (none).
int SumWidth();
// Adds each row's elements times scale to out in the rows' order, in registers of at
// most `width` bits; every width gives the same bits.
void sumRows(const std::vector<const int8_t*>& rows, size_t dim, float scale, float* out, int width);

}  // namespace zar::embed
