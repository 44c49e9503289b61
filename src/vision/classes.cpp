#include "vision/classes.h"

#include <algorithm>
#include <cmath>

namespace zar::vision {

std::vector<ClassScore> TopClasses(std::span<const float> logits, std::span<const std::string> names, int k) {
  const size_t n = std::min(logits.size(), names.size());
  if (n == 0 || k <= 0) return {};
  const float m = *std::max_element(logits.begin(), logits.begin() + ptrdiff_t(n));
  std::vector<double> e(n);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const float d = logits[i] - m;
    e[i] = std::exp(double(d));
    sum += e[i];
  }
  if (sum == 0 || !std::isfinite(sum)) return {};
  std::vector<ClassScore> scores(n);
  for (size_t i = 0; i < n; ++i) scores[i] = ClassScore{int(i), names[i], e[i] / sum};
  const size_t keep = std::min(n, size_t(k));
  std::partial_sort(scores.begin(), scores.begin() + ptrdiff_t(keep), scores.end(),
                    [](const ClassScore& a, const ClassScore& b) {
                      return a.Prob != b.Prob ? a.Prob > b.Prob : a.Index < b.Index;
                    });
  scores.resize(keep);
  return scores;
}

}  // namespace zar::vision
