// Cache-aware routing settings and counters, one per expert runtime. Settings are read once,
// from the overlay of the thread that opens the runtime.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace parvelin::car {

enum class CarMetric : uint8_t { RetainedContribution = 0, ScoreRatio = 1, Additive = 2 };

struct CarState {
  uint64_t car_substitutions = 0;
  uint64_t car_nvme_avoided = 0;  // disk reads avoided; raised with car_substitutions
  uint64_t rejected = 0;          // missing experts left unsubstituted
  double metric_sum = 0.0;
  uint64_t tokens = 0;  // tokens in which routing ran; raised by the backend
  float threshold = 1.0f;
  int32_t warmup = 0;
  int32_t refresh_period = 0;
  int32_t refresh_window = 0;
  CarMetric metric = CarMetric::ScoreRatio;
  bool dampen = false;   // a substitute keeps the weight of the expert it replaces
  bool enabled = false;  // threshold < 1.0
  int32_t prompt_length = 0;
};

// The DORV_CAR_* settings of the calling thread's overlay. A value that does not read cleanly
// keeps the lenient C-library reading and logs one warning to standard error.
CarState read_car_settings();

// (set, value): unset gives (false, 0); a set value is read like the C library's atoi.
std::pair<bool, int32_t> overlay_int_setting(std::string_view name);

}  // namespace parvelin::car
