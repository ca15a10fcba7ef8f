// Life of a Qwen GPU context: creation and destruction, the last-error copy-out rules, the two
// synchronisation entries and the decode profile line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backends/qwen35moe/gpu/q35_context.h"
#include "backends/qwen35moe/gpu/q35_gpu.h"
#include "gpu_context_fixture.h"

namespace parvelin::qwen35moe::testing {
namespace {

using QwenGpuLifecycle = QwenGpuContextTest;

// q35_gpu_create builds the full production shape but prepares nothing. Its streams and events
// exist, the split thresholds hold the load defaults 1 and 2048, and there is no catalog.
TEST_F(QwenGpuLifecycle, ProductionContextHasStreamsEventsAndNoState) {
  ContextHandle ctx(q35_gpu_create(0));
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->shape.layers, kQwenShape.layers);
  EXPECT_EQ(ctx->shape.vocab, kQwenShape.vocab);
  EXPECT_NE(ctx->main_stream, nullptr);
  EXPECT_NE(ctx->shared_stream, nullptr);
  for (hipEvent_t event : {ctx->routing_done, ctx->linear_input_ready, ctx->linear_side_done,
                           ctx->shared_input_ready, ctx->shared_expert_done}) {
    EXPECT_NE(event, nullptr);
  }
  EXPECT_EQ(ctx->context_tokens, 0);
  EXPECT_EQ(ctx->split_min_ctx, 1);
  EXPECT_EQ(ctx->group8_min_ctx, 2048);
  EXPECT_EQ(ctx->catalog, nullptr);
  EXPECT_FALSE(ctx->prepared);
  // bytes_held counts from the baseline taken in SetUp, so 0 means creation left no device
  // buffers.
  EXPECT_EQ(bytes_held(), 0u);
}

TEST_F(QwenGpuLifecycle, DestroyFreesEveryBufferAndIgnoresNull) {
  // Destroying null must do nothing.
  q35_gpu_destroy(nullptr);
  ContextHandle ctx = prepared();
  ASSERT_NE(ctx, nullptr);
  // The size is written as 16 * 32 / 32 * 18 = 288 bytes, in step with the 16 and 32 passed in the
  // upload call.
  const std::vector<uint8_t> weights(16 * 32 / 32 * 18, 7);
  ASSERT_EQ(q35_gpu_upload_resident(ctx.get(), "blk.0.attn_qkv.weight", weights.data(),
                                    weights.size(), 0, 16, 32),
            0);
  EXPECT_GT(bytes_held(), 0u);
  // Resetting the handle runs q35_gpu_destroy, which must free the prepared buffers and the
  // uploaded weights alike.
  ctx.reset();
  EXPECT_EQ(bytes_held(), 0u);
}

TEST_F(QwenGpuLifecycle, CreationFailsWhenTheDeviceAStreamOrAnEventCannotBeHad) {
  // Each of the three calls fails in turn and creation must return null. clear_failures stops an
  // unconsumed failure from reaching the next round.
  for (const char* call : {"hipSetDevice", "hipStreamCreateWithFlags", "hipEventCreateWithFlags"}) {
    SCOPED_TRACE(call);
    emu::inject_failure(call, hipErrorOutOfMemory);
    EXPECT_EQ(q35_gpu_create(0), nullptr);
    emu::clear_failures();
  }
  // The emulated setup has no device 1, so creation returns null.
  EXPECT_EQ(q35_gpu_create(1), nullptr);  // no such device
  // After the failed attempts, a plain creation still succeeds.
  ContextHandle ctx(q35_gpu_create(0));
  EXPECT_NE(ctx, nullptr);
}

TEST_F(QwenGpuLifecycle, LastErrorIsTakenOnceAndCutToTheBuffer) {
  ContextHandle ctx(create_qwen_gpu_context(0, kContextShape));
  ASSERT_NE(ctx, nullptr);
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  // With nothing pending, the call returns 0 and leaves the buffer as it was.
  EXPECT_EQ(q35_gpu_last_error(ctx.get(), buffer, sizeof buffer), 0);
  EXPECT_EQ(buffer[0], 'x');  // nothing pending: untouched

  const std::string message = "invalid or repeated Qwen GPU preparation";
  // A context length of 0 is refused, and its message becomes pending.
  EXPECT_EQ(prepare(ctx.get(), {.context_tokens = 0}), -1);
  EXPECT_EQ(q35_gpu_last_error(ctx.get(), buffer, sizeof buffer), -1);
  EXPECT_EQ(std::string(buffer), message);
  std::memset(buffer, 'x', sizeof buffer);
  // Taking the message clears it, so a second call finds nothing.
  EXPECT_EQ(q35_gpu_last_error(ctx.get(), buffer, sizeof buffer), 0);
  EXPECT_EQ(buffer[0], 'x');

  EXPECT_EQ(prepare(ctx.get(), {.context_tokens = 0}), -1);
  char small[4];
  std::memset(small, 'x', sizeof small);
  // The copy is cut to size - 1 characters plus a terminator, giving "inv" and a NUL in 4 bytes.
  // The message is still consumed.
  EXPECT_EQ(q35_gpu_last_error(ctx.get(), small, sizeof small), -1);
  EXPECT_EQ(std::string(small, 4), std::string("inv\0", 4));
  EXPECT_EQ(q35_gpu_last_error(ctx.get(), small, sizeof small), 0);

  // Size 0 or no buffer still takes the message.
  EXPECT_EQ(prepare(ctx.get(), {.context_tokens = 0}), -1);
  // Size 0 writes nothing but still consumes the message.
  EXPECT_EQ(q35_gpu_last_error(ctx.get(), buffer, 0), -1);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(q35_gpu_last_error(ctx.get(), buffer, sizeof buffer), 0);
  EXPECT_EQ(prepare(ctx.get(), {.context_tokens = 0}), -1);
  EXPECT_EQ(q35_gpu_last_error(ctx.get(), nullptr, 16), -1);
  EXPECT_EQ(q35_gpu_last_error(ctx.get(), nullptr, 16), 0);

  // A success in between keeps a message that was never taken.
  EXPECT_EQ(prepare(ctx.get(), {.context_tokens = 0}), -1);
  // A successful call does not clear a pending message.
  EXPECT_EQ(q35_gpu_synchronize(ctx.get()), 0);
  EXPECT_EQ(take_error(ctx.get()), message);

  // A null context reports nothing pending.
  EXPECT_EQ(q35_gpu_last_error(nullptr, buffer, sizeof buffer), 0);
}

TEST_F(QwenGpuLifecycle, SynchronizationNamesTheStreamThatFailed) {
  ContextHandle ctx(create_qwen_gpu_context(0, kContextShape));
  ASSERT_NE(ctx, nullptr);
  const std::string lost = hipGetErrorString(hipErrorLaunchFailure);

  // Both waits fail: the main stream's failure is the one reported.
  emu::inject_failure("hipStreamSynchronize", hipErrorLaunchFailure, 2);
  EXPECT_EQ(q35_gpu_synchronize(ctx.get()), -1);
  EXPECT_EQ(take_error(ctx.get()), "Qwen synchronization: " + lost);

  // A refused launch on the shared stream surfaces at its next wait only.
  uint8_t* scratch = nullptr;
  ASSERT_EQ(hipMalloc(&scratch, 64), hipSuccess);
  // A block of 2048 threads is refused with hipErrorInvalidConfiguration, which the next
  // shared-stream wait reports.
  EXPECT_NE(launch_q35_kernel_tile_resident_rocmfp4(dim3(1), dim3(2048), ctx->shared_stream,
                                                    scratch, scratch, 16, 1, 18),
            hipSuccess);
  EXPECT_EQ(q35_gpu_synchronize(ctx.get()), -1);
  EXPECT_EQ(take_error(ctx.get()), std::string("Qwen shared-stream synchronization: ") +
                                       hipGetErrorString(hipErrorInvalidConfiguration));
  EXPECT_EQ(hipFree(scratch), hipSuccess);

  emu::inject_failure("hipStreamSynchronize", hipErrorLaunchFailure);
  // synchronize_main waits on the main stream only and names it in the message.
  EXPECT_EQ(q35_gpu_synchronize_main(ctx.get()), -1);
  EXPECT_EQ(take_error(ctx.get()), "Qwen main-stream synchronization: " + lost);
  // The single injected failure was consumed, so the next wait succeeds.
  EXPECT_EQ(q35_gpu_synchronize_main(ctx.get()), 0);
  EXPECT_EQ(q35_gpu_synchronize(nullptr), -1);
  EXPECT_EQ(q35_gpu_synchronize_main(nullptr), -1);
}

// TearDown unsets the variable so that a profiling setting from one test does not reach the next.
class QwenGpuProfile : public QwenGpuContextTest {
 protected:
  void TearDown() override {
    unsetenv("PARVELIN_QWEN_PROFILE");
    QwenGpuContextTest::TearDown();
  }
};

TEST_F(QwenGpuProfile, NoProfileEventsUnlessTheVariableIsSet) {
  unsetenv("PARVELIN_QWEN_PROFILE");
  ContextHandle off(create_qwen_gpu_context(0, kContextShape));
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->profile_token_start, nullptr);
  EXPECT_TRUE(off->profile_route_end.empty());

