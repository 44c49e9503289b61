// Softmax ranking of a classifier's logits against its class names. Pure.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace zar::vision {

struct ClassScore {
  int Index = 0;
  std::string Name;
  double Prob = 0;
};

// The k most probable of the first min(logits, names) classes, highest first, equal
// probabilities by lower index; empty when there is nothing to rank.
std::vector<ClassScore> TopClasses(std::span<const float> logits, std::span<const std::string> names, int k);

}  // namespace zar::vision
