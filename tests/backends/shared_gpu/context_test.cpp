// Creation, release, the first-error convention and the init-time settings of the shared GPU
// host context.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/shared_gpu/shared_gpu_fixture.h"

namespace parvelin::shared_gpu::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(SharedGpuTest, InitPrintsTheCatalogReadyLineAndCreatesEverything) {
  // With default settings init prints exactly one line, the catalog status, and creates every
  // handle; cache_target_mb starts at -1.
  const auto lines = init();
  ASSERT_NE(ctx_, nullptr);
  EXPECT_THAT(lines, ElementsAre("GPU: kernel_catalog=static_archive modules=production "
                                 "status=ready"));
  EXPECT_TRUE(ctx_->blas_ready);
  EXPECT_TRUE(ctx_->blaslt_ready);
  EXPECT_NE(ctx_->stream, nullptr);
  EXPECT_NE(ctx_->shared_stream, nullptr);
  EXPECT_NE(ctx_->d_expert_ptrs, nullptr);
  EXPECT_NE(ctx_->d_expert_weights, nullptr);
  EXPECT_EQ(ctx_->cache_target_mb, -1);
  EXPECT_TRUE(ctx_->unified_memory);
  EXPECT_EQ(ctx_->status, 0);
}

TEST_F(SharedGpuTest, FailedBlasCreationIsReportedAndInitStillReturnsAContext) {
  // Both BLAS handles fail to create, yet init still returns a context; each failure adds its own
  // line after the catalog line and clears its ready flag.
  emu::inject_blas_failure("hipblasCreate", HIPBLAS_STATUS_NOT_INITIALIZED);
  emu::inject_blas_failure("hipblasLtCreate", HIPBLAS_STATUS_ALLOC_FAILED);
  const auto lines = init(Family::Ds4);
  ASSERT_NE(ctx_, nullptr);
  EXPECT_THAT(lines,
              ElementsAre(StartsWith("GPU: kernel_catalog="),
                          "GPU: hipBLAS unavailable; DS4 prefill f16 GEMM disabled",
                          "GPU: hipBLASLt unavailable; GLM prefill uses legacy projections"));
  EXPECT_FALSE(ctx_->blas_ready);
  EXPECT_FALSE(ctx_->blaslt_ready);
}

TEST_F(SharedGpuTest, DeviceIndexOutsideTheDeviceCountFindsNoDevice) {
  // With one device, -1 and 1 are both refused: init returns null and prints the no-device line on
  // stderr.
  for (int32_t device : {-1, 1}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(g52_gpu_init(device), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "GPU: no HIP devices found\n");
  }
}

TEST_F(SharedGpuTest, FailedRuntimeCallDuringInitFreesThePartialContext) {
  const uint64_t before = emu::device_bytes_in_use();
  // Event creation fails partway through init, so init returns null, its second line names the
  // failing place and the error string, and device memory returns to its starting count, showing
  // that the partial allocations were released.
  emu::inject_failure("hipEventCreateWithFlags", hipErrorOutOfMemory);
  const auto lines = init();
  EXPECT_EQ(ctx_, nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], StartsWith("GPU init error at "));
  EXPECT_THAT(lines[1], HasSubstr(": out of memory"));
  EXPECT_EQ(emu::device_bytes_in_use(), before);
}

TEST_F(SharedGpuTest, InitReadsItsSettingsOnce) {
  struct Case {
    const char* f32_weights;  // null: absent
    const char* f16_hipblas;
    const char* debug;
    bool want_f32_weights;
    bool want_f16_hipblas;
    int32_t want_debug;
  };
  // Traced by case: "1" enables f32 weights, while "-1" and "on" do not; f16 hipBLAS is on when
  // absent or "2", off for "off" and "0"; the debug level parses leading digits, so "7abc" gives
  // 7, while "x" and absence give 0.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false, true, 0},
      {"1", "off", "2", true, false, 2},
      {"-1", "2", "x", false, true, 0},
      {"on", "0", "7abc", false, false, 7},
  };
  for (const Case& c : cases) {
    // The overlay is cleared per case so an earlier case's values cannot carry over; the context
    // is freed at the end so the next init reads the settings again.
    overlay_ = {};
    if (c.f32_weights != nullptr) set("DORV_GLM_F32_WEIGHTS", c.f32_weights);
    if (c.f16_hipblas != nullptr) set("DORV_DS4_F16_HIPBLAS", c.f16_hipblas);
    if (c.debug != nullptr) set("DORV_DEBUG", c.debug);
    init();
    ASSERT_NE(ctx_, nullptr);
    EXPECT_EQ(ctx_->glm_f32_weights, c.want_f32_weights) << c.f32_weights;
    EXPECT_EQ(ctx_->ds4_f16_hipblas, c.want_f16_hipblas) << c.f16_hipblas;
    EXPECT_EQ(ctx_->debug_level, c.want_debug) << c.debug;
    g52_gpu_free(ctx_);
    ctx_ = nullptr;
  }
}