  setenv("PARVELIN_QWEN_PROFILE", "", 1);  // the empty text counts as set
  ContextHandle on(create_qwen_gpu_context(0, kContextShape));
  ASSERT_NE(on, nullptr);
  EXPECT_NE(on->profile_token_start, nullptr);
  EXPECT_NE(on->profile_copy_done, nullptr);
  // Profiling creates one finish event per layer, and likewise one route and one experts event.
  EXPECT_EQ(on->profile_finish_end.size(), kContextShape.layers);
}

// What the decode entries record for one token, in order, on the main stream.
void record_profiled_token(QwenGpuContext& ctx) {
  // q35_add_decode_profile counts a token only while this flag is set, and it clears the flag.
  ctx.profiling_token = true;
  ASSERT_EQ(hipEventRecord(ctx.profile_token_start, ctx.main_stream), hipSuccess);
  for (uint32_t l = 0; l < ctx.shape.layers; ++l) {
    ASSERT_EQ(hipEventRecord(ctx.profile_route_end[l], ctx.main_stream), hipSuccess);
    ASSERT_EQ(hipEventRecord(ctx.profile_experts_end[l], ctx.main_stream), hipSuccess);
    ASSERT_EQ(hipEventRecord(ctx.profile_finish_end[l], ctx.main_stream), hipSuccess);
  }
  ASSERT_EQ(hipEventRecord(ctx.profile_head_done, ctx.main_stream), hipSuccess);
  ASSERT_EQ(hipEventRecord(ctx.profile_copy_done, ctx.main_stream), hipSuccess);
  // Waiting here makes every recorded event complete before elapsed times are read.
  ASSERT_EQ(hipStreamSynchronize(ctx.main_stream), hipSuccess);
}

