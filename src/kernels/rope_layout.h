// Rotary embedding conventions shared by the catalog's kernels, the backends that lay out query
// and key heads for them, and the tests' references.
//
// A rotated span of rope_dim elements holds rope_dim / 2 pairs. Pair i is
//   halves pairing:   elements (i, i + rope_dim / 2)   ("NeoX" order)
//   adjacent pairing: elements (2i, 2i + 1)           ("normal" order)
// The rope_tail operations (rotation of the last rope_dim elements with YaRN scaling) use adjacent
// pairing, the order of the published DeepSeek models whose rotary part they serve: their rotary
// key and query components are stored as consecutive (real, imaginary) pairs.
#pragma once

#include "gpu/hip.h"

namespace parvelin::kernels {

enum class RopePairing { Halves, Adjacent };

inline constexpr RopePairing kRopeTailPairing = RopePairing::Adjacent;

// Offsets of pair `pair` inside the span.
struct RopePairOffsets {
  int first;
  int second;
};

__host__ __device__ inline RopePairOffsets rope_pair_offsets(int pair, int rope_dim,
                                                             RopePairing pairing) {
  if (pairing == RopePairing::Halves) return {pair, pair + rope_dim / 2};
  return {2 * pair, 2 * pair + 1};
}

// Angle and magnitude of one pair.
struct RopeAngle {
  float theta;
  float magnitude;
};

// YaRN: blends interpolated and extrapolated angles over the correction range of pair indices
// and boosts the magnitude; with ext_factor 0 it is the interpolated angle times mag_factor, and
// with freq_scale 1, ext_factor 0, mag_factor 1 it is plain RoPE.
__host__ __device__ inline RopeAngle yarn_angle(int pair, int rope_dim, float position,
                                                unsigned long long trained_context, float base,
                                                float freq_scale, float ext_factor,
                                                float mag_factor, float beta_fast,
                                                float beta_slow) {
  const float n = static_cast<float>(rope_dim);
  const float theta_extrap = position * powf(base, -2.0f * static_cast<float>(pair) / n);
  const float theta_interp = freq_scale * theta_extrap;
  if (ext_factor == 0.0f) return {theta_interp, mag_factor};
  const float two_pi = 6.283185307179586f;
  const float context = static_cast<float>(trained_context);
  const float log_base = logf(base);
  const float corr_fast = n * logf(context / (beta_fast * two_pi)) / (2.0f * log_base);
  const float corr_slow = n * logf(context / (beta_slow * two_pi)) / (2.0f * log_base);
  const float low = fmaxf(0.0f, floorf(corr_fast));
  const float high = fminf(n - 1.0f, ceilf(corr_slow));
  const float y = (static_cast<float>(pair) - low) / fmaxf(0.001f, high - low);
  const float ramp = 1.0f - fminf(1.0f, fmaxf(0.0f, y));
  const float mix = ramp * ext_factor;
  const float theta = theta_interp * (1.0f - mix) + theta_extrap * mix;
  const float magnitude = mag_factor * (1.0f + 0.1f * logf(1.0f / freq_scale));
  return {theta, magnitude};
}

// Rotates the pair (a, b) in place; inverse turns the angle's sine around.
__host__ __device__ inline void rotate_pair(float* a, float* b, RopeAngle angle, bool inverse) {
  const float c = cosf(angle.theta);
  const float s = inverse ? -sinf(angle.theta) : sinf(angle.theta);
  const float x0 = *a;
  const float x1 = *b;
  *a = angle.magnitude * (x0 * c - x1 * s);
  *b = angle.magnitude * (x0 * s + x1 * c);
}

}  // namespace parvelin::kernels
