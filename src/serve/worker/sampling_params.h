// How one request picks its tokens.
#pragma once

#include <cstdint>
#include <optional>

namespace parvelin::serve {

// Recent context tokens the repetition penalty looks at.
inline constexpr uint64_t kRepetitionWindow = 64;

struct SamplingParams {
  // Fixes the random stream; absent, the sampler draws its own key.
  std::optional<uint64_t> seed;
  uint64_t repetition_window = kRepetitionWindow;
  // 1e-6 or less means greedy.
  float temperature = 0.7f;
  // Nucleus mass, clamped to [0, 1].
  float top_p = 0.9f;
  // Subtracted once per earlier output occurrence.
  float frequency_penalty = 0.0f;
  // The model family's, not the request's; 1 means off.
  float repetition_penalty = 1.0f;
};

}  // namespace parvelin::serve