TEST_F(QwenGpuProfile, DestroyWritesOneLineOfPerTokenAveragesAfterProfiledTokens) {
  setenv("PARVELIN_QWEN_PROFILE", "1", 1);
  ContextHandle idle(create_qwen_gpu_context(0, kContextShape));
  ASSERT_NE(idle, nullptr);
  ::testing::internal::CaptureStderr();
  // With no profiled tokens, destroy writes nothing.
  idle.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  QwenGpuContext* ctx = create_qwen_gpu_context(0, kContextShape);
  ASSERT_NE(ctx, nullptr);
  for (int token = 0; token < 2; ++token) {
    record_profiled_token(*ctx);
    q35_add_decode_profile(*ctx);
    EXPECT_FALSE(ctx->profiling_token);
  }
  q35_add_decode_profile(*ctx);  // a token that was not profiled adds nothing
  EXPECT_EQ(ctx->profile_tokens, 2u);
  ::testing::internal::CaptureStderr();
  // Destroy writes the averages as exactly one line to stderr.
  q35_gpu_destroy(ctx);
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("GPU: Qwen decode profile tokens=2 route_ms=", 0), 0u) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST_F(QwenGpuProfile, ProfileLineDividesEverySumByTheTokenCount) {
  ContextHandle ctx(create_qwen_gpu_context(0, kContextShape));
  ASSERT_NE(ctx, nullptr);
  // Each sum is divided by 4 tokens, so route 4 gives 1.000 and head 0.5 gives 0.125. total_ms is
  // (20 + 2) / 4 = 5.500, compute plus copy.
  ctx->profile_tokens = 4;
  ctx->route_ms = 4;
  ctx->full_route_ms = 1;
  ctx->linear_route_ms = 3;
  ctx->expert_ms = 8;
  ctx->finish_ms = 2;
  ctx->head_ms = 0.5;
  ctx->compute_ms = 20;
  ctx->copy_ms = 2;
  EXPECT_EQ(q35_decode_profile_line(*ctx),
            "GPU: Qwen decode profile tokens=4 route_ms=1.000 full_route_ms=0.250 "
            "linear_route_ms=0.750 expert_ms=2.000 finish_ms=0.500 head_ms=0.125 "
            "compute_ms=5.000 copy_ms=0.500 total_ms=5.500\n");
  ctx->profile_tokens = 0;  // keep the destroy quiet
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