TEST_F(SharedGpuTest, FirstErrorSticksAndLastErrorHandsItOutOnce) {
  init();
  ASSERT_NE(ctx_, nullptr);
  // The second error is ignored because the first one sticks; last_error hands out code 5 with
  // "op: detail" text, then clears, so the next call returns 0.
  native_error(ctx_, 5, "first op", "first detail");
  native_error(ctx_, 7, "second op", "second detail");
  char text[64];
  EXPECT_EQ(g52_gpu_last_error(ctx_, text, sizeof text), 5);
  EXPECT_STREQ(text, "first op: first detail");
  EXPECT_EQ(g52_gpu_last_error(ctx_, text, sizeof text), 0);

  // With null op and detail the text still begins "native "; the 8-byte buffer keeps 7 characters
  // of it.
  native_error(ctx_, 3, nullptr, nullptr);
  char small[8];
  EXPECT_EQ(g52_gpu_last_error(ctx_, small, sizeof small), 3);
  EXPECT_STREQ(small, "native ");
  native_error(ctx_, 4, "op", "detail");
  EXPECT_EQ(g52_gpu_last_error(ctx_, nullptr, 0), 4);  // cleared even without a buffer
  // Reading the error resets both the status code and the stored text.
  EXPECT_EQ(ctx_->status, 0);
  EXPECT_STREQ(ctx_->error, "");
}

TEST_F(SharedGpuTest, FailedDeviceSelectionIsRecorded) {
  init();
  ASSERT_NE(ctx_, nullptr);
  emu::inject_failure("hipSetDevice", hipErrorInvalidDevice);
  // A failed hipSetDevice returns -1 and records the runtime code, with text made of the call name
  // and the runtime's string; a null context also returns -1.
  EXPECT_EQ(g52_gpu_set_device(ctx_), -1);
  char text[128];
  EXPECT_EQ(g52_gpu_last_error(ctx_, text, sizeof text), hipErrorInvalidDevice);
  EXPECT_STREQ(text, "hipSetDevice: invalid device ordinal");
  EXPECT_EQ(g52_gpu_set_device(nullptr), -1);
}

TEST_F(SharedGpuTest, DeviceArchitectureName) {
  char arch[32];
  // The emulated device reports "gfx1152:emulated"; a 4-byte buffer keeps "gfx". A null buffer
  // returns 1, and a runtime failure returns its code and leaves the buffer empty.
  EXPECT_EQ(g52_gpu_device_arch(0, arch, sizeof arch), 0);
  EXPECT_STREQ(arch, "gfx1152:emulated");
  char tiny[4];
  EXPECT_EQ(ds4_gpu_device_arch(0, tiny, sizeof tiny), 0);
  EXPECT_STREQ(tiny, "gfx");
  EXPECT_EQ(g52_gpu_device_arch(0, nullptr, 8), 1);
  emu::inject_failure("hipGetDeviceProperties", hipErrorInvalidDevice);
  EXPECT_EQ(g52_gpu_device_arch(0, arch, sizeof arch), hipErrorInvalidDevice);
  EXPECT_STREQ(arch, "");
}

TEST_F(SharedGpuTest, FreeReleasesEveryDeviceBuffer) {
  const uint64_t before = emu::device_bytes_in_use();
  init();
  ASSERT_NE(ctx_, nullptr);
  // Besides the init buffers, the context also gets a miss slab and a GLM KV buffer with
  // glm_started set; after free the device byte count must still match its starting value, and
  // freeing null must do nothing.
  ASSERT_EQ(g52_gpu_miss_slab_reserve(ctx_, 2, 4096), 0);
  ctx_->glm_started = true;
  ASSERT_EQ(hipMalloc(&ctx_->d_glm_kv, 1024), hipSuccess);
  g52_gpu_free(ctx_);
  ctx_ = nullptr;
  EXPECT_EQ(emu::device_bytes_in_use(), before);
  g52_gpu_free(nullptr);
}

