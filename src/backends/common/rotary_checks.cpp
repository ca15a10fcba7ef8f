#include "backends/common/rotary_checks.h"

#include <cmath>
#include <vector>

namespace parvelin::backends {

Refusal rotation_not_finite(const std::string& key, float value, const Rotation& r,
                            uint32_t rope_dim, uint32_t context) {
  const std::string named = key + " " + shortest_float(value) + " gives non-finite rotary ";
  // The kernels' angle of pair i at position p is p * base^(-2i / rope_dim), times freq_scale;
  // YaRN blends that with the unscaled angle, so both must be finite. The same float operations
  // as the kernels', so that a value refused here is one the kernels would turn into NaN.
  const float n = static_cast<float>(rope_dim);
  const float last = static_cast<float>(context == 0 ? 0 : context - 1);
  auto finite = [&](float extrap) {
    const float interp = r.freq_scale * extrap;
    return std::isfinite(interp) && (r.ext_factor == 0.0f || std::isfinite(extrap));
  };
  std::vector<float> frequencies(rope_dim / 2);
  for (uint32_t pair = 0; pair < frequencies.size(); ++pair) {
    frequencies[pair] = powf(r.base, -2.0f * static_cast<float>(pair) / n);
  }
  // 0 * an infinite frequency is NaN already at position 0.
  for (const float frequency : frequencies) {
    if (!std::isfinite(frequency) || !finite(frequency)) return named + "frequencies";
  }
  for (const float frequency : frequencies) {
    if (!finite(last * frequency)) {
      return named + "angles within a context of " + std::to_string(context) + " tokens";
    }
  }
  const float magnitude = r.ext_factor == 0.0f
                              ? r.mag_factor
                              : r.mag_factor * (1.0f + 0.1f * logf(1.0f / r.freq_scale));
  if (!std::isfinite(magnitude)) return named + "magnitudes";
  return std::nullopt;
}

}  // namespace parvelin::backends
