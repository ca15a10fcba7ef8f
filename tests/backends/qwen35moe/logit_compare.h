// How the Qwen tests compare two runs' logits or states: the largest absolute difference over
// the largest magnitude of the expected values, and the greedy choice.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace parvelin::qwen35moe::testing {

template <class A, class B>
double normalised_error(const A* got, const B* expected, size_t n) {
  double diff = 0;
  double scale = 0;
  for (size_t i = 0; i < n; ++i) {
    diff = std::max(diff, std::fabs(double(got[i]) - double(expected[i])));
    scale = std::max(scale, std::fabs(double(expected[i])));
  }
  return scale > 0 ? diff / scale : diff;
}

inline double normalised_error(const std::vector<float>& got, const std::vector<float>& expected) {
  return normalised_error(got.data(), expected.data(), std::min(got.size(), expected.size()));
}

inline int argmax(const std::vector<float>& v) {
  return static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
}

}  // namespace parvelin::qwen35moe::testing