TEST_F(SharedGpuTest, MissSlabKeepsALargerSlabOfTheSameSlotSize) {
  init();
  ASSERT_NE(ctx_, nullptr);
  // A smaller request with the same slot size keeps the 4-slot slab at the same address; a
  // different slot size reallocates to exactly the requested 2 slots of 512 bytes. Zero slots,
  // zero bytes or a null context return -1.
  ASSERT_EQ(g52_gpu_miss_slab_reserve(ctx_, 4, 256), 0);
  void* slab = ctx_->miss_slab;
  EXPECT_EQ(g52_gpu_miss_slab_reserve(ctx_, 3, 256), 0);
  EXPECT_EQ(ctx_->miss_slab, slab);
  EXPECT_EQ(ctx_->miss_slab_slots, 4);

  EXPECT_EQ(g52_gpu_miss_slab_reserve(ctx_, 2, 512), 0);  // another slot size reallocates
  EXPECT_EQ(ctx_->miss_slab_slots, 2);
  EXPECT_EQ(ctx_->miss_slab_slot_bytes, 512u);
  EXPECT_EQ(g52_gpu_miss_slab_reserve(ctx_, 0, 512), -1);
  EXPECT_EQ(g52_gpu_miss_slab_reserve(ctx_, 1, 0), -1);
  EXPECT_EQ(g52_gpu_miss_slab_reserve(nullptr, 1, 1), -1);
}

TEST_F(SharedGpuTest, MissSlabUploadCopiesOnlyAWholeSlotIntoAnExistingSlot) {
  init();
  ASSERT_NE(ctx_, nullptr);
  std::vector<uint8_t> expert(512);
  // The i * 7 byte pattern makes any shifted or misplaced bytes show up in the readback.
  for (size_t i = 0; i < expert.size(); ++i) expert[i] = static_cast<uint8_t>(i * 7);
  // Upload refuses, with null: no slab yet, a size other than the slot size (511), a slot index at
  // or past the count (2) or below 0, and a null source.
  EXPECT_EQ(g52_gpu_miss_slab_upload(ctx_, 0, expert.data(), 512), nullptr);  // no slab yet
  ASSERT_EQ(g52_gpu_miss_slab_reserve(ctx_, 2, 512), 0);
  EXPECT_EQ(g52_gpu_miss_slab_upload(ctx_, 0, expert.data(), 511), nullptr);
  EXPECT_EQ(g52_gpu_miss_slab_upload(ctx_, 2, expert.data(), 512), nullptr);
  EXPECT_EQ(g52_gpu_miss_slab_upload(ctx_, -1, expert.data(), 512), nullptr);
  EXPECT_EQ(g52_gpu_miss_slab_upload(ctx_, 0, nullptr, 512), nullptr);
  void* slot = g52_gpu_miss_slab_upload(ctx_, 1, expert.data(), 512);
  // Slot 1 starts one slot size, 512 bytes, past the slab base; g52_gpu_sync runs before the copy
  // back.
  ASSERT_EQ(slot, static_cast<char*>(ctx_->miss_slab) + 512);
  g52_gpu_sync(ctx_);
  std::vector<uint8_t> back(512);
  ASSERT_EQ(hipMemcpy(back.data(), slot, 512, hipMemcpyDeviceToHost), hipSuccess);
  EXPECT_EQ(back, expert);
}

TEST_F(SharedGpuTest, FailedMissSlabReallocationLeavesNoSlab) {
  init();
  ASSERT_NE(ctx_, nullptr);
  ASSERT_EQ(g52_gpu_miss_slab_reserve(ctx_, 2, 256), 0);
  emu::inject_failure("hipMalloc", hipErrorOutOfMemory);
  // Changing the slot size releases the old slab before allocating; when the allocation fails, no
  // slab and zero slots remain, the context status stays 0, and uploads then return null.
  EXPECT_EQ(g52_gpu_miss_slab_reserve(ctx_, 2, 128), -1);
  EXPECT_EQ(ctx_->miss_slab, nullptr);
  EXPECT_EQ(ctx_->miss_slab_slots, 0);
  EXPECT_EQ(ctx_->status, 0);
  std::vector<uint8_t> expert(128);
  EXPECT_EQ(g52_gpu_miss_slab_upload(ctx_, 0, expert.data(), 128), nullptr);
}

}  // namespace
}  // namespace parvelin::shared_gpu::testing
