// Preparation of a Qwen GPU context and its reset: refusals, the attention-setting lines, what is
// allocated for which settings, clean-up after a failed preparation, and zeroed state after a
// reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/qwen35moe/gpu/q35_context.h"
#include "backends/qwen35moe/gpu/q35_gpu.h"
#include "backends/qwen35moe/gpu/q35_sizes.h"
#include "gpu_context_fixture.h"

namespace parvelin::qwen35moe::testing {
namespace {

using QwenGpuPrepare = QwenGpuContextTest;

// Shared by the range test and the repeated-preparation test, both of which compare the recorded
// error to this exact text.
constexpr const char* kRefused = "invalid or repeated Qwen GPU preparation";

// The production bounds: the refusal comes before anything is loaded or allocated.
TEST_F(QwenGpuPrepare, RefusesValuesOutsideTheirRangesBeforeAllocatingAnything) {
  // Each case sets one field of an otherwise default Preparation, and `{}` alone prepares
  // successfully further down, so each refusal can only come from that one field; `what` labels
  // the failure through SCOPED_TRACE.
  struct Case {
    const char* what;
    Preparation p;
  };
  // Each value sits just outside a bound: context 0 or 262145, 17 slots, a split minimum of 0 or
  // 262145, a group-of-8 minimum of 0, and flags other than 0 and 1.
  const std::vector<Case> cases = {
      {"context 0", {.context_tokens = 0}},
      {"context 262145", {.context_tokens = 262145}},
      {"17 slots", {.slots = 17}},
      {"split flag 2", {.gqa_split = 2}},
      {"split minimum 0", {.split_min_ctx = 0}},
      {"split minimum 262145", {.split_min_ctx = 262145}},
      {"group-of-8 minimum 0", {.group8_min_ctx = 0}},
      {"F16 flag 2", {.f16_kv = 2}},
      {"F16 flag -1", {.f16_kv = -1}},
  };
  // One context serves every case, which works only because each refusal must leave it unprepared,
  // without a catalog and holding no device bytes.
  ContextHandle ctx(q35_gpu_create(0));
  ASSERT_NE(ctx, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(prepare(ctx.get(), c.p), -1);
    EXPECT_EQ(take_error(ctx.get()), kRefused);
    EXPECT_FALSE(ctx->prepared);
    EXPECT_EQ(ctx->catalog, nullptr);
    // A refusal leaves no device bytes held, so each case starts from the same empty state.
    EXPECT_EQ(bytes_held(), 0u);
  }
  // A null context is refused as well; no error text is checked because there is no context to
  // hold one.
  EXPECT_EQ(prepare(nullptr, {}), -1);
}

TEST_F(QwenGpuPrepare, SecondPreparationIsRefusedAndChangesNothing) {
  // The default preparation gives an 8192-token context, which the check below relies on.
  ContextHandle ctx = prepared();
  ASSERT_NE(ctx, nullptr);
  // Device bytes before the second call, so the refused call can be shown to allocate nothing.
  const uint64_t held = bytes_held();
  // Even a valid setting is refused once the context is prepared: preparation happens only once
  // per context.
  EXPECT_EQ(prepare(ctx.get(), {.context_tokens = 64}), -1);
  EXPECT_EQ(take_error(ctx.get()), kRefused);
  EXPECT_EQ(ctx->context_tokens, 8192);
  EXPECT_EQ(bytes_held(), held);
}

TEST_F(QwenGpuPrepare, DefaultsWriteTheThreeAttentionLines) {
  // Created but not yet prepared, so the captured stderr holds only the lines that preparation
  // writes.
  ContextHandle ctx(create_qwen_gpu_context(0, kContextShape));
  ASSERT_NE(ctx, nullptr);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(prepare(ctx.get(), {}), 0);
  // 256 chunks of 2 heads x (32 + 2) floats: 69632 bytes.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "GPU: qwen_gqa_split enabled=1 min_ctx=1 group8_min_ctx=2048 chunk=32 "
            "scratch_mib=0.07\n"
            "GPU: qwen_gqa_last_arriver group1_max=320 group2_max=384\n"
            "GPU: qwen_gqa_kv cache_type=f16\n");
  // 256 = 8192 / 32, one chunk per 32 context tokens; the logged scratch_mib=0.07 is the 69632
  // bytes above divided by 1048576 (0.066) and rounded to two places.
  EXPECT_EQ(ctx->split_chunks, 256u);
  // Split partials and the last-arriver counters are present when the split is on; the next test
  // shows both absent when it is off.
  EXPECT_NE(ctx->split_gqa_partials, nullptr);
  EXPECT_NE(ctx->last_arriving_gqa_counters, nullptr);
  EXPECT_TRUE(ctx->f16_kv);
  EXPECT_TRUE(ctx->prepared);
  EXPECT_NE(ctx->catalog, nullptr);
}

// The same preparation of the production shape reserves 4.03 MiB of split partials.
static_assert(split_chunk_count(8192) * uint64_t{split_partial_floats_per_chunk(kQwenShape)} * 4 ==
              4227072);

TEST_F(QwenGpuPrepare, WithoutTheSplitThereAreNoPartialsAndNoLines) {
  ContextHandle ctx(create_qwen_gpu_context(0, kContextShape));
  ASSERT_NE(ctx, nullptr);
  ::testing::internal::CaptureStderr();
  // With the split off, not a single line is printed, not even the cache-type line, while the
  // group-of-8 minimum is still stored.
  ASSERT_EQ(prepare(ctx.get(), {.gqa_split = 0, .group8_min_ctx = 1024, .f16_kv = 0}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ctx->split_gqa_partials, nullptr);
  EXPECT_EQ(ctx->last_arriving_gqa_counters, nullptr);
  EXPECT_EQ(ctx->group8_min_ctx, 1024);
  EXPECT_FALSE(ctx->gqa_split);
}

TEST_F(QwenGpuPrepare, SplitChunksCoverTheContextInThirtyTwos) {
  // The chunk count rounds up, tokens / 32: 32 gives 1, 33 gives 2, 1 gives 1, and 8192 gives 256.
  for (auto [tokens, chunks] : {std::pair{32, 1u}, {33, 2u}, {1, 1u}, {8192, 256u}}) {
    ContextHandle ctx = prepared({.context_tokens = tokens});
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->split_chunks, chunks) << tokens;
  }
}

TEST_F(QwenGpuPrepare, StateFollowsTheLayerKindsAndCachesHalveWithF16) {
  // No checkpoint slots, so the byte totals below count only layer state and caches.
  ContextHandle f16 = prepared({.context_tokens = 100, .slots = 0});
  ASSERT_NE(f16, nullptr);
  const uint64_t f16_bytes = bytes_held();
  ASSERT_EQ(f16->layer_state.size(), kContextShape.layers);
  for (uint32_t l = 0; l < kContextShape.layers; ++l) {
    const LayerState& state = f16->layer_state[l];
    // Each layer has either the recurrent pair (convolution and delta state) or the key/value
    // caches, never both, depending on its kind.
    const bool full = kContextShape.is_full_attention(l);
    EXPECT_EQ(state.conv_state != nullptr, !full) << l;
    EXPECT_EQ(state.delta_state != nullptr, !full) << l;
    EXPECT_EQ(state.key_cache != nullptr, full) << l;
    EXPECT_EQ(state.value_cache != nullptr, full) << l;
  }
  // The F16 context is still alive here, so bytes_held now counts both contexts, and the
  // difference is the F32 context alone: the F16 total plus 2 x 2 x 100 x 32 x 2 = 25600 more
  // bytes.
  ContextHandle f32 = prepared({.context_tokens = 100, .slots = 0, .f16_kv = 0});
  ASSERT_NE(f32, nullptr);
  // Two full-attention layers, two caches each, 100 rows of 32 values, 2 more bytes per value.
  EXPECT_EQ(bytes_held() - f16_bytes, f16_bytes + 2 * 2 * 100 * 32 * 2);
}

TEST_F(QwenGpuPrepare, EachSlotIsOneSnapshotOfEveryRecurrentLayer) {
  // A baseline with no slots, freed before the next preparation so that both totals are measured
  // from the same starting point.
  ContextHandle none = prepared({.slots = 0});
  ASSERT_NE(none, nullptr);
  const uint64_t without = bytes_held();
  none.reset();
  ContextHandle three = prepared({.slots = 3});
  ASSERT_NE(three, nullptr);
  // Six DeltaNet layers of 128 x 4 convolution and 64 x 32 gated-delta floats.
  EXPECT_EQ(checkpoint_slot_bytes(kContextShape), 6u * (128 * 4 + 64 * 32) * 4);
  // Each slot costs 6 x (512 + 2048) x 4 = 61440 bytes, so three slots add 184320.
  EXPECT_EQ(bytes_held() - without, 3 * checkpoint_slot_bytes(kContextShape));
  ASSERT_EQ(three->checkpoint_slots.size(), 3u);
  for (const CheckpointSlot& slot : three->checkpoint_slots) {
    EXPECT_NE(slot.buffer, nullptr);
    // Position -1 marks a slot that holds no snapshot yet.
    EXPECT_EQ(slot.position, -1);
  }
}

TEST_F(QwenGpuPrepare, SlotsThatDoNotFitAreLeftOutSilently) {
  ContextHandle probe = prepared({.slots = 0});
  ASSERT_NE(probe, nullptr);
  const uint64_t needed = bytes_held();
  probe.reset();
  emu::DeviceConfig config = emu::device_config();
  // The budget covers everything except half of one slot, so neither of the two requested slots
  // can be allocated.
  config.total_memory_bytes =
      emu::device_bytes_in_use() + needed + checkpoint_slot_bytes(kContextShape) / 2;
  emu::configure_device(config);

  ContextHandle ctx = prepared({.slots = 2});
  ASSERT_NE(ctx, nullptr);
  // A slot that does not fit is not an error: preparation succeeds and records no message.
  EXPECT_EQ(take_error(ctx.get()), "");
  for (const CheckpointSlot& slot : ctx->checkpoint_slots) EXPECT_EQ(slot.buffer, nullptr);
  int32_t kept = -1;
  // Without slot buffers, a checkpoint still returns 0, and the restore below keeps no prefix
  // (kept is 0).
  EXPECT_EQ(q35_gpu_checkpoint(ctx.get(), 10), 0);
  EXPECT_EQ(q35_gpu_restore_prefix(ctx.get(), 10, &kept), 0);
  EXPECT_EQ(kept, 0);
}

TEST_F(QwenGpuPrepare, FailedPreparationNamesTheBufferAndDestroyFreesWhatWasAllocated) {
  const std::string oom = hipGetErrorString(hipErrorOutOfMemory);
  emu::DeviceConfig config = emu::device_config();
  // Room for the decode buffers and the first layers, not for the 4 MiB F32 caches.
  config.total_memory_bytes = emu::device_bytes_in_use() + (1u << 20);
  emu::configure_device(config);
  ContextHandle ctx(create_qwen_gpu_context(0, kContextShape));
  ASSERT_NE(ctx, nullptr);
  // f16_kv = 0 selects F32 caches, twice the size of F16 ones.
  EXPECT_EQ(prepare(ctx.get(), {.f16_kv = 0}), -1);
  // The message names the buffer that failed, followed by the HIP error text.
  EXPECT_EQ(take_error(ctx.get()), "allocating key cache: " + oom);
  EXPECT_FALSE(ctx->prepared);
  // Buffers allocated before the failure stay held until the context is destroyed, and destroying
  // it releases them all.
  EXPECT_GT(bytes_held(), 0u);
  ctx.reset();
  EXPECT_EQ(bytes_held(), 0u);

  ContextHandle early(create_qwen_gpu_context(0, kContextShape));
  ASSERT_NE(early, nullptr);
  // With hipMalloc failing, preparation stops at the residual stream allocation, and the message
  // names that buffer.
  emu::inject_failure("hipMalloc", hipErrorOutOfMemory);
  EXPECT_EQ(prepare(early.get(), {}), -1);
  EXPECT_EQ(take_error(early.get()), "allocating residual stream: " + oom);

  ContextHandle no_device(create_qwen_gpu_context(0, kContextShape));
  ASSERT_NE(no_device, nullptr);
  emu::inject_failure("hipSetDevice", hipErrorInvalidDevice);
  EXPECT_EQ(prepare(no_device.get(), {}), -1);
  // A failed device selection is reported with fixed text, without a HIP error string.
  EXPECT_EQ(take_error(no_device.get()), "hipSetDevice failed");
}

TEST_F(QwenGpuPrepare, ResetZeroesStateAndCachesAndForgetsCheckpoints) {
  // A 64-token context keeps the caches small enough to write in full and read back.
  ContextHandle ctx = prepared({.context_tokens = 64});
  ASSERT_NE(ctx, nullptr);
  fill_recurrent_state(*ctx, 1);
  for (LayerState& state : ctx->layer_state) {
    if (!state.key_cache) continue;
    // Keys and values are filled from different seeds, so zeroing one cache cannot hide a leftover
    // in the other.
    write_device(state.key_cache.get(), random_bytes(cache_bytes(*ctx, true), 2));
    write_device(state.value_cache.get(), random_bytes(cache_bytes(*ctx, false), 3));
  }
  write_device(ctx->last_arriving_gqa_counters.get(), random_bytes(8, 4));
  // A checkpoint at position 5, so the restore after the reset can show that the checkpoint was
  // forgotten.
  ASSERT_EQ(q35_gpu_checkpoint(ctx.get(), 5), 0);
  // Both host flags are set here so that the reset is seen to clear them.
  ctx->head_input_ready = true;
  ctx->partial_active = true;

  ASSERT_EQ(q35_gpu_reset(ctx.get()), 0);
  const auto zero = [](const std::vector<uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
  };
  EXPECT_TRUE(zero(read_recurrent_state(*ctx)));
  for (const LayerState& state : ctx->layer_state) {
    if (!state.key_cache) continue;
    EXPECT_TRUE(zero(read_device(state.key_cache.get(), cache_bytes(*ctx, true))));
    EXPECT_TRUE(zero(read_device(state.value_cache.get(), cache_bytes(*ctx, false))));
  }
  EXPECT_TRUE(zero(read_device(ctx->last_arriving_gqa_counters.get(),
                               uint64_t{gqa_counter_count(kContextShape)} * 4)));
  EXPECT_FALSE(ctx->head_input_ready);
  EXPECT_FALSE(ctx->partial_active);
  // The checkpoint slot cursor goes back to 0.
  EXPECT_EQ(ctx->next_checkpoint_slot, 0u);
  int32_t kept = -1;
  // After the reset, restoring to the old checkpoint position keeps nothing.
  ASSERT_EQ(q35_gpu_restore_prefix(ctx.get(), 5, &kept), 0);
  EXPECT_EQ(kept, 0);
}

TEST_F(QwenGpuPrepare, ResetNeedsAPreparedContextAndReportsAFailedFill) {
  ContextHandle fresh(create_qwen_gpu_context(0, kContextShape));
  ASSERT_NE(fresh, nullptr);
  // An unprepared context cannot be reset, and no error text is recorded for it.
  EXPECT_EQ(q35_gpu_reset(fresh.get()), -1);
  EXPECT_EQ(take_error(fresh.get()), "");
  EXPECT_EQ(q35_gpu_reset(nullptr), -1);

  ContextHandle ctx = prepared();
  ASSERT_NE(ctx, nullptr);
  // A failed memset makes the reset fail, with a message naming the buffer being cleared.
  emu::inject_failure("hipMemsetAsync", hipErrorLaunchFailure);
  EXPECT_EQ(q35_gpu_reset(ctx.get()), -1);
  EXPECT_EQ(take_error(ctx.get()), std::string("clearing last-arriving GQA counters: ") +
                                       hipGetErrorString(hipErrorLaunchFailure));
  // The next reset succeeds, so a failed fill leaves the context able to reset again.
  EXPECT_EQ(q35_gpu_reset(ctx.get()), 0);
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
