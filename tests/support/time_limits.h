// Limits of tests that wait for a program or a server. Sanitized builds run many times slower, so
// scripts/sanitize sets PARVELIN_TEST_TIME_SCALE and every such limit is multiplied by it; other
// builds keep the limits as written.
#pragma once

#include <chrono>
#include <cstdlib>

namespace parvelin::testing {

inline int test_time_scale() {
  static const int scale = [] {
    const char* text = std::getenv("PARVELIN_TEST_TIME_SCALE");
    const int value = text == nullptr ? 1 : std::atoi(text);
    return value >= 1 ? value : 1;
  }();
  return scale;
}

template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled_limit(std::chrono::duration<Rep, Period> limit) {
  return limit * test_time_scale();
}

}  // namespace parvelin::testing
