// Prefix checkpoints: which slot a save goes to, which one a restore takes, byte-exact round
// trips of the recurrent state, replay from zero state, refusals and failed copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backends/qwen35moe/gpu/q35_context.h"
#include "backends/qwen35moe/gpu/q35_gpu.h"
#include "backends/qwen35moe/gpu/q35_sizes.h"
#include "gpu_context_fixture.h"

namespace parvelin::qwen35moe::testing {
namespace {

// Each test starts from a context prepared for 512 tokens with two checkpoint slots. With only two
// slots, a third save has to replace one of them.
class QwenCheckpoints : public QwenGpuContextTest {
 protected:
  void SetUp() override {
    QwenGpuContextTest::SetUp();
    ctx_ = prepared({.context_tokens = 512, .slots = 2});
    ASSERT_NE(ctx_, nullptr);
  }

  // Gives the recurrent state new bytes and saves them at `position`.
  std::vector<uint8_t> save_at(int32_t position) {
    // The position doubles as the seed, so each save gets distinct bytes. The returned vector is
    // the slot-ordered image the checkpoint should hold.
    auto bytes = fill_recurrent_state(*ctx_, static_cast<uint32_t>(position));
    EXPECT_EQ(q35_gpu_checkpoint(ctx_.get(), position), 0) << take_error(ctx_.get());
    return bytes;
  }
  int32_t restore(int32_t retained) {
    // The restore is seen writing a kept position, 0, or -1 on failure. Starting at -2 means an
    // out-value that was never written stands out.
    int32_t kept = -2;
    EXPECT_EQ(q35_gpu_restore_prefix(ctx_.get(), retained, &kept), 0) << take_error(ctx_.get());
    return kept;
  }
  std::vector<int32_t> positions() const {
    std::vector<int32_t> p;
    // Positions are listed in slot index order, and -1 marks an empty slot.
    for (const CheckpointSlot& slot : ctx_->checkpoint_slots) p.push_back(slot.position);
    return p;
  }
  std::vector<uint8_t> state() const {
    // The restore's copies run on the main stream, so the test waits for it before reading device
    // bytes back.
    EXPECT_EQ(hipStreamSynchronize(ctx_->main_stream), hipSuccess);
    return read_recurrent_state(*ctx_);
  }
  bool state_is_zero() const {
    const auto bytes = state();
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
  }

