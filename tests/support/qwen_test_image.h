// Writes a Qwen3.5-MoE image of a narrow shape whose every tensor and routed expert holds seeded
// random weights, so that a real decode on the emulated GPU and an independent reference can read
// the same bytes. Widths the GPU kernels have built in (head counts and sizes, the DeltaNet
// widths, 256 experts with 8 chosen) stay at the model's values; layers, embedding width,
// vocabulary, context and the expert widths shrink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "backends/qwen35moe/shape.h"
#include "support/synthetic_image.h"

namespace parvelin::testing {

// Four layers (three gated DeltaNet, one full attention at layer 3) of embedding width 256, a
// vocabulary of 512 and experts 32 wide; every other width as in the model.
inline constexpr qwen35moe::QwenShape kQwenDecodeTestShape = [] {
  qwen35moe::QwenShape s = qwen35moe::kQwenShape;
  s.layers = 4;
  s.embedding = 256;
  s.vocab = 512;
  s.context = 4096;
  s.expert_hidden = 32;
  s.shared_hidden = 32;
  return s;
}();

// Writes <dir>/model.parvelin.gguf for `shape` with weights drawn from `seed`; returns the path.
// The image passes the image contract of that shape. `extra` adds metadata after the image's own.
std::string write_qwen_test_image(const std::string& dir, const qwen35moe::QwenShape& shape,
                                  uint32_t seed,
                                  const std::function<void(SyntheticImage&)>& extra = {});

}  // namespace parvelin::testing
