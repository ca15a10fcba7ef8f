// Qwen GPU contexts on the emulated device: a narrow shape whose context is long enough for the
// driver's defaults, an owning handle, the pending message, and byte access to the recurrent
// state and caches that checkpoints and resets act on.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backends/qwen35moe/gpu/q35_context.h"
#include "backends/qwen35moe/gpu/q35_gpu.h"
#include "backends/qwen35moe/gpu/q35_sizes.h"
#include "gpu/device_buffer.h"
#include "gpu/emu/control.h"
#include "gpu/hip.h"
#include "qwen_image_fixture.h"

namespace parvelin::qwen35moe::testing {

using gpu::testing::read_device;
using gpu::testing::write_device;

// The tiny image shape with a context of 8192 positions, so that the load defaults (8192 tokens,
// group-of-8 from 2048) are valid for it. Layers 3 and 7 carry caches, the other six recurrent
// state.
inline constexpr QwenShape kContextShape = [] {
  QwenShape s = kTinyShape;
  s.context = 8192;
  return s;
}();

struct ContextDestroyer {
  void operator()(QwenGpuContext* ctx) const { q35_gpu_destroy(ctx); }
};
using ContextHandle = std::unique_ptr<QwenGpuContext, ContextDestroyer>;

// The driver's preparation at the load defaults.
struct Preparation {
  int32_t context_tokens = 8192;
  uint32_t slots = 2;
  int32_t gqa_split = 1;
  int32_t split_min_ctx = 1;
  int32_t group8_min_ctx = 2048;
  int32_t f16_kv = 1;
};

inline int32_t prepare(QwenGpuContext* ctx, const Preparation& p) {
  return q35_gpu_prepare(ctx, p.context_tokens, p.slots, p.gqa_split, p.split_min_ctx,
                         p.group8_min_ctx, p.f16_kv);
}

// The pending message, taken ("" when none).
inline std::string take_error(QwenGpuContext* ctx) {
  char buffer[512] = {};
  return q35_gpu_last_error(ctx, buffer, sizeof buffer) == -1 ? std::string(buffer) : "";
}

inline std::vector<uint8_t> random_bytes(uint64_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// The recurrent state of every DeltaNet layer, convolution then gated-delta state, layer after
// layer: the order a checkpoint slot keeps them in.
inline std::vector<uint8_t> read_recurrent_state(const QwenGpuContext& ctx) {
  std::vector<uint8_t> all;
  for (const LayerState& state : ctx.layer_state) {
    if (!state.conv_state) continue;
    const auto conv = read_device(state.conv_state.get(), conv_state_bytes(ctx.shape));
    const auto delta = read_device(state.delta_state.get(), delta_state_bytes(ctx.shape));
    all.insert(all.end(), conv.begin(), conv.end());
    all.insert(all.end(), delta.begin(), delta.end());
  }
  return all;
}

// Fills the recurrent state with bytes that depend on `seed`; returns them in slot order.
inline std::vector<uint8_t> fill_recurrent_state(QwenGpuContext& ctx, uint32_t seed) {
  const auto bytes = random_bytes(checkpoint_slot_bytes(ctx.shape), seed);
  uint64_t at = 0;
  for (LayerState& state : ctx.layer_state) {
    if (!state.conv_state) continue;
    const uint64_t conv = conv_state_bytes(ctx.shape);
    const uint64_t delta = delta_state_bytes(ctx.shape);
    write_device(state.conv_state.get(), {bytes.begin() + at, bytes.begin() + at + conv});
    write_device(state.delta_state.get(),
                 {bytes.begin() + at + conv, bytes.begin() + at + conv + delta});
    at += conv + delta;
  }
  return bytes;
}

inline uint64_t cache_bytes(const QwenGpuContext& ctx, bool key) {
  const uint64_t width = key ? key_cache_width(ctx.shape) : value_cache_width(ctx.shape);
  return static_cast<uint64_t>(ctx.context_tokens) * width * (ctx.f16_kv ? 2 : 4);
}

class QwenGpuContextTest : public gpu::testing::EmulatedDeviceTest {
 protected:
  void SetUp() override {
    EmulatedDeviceTest::SetUp();
    baseline_bytes_ = emu::device_bytes_in_use();
  }

  // A context of the narrow shape, prepared as given.
  ContextHandle prepared(const Preparation& p = {}) {
    ContextHandle ctx(create_qwen_gpu_context(0, kContextShape));
    EXPECT_NE(ctx, nullptr);
    if (ctx != nullptr) {
      EXPECT_EQ(prepare(ctx.get(), p), 0) << take_error(ctx.get());
    }
    return ctx;
  }

  uint64_t bytes_held() const { return emu::device_bytes_in_use() - baseline_bytes_; }

  uint64_t baseline_bytes_ = 0;
};

}  // namespace parvelin::qwen35moe::testing