  ContextHandle ctx_;
};

TEST_F(QwenCheckpoints, RestoreTakesTheNewestSlotWithinThePrefixAndEmptiesLaterOnes) {
  const auto at100 = save_at(100);
  const auto at200 = save_at(200);
  // Changing the live state shows that the restore copies from a slot rather than leaving the
  // state as it was.
  fill_recurrent_state(*ctx_, 999);  // tokens after the last save

  // 200 is the newest saved position not above 250, and the returned value is where replay
  // resumes.
  EXPECT_EQ(restore(250), 200);
  EXPECT_EQ(state(), at200);
  EXPECT_EQ(positions(), (std::vector<int32_t>{100, 200}));  // both still valid

  EXPECT_EQ(restore(150), 100);
  EXPECT_EQ(state(), at100);
  // Slot 1 held 200, which lies beyond the retained 150, so it is emptied. Slot 0's 100 survives.
  EXPECT_EQ(positions(), (std::vector<int32_t>{100, -1}));

  EXPECT_EQ(restore(150), 100);  // the same prefix again
  EXPECT_EQ(state(), at100);
}

TEST_F(QwenCheckpoints, ThirdSaveOverwritesTheOldestSlotOfTheRing) {
  save_at(100);
  const auto at200 = save_at(200);
  save_at(300);
  // The third save replaced slot 0, whose 100 was the oldest, leaving {300, 200}.
  EXPECT_EQ(positions(), (std::vector<int32_t>{300, 200}));
  EXPECT_EQ(restore(250), 200);
  EXPECT_EQ(state(), at200);
  // 300 lies beyond 250, so its slot is emptied while 200 stays.
  EXPECT_EQ(positions(), (std::vector<int32_t>{-1, 200}));

  const auto again = save_at(300);  // into the slot the restore emptied
  EXPECT_EQ(positions(), (std::vector<int32_t>{300, 200}));
  fill_recurrent_state(*ctx_, 1);
  EXPECT_EQ(restore(300), 300);  // an exact saved position needs no replay
  EXPECT_EQ(state(), again);
}

TEST_F(QwenCheckpoints, SavingTheSamePositionAgainRefreshesItsSlot) {
  save_at(100);
  save_at(200);
  const auto fresh = fill_recurrent_state(*ctx_, 4242);
  // Saving 100 again overwrites slot 0 with the new bytes instead of evicting 200.
  ASSERT_EQ(q35_gpu_checkpoint(ctx_.get(), 100), 0);
  EXPECT_EQ(positions(), (std::vector<int32_t>{100, 200}));
  fill_recurrent_state(*ctx_, 1);
  // 199 falls between the saves, so 100 is taken, and it yields the refreshed bytes rather than
  // the first save's.
  EXPECT_EQ(restore(199), 100);
  EXPECT_EQ(state(), fresh);
}

TEST_F(QwenCheckpoints, WithoutAUsableSlotTheStateIsZeroedAndReplayStartsAtZero) {
  save_at(100);
  fill_recurrent_state(*ctx_, 5);
  // No slot lies at or below 0, so every slot is emptied, the state is zeroed and replay starts at
  // 0.
  EXPECT_EQ(restore(0), 0);
  EXPECT_TRUE(state_is_zero());
  EXPECT_EQ(positions(), (std::vector<int32_t>{-1, -1}));

  save_at(100);
  // After a reset no slot is usable even for prefix 400, so the restore again zeroes the state and
  // returns 0.
  ASSERT_EQ(q35_gpu_reset(ctx_.get()), 0);
  fill_recurrent_state(*ctx_, 6);
  EXPECT_EQ(restore(400), 0);
  EXPECT_TRUE(state_is_zero());
}

TEST_F(QwenCheckpoints, RestoreLeavesTheCachesAndNeedsTheHeadInputAgain) {
  std::vector<std::vector<uint8_t>> caches;
  // Only layers that own a key cache get known bytes, all generated from seed 77.
  for (LayerState& state : ctx_->layer_state) {
    if (!state.key_cache) continue;
    caches.push_back(random_bytes(cache_bytes(*ctx_, true), 77));
    write_device(state.key_cache.get(), caches.back());
  }
  save_at(10);
  // The flag is set by hand so that the restore can be seen clearing it.
  ctx_->head_input_ready = true;
  EXPECT_EQ(restore(20), 10);
  EXPECT_FALSE(ctx_->head_input_ready);
  size_t i = 0;
  for (const LayerState& state : ctx_->layer_state) {
    if (!state.key_cache) continue;
    // The caches come back byte for byte, so the restore touched only the recurrent state.
    EXPECT_EQ(read_device(state.key_cache.get(), cache_bytes(*ctx_, true)), caches[i++]);
  }
}

TEST_F(QwenCheckpoints, PositionsOutsideTheContextAreRefusedAndChangeNothing) {
  save_at(100);
  const std::string bad_save = "invalid Qwen prefix checkpoint position";
  // Save positions must lie in 1..512: 0, -1 and 513 are each refused with the same message.
  for (int32_t position : {0, -1, 513}) {
    EXPECT_EQ(q35_gpu_checkpoint(ctx_.get(), position), -1) << position;
    EXPECT_EQ(take_error(ctx_.get()), bad_save);
  }
  const std::string bad_restore = "invalid Qwen retained prefix";
  // These refused restores must leave 7 untouched.
  int32_t kept = 7;
  EXPECT_EQ(q35_gpu_restore_prefix(ctx_.get(), 513, &kept), -1);
  EXPECT_EQ(take_error(ctx_.get()), bad_restore);
  EXPECT_EQ(q35_gpu_restore_prefix(ctx_.get(), -1, &kept), -1);
  EXPECT_EQ(take_error(ctx_.get()), bad_restore);
  EXPECT_EQ(q35_gpu_restore_prefix(ctx_.get(), 50, nullptr), -1);
  EXPECT_EQ(take_error(ctx_.get()), bad_restore);
  EXPECT_EQ(kept, 7);
  EXPECT_EQ(positions(), (std::vector<int32_t>{100, -1}));

  // 512 is accepted and restores exactly, with no replay.
  EXPECT_EQ(q35_gpu_checkpoint(ctx_.get(), 512), 0);  // the last position of the context
  EXPECT_EQ(restore(512), 512);

  ContextHandle fresh(create_qwen_gpu_context(0, kContextShape));
  ASSERT_NE(fresh, nullptr);
  // An unprepared context refuses even position 1 and a restore of 0.
  EXPECT_EQ(q35_gpu_checkpoint(fresh.get(), 1), -1);
  EXPECT_EQ(take_error(fresh.get()), bad_save);
  EXPECT_EQ(q35_gpu_restore_prefix(fresh.get(), 0, &kept), -1);
  EXPECT_EQ(take_error(fresh.get()), bad_restore);
  // A null context just returns -1, since there is no context to hold a message.
  EXPECT_EQ(q35_gpu_checkpoint(nullptr, 1), -1);
  EXPECT_EQ(q35_gpu_restore_prefix(nullptr, 0, &kept), -1);
}

TEST_F(QwenCheckpoints, WithNoSlotsSavesDoNothingAndRestoresReplayFromZero) {
  ContextHandle ctx = prepared({.context_tokens = 64, .slots = 0});
  ASSERT_NE(ctx, nullptr);
  fill_recurrent_state(*ctx, 3);
  // With zero slots the save reports success, and the restore falls back to replay from 0.
  EXPECT_EQ(q35_gpu_checkpoint(ctx.get(), 10), 0);
  int32_t kept = -1;
  EXPECT_EQ(q35_gpu_restore_prefix(ctx.get(), 10, &kept), 0);
  EXPECT_EQ(kept, 0);
}

TEST_F(QwenCheckpoints, FailedCopiesAreNamedAndLeaveNoValidSlot) {
  const std::string lost = hipGetErrorString(hipErrorLaunchFailure);
  fill_recurrent_state(*ctx_, 1);
  // The next hipMemcpyAsync fails. The save names the convolution copy and leaves both slots
  // empty.
  emu::inject_failure("hipMemcpyAsync", hipErrorLaunchFailure);
  EXPECT_EQ(q35_gpu_checkpoint(ctx_.get(), 100), -1);
  EXPECT_EQ(take_error(ctx_.get()), "saving Qwen convolution checkpoint: " + lost);
  EXPECT_EQ(positions(), (std::vector<int32_t>{-1, -1}));

  save_at(100);
  emu::inject_failure("hipMemcpyAsync", hipErrorLaunchFailure);
  int32_t kept = 5;
  // A failed restore writes -1 to the out-value.
  EXPECT_EQ(q35_gpu_restore_prefix(ctx_.get(), 100, &kept), -1);
  EXPECT_EQ(kept, -1);
  EXPECT_EQ(take_error(ctx_.get()), "restoring Qwen convolution checkpoint: " + lost);

  // 50 is below the only saved position, so this restore takes the zeroing path through
  // hipMemsetAsync.
  emu::inject_failure("hipMemsetAsync", hipErrorLaunchFailure);
  EXPECT_EQ(q35_gpu_restore_prefix(ctx_.get(), 50, &kept), -1);
  EXPECT_EQ(kept, -1);
  EXPECT_EQ(take_error(ctx_.get()), "clearing Qwen convolution state for prefix replay: " + lost);
}

TEST_F(QwenCheckpoints, StateThatNoLongerMatchesTheSlotLayoutIsRefused) {
  // Dropping one layer's convolution buffer breaks the match with the slot layout, so the save
  // refuses and no slot becomes valid.
  ctx_->layer_state[0].conv_state.reset();
  EXPECT_EQ(q35_gpu_checkpoint(ctx_.get(), 10), -1);
  EXPECT_EQ(take_error(ctx_.get()), "Qwen recurrent checkpoint layout is inconsistent");
  EXPECT_EQ(positions(), (std::vector<int32_t>{-1, -1}));
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
