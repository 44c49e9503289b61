// Static text models: a WordPiece vocabulary in which every token owns one stored
// vector, kept as signed bytes and one scale. The ZYRVEC01 image is the only form
// these models take on disk; published safetensors models are packed into it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zar::embed {

// One loaded static model; immutable after loading and shared freely between threads.
struct Model {
  std::string Name;
  int Dim = 0;
  float Scale = 0;
  // The token texts by id, views into the image like `quant`: loading the built-in
  // model allocates no string per token.
  std::vector<std::string_view> Tokens;
  int unk = -1;
  // The dim x vocab weights as signed bytes: a view into `storage` (or into the
  // executable's data for the built-in model), never a copy.
  std::string_view quant;
  std::shared_ptr<const std::string> storage;

  // The id of a token text, or -1; for a text that occurs twice the last id wins.
  int Find(std::string_view token) const;
  // The id of a word's piece after its start, "##" + piece, without that text being made.
  int FindContinuation(std::string_view piece) const;
  // The id of the token whose text hashes to `hash` (as Find hashes texts) and is
  // `prefix` + `rest`; for a caller that has the hash already.
  int FindHashed(uint64_t hash, std::string_view prefix, std::string_view rest) const;
  // The length in bytes of the longest token text: no longer text can be found.
  size_t LongestToken() const { return longest_; }
  // Makes the lookup Find uses from Tokens; the loaders call it once.
  void IndexTokens();
  // The lookup Find uses, as IndexTokens makes it; kept by the build beside the
  // built-in model's image, so a process that encodes a query hashes no vocabulary.
  std::span<const int32_t> Index() const;

 private:
  friend Result<std::shared_ptr<const Model>> LoadStatic(std::string_view, std::string_view,
                                                         std::span<const int32_t>);
  // Open addressing over the token ids (-1 empty), a power of two at least twice the
  // vocabulary: one flat array instead of a node and a copied string per token. Either
  // made by IndexTokens into slots_, or one made beforehand that index_ points to.
  void measureTokens();

  std::vector<int32_t> slots_;
  const int32_t* index_ = nullptr;
  size_t index_size_ = 0;
  size_t longest_ = 0;
};

// FNV-1a over a token's bytes, the hash the lookup places texts by: the build and every
// process must place the tokens alike, whatever standard library each was linked with.
// A longer text's hash continues from its start's.
inline constexpr uint64_t kTokenHashStart = 14695981039346656037ull;
inline constexpr uint64_t TokenHashStep(uint64_t h, unsigned char c) { return (h ^ c) * 1099511628211ull; }

using ModelPtr = std::shared_ptr<const Model>;

// Receives the bytes of an image as they are written; its failures are passed on unchanged.
using ByteSink = std::function<Result<void>(std::string_view)>;

// Parses a whole ZYRVEC01 image. The bytes are kept by the model.
Result<ModelPtr> Load(std::string bytes, std::string_view name);
// Parses an image whose bytes outlive the model (the executable's own data).
Result<ModelPtr> LoadStatic(std::string_view bytes, std::string_view name);
// The same with the image's Index() made beforehand, which also outlives the model;
// one that cannot be the image's (not a power of two at least twice the vocabulary) is
// refused.
Result<ModelPtr> LoadStatic(std::string_view bytes, std::string_view name, std::span<const int32_t> index);

// Writes the image of `tokens` and `matrix` (len(tokens) x dim floats, row t for token t).
Result<void> WriteZyrvec(const ByteSink& out, const std::vector<std::string>& tokens,
                         const std::vector<float>& matrix, int dim);

// Turns a safetensors file with one two-dimensional F32 matrix and its vocab.txt into an image.
Result<std::string> PackSafetensors(std::string_view safetensors, std::string_view vocab);

// The tokens of a vocab.txt, one per line; empty lines stay as empty tokens so ids keep
// matching matrix rows.
std::vector<std::string> splitVocab(std::string_view vocab);

}  // namespace zar::embed
