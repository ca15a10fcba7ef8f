// Frequency counters, reset, staging-buffer registration and the cache reserve rules.
#include "backends/shared_gpu/expert_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/shared_gpu/shared_gpu_fixture.h"

namespace parvelin::shared_gpu::testing {
namespace {

// Registration records one device address per buffer in registered_device. Translation swaps only
// an address equal to a registered buffer's start for that buffer's device address.
TEST_F(SharedGpuTest, RegisteredStagingBufferAddressesTranslateOnlyWhenExact) {
  init();
  ASSERT_NE(ctx_, nullptr);
  std::vector<char> first(4096), second(4096);
  void* buffers[] = {first.data(), second.data()};
  ASSERT_EQ(g52_gpu_register_expert_buffers(ctx_, buffers, 2, 4096), 0);
  // A second registration on the same context returns -1, so buffers are registered at most once
  // per context.
  EXPECT_EQ(g52_gpu_register_expert_buffers(ctx_, buffers, 2, 4096), -1);  // once only
  const auto address = reinterpret_cast<uint64_t>(second.data());
  EXPECT_EQ(translate_expert_address(*ctx_, address),
            reinterpret_cast<uint64_t>(ctx_->registered_device[1]));
  // 64 bytes into the buffer is not an exact match, so the address comes back unchanged.
  EXPECT_EQ(translate_expert_address(*ctx_, address + 64), address + 64);
}

// A null entry makes the call print the failing index and return -1, leaving registered_host null.
TEST_F(SharedGpuTest, FailedRegistrationUnregistersWhatItRegistered) {
  init();
  ASSERT_NE(ctx_, nullptr);
  std::vector<char> first(4096);
  void* buffers[] = {first.data(), nullptr};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(g52_gpu_register_expert_buffers(ctx_, buffers, 2, 4096), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "GPU: expert-runtime buffer 1 is null\n");
  EXPECT_EQ(ctx_->registered_host, nullptr);
  // The first buffer is free to register again.
  EXPECT_EQ(hipHostRegister(first.data(), 4096, 0), hipSuccess);
  EXPECT_EQ(hipHostUnregister(first.data()), hipSuccess);
}

// The counts table has moe_rows rows and n_experts_total columns. moe_row_of_layer gives each
// layer's row, and -1 marks a dense layer.
TEST_F(SharedGpuTest, FrequencyCountsOnlyRoutedLayersWithCountingOn) {
  init();
  ASSERT_NE(ctx_, nullptr);
  ctx_->n_layers = 3;
  ctx_->n_experts_total = 4;
  ctx_->moe_rows = 2;
  // Layer 0 is dense, and layers 1 and 2 use rows 0 and 1.
  ctx_->moe_row_of_layer = new int32_t[3]{-1, 0, 1};
  const int32_t ids[] = {1, 3, 3};
  // Before the table is enabled there is no table, so the add is dropped and the counts pointer
  // stays null.
  g52_gpu_freq_add(ctx_, 1, ids, 3);  // counting off
  EXPECT_EQ(g52_gpu_freq_counts(ctx_), nullptr);
  ::testing::internal::CaptureStderr();
  g52_gpu_freq_enable(ctx_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "GPU: expert frequency counting enabled (2 layers × 4 experts)\n");
  // Dense layers and layer indexes at or beyond n_layers (3) are skipped.
  g52_gpu_freq_add(ctx_, 0, ids, 3);  // dense layer
  g52_gpu_freq_add(ctx_, 3, ids, 3);  // beyond the layers
  // Layer 2 uses row 1, so ids 1, 3, 3 add 1 at flat index 4 + 1 = 5 and 2 at 4 + 3 = 7.
  g52_gpu_freq_add(ctx_, 2, ids, 3);
  const int32_t bad[] = {9};
  // Expert 9 lies outside columns 0 to 3 and changes no cell.
  g52_gpu_freq_add(ctx_, 2, bad, 1);  // outside the table: ignored
  const uint32_t* counts = g52_gpu_freq_counts(ctx_);
  ASSERT_NE(counts, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(counts, counts + 8),
            (std::vector<uint32_t>{0, 0, 0, 0, 0, 1, 0, 2}));
  int32_t rows = 0, experts = 0;
  // Either output pointer may be null, and only the non-null ones are filled.
  g52_gpu_freq_dims(ctx_, &rows, nullptr);
  g52_gpu_freq_dims(ctx_, nullptr, &experts);
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(experts, 4);
}

// With the context not yet marked uploaded, reset leaves the device alone. The injected
// hipSetDevice failure would otherwise show in status.
TEST_F(SharedGpuTest, ResetBeforeTheUploadDoesNothing) {
  init();
  ASSERT_NE(ctx_, nullptr);
  emu::inject_failure("hipSetDevice", hipErrorInvalidDevice);
  g52_gpu_reset(ctx_);  // would record the failed selection if it ran
  EXPECT_EQ(ctx_->status, 0);
  // truncate_prefix also refuses in this state, with -1.
  EXPECT_EQ(g52_gpu_truncate_prefix(ctx_), -1);
  emu::clear_failures();
}

// Once the context is uploaded and GLM-ready, reset zeroes both KV buffers and sets the remembered
// positions to -1.
TEST_F(SharedGpuTest, ResetZeroesTheCachesAndForgetsRememberedPositions) {
  init();
  ASSERT_NE(ctx_, nullptr);
  ctx_->uploaded = ctx_->glm_ready = true;
  // The byte counts match the allocations below, so a clear over them covers each whole buffer.
  ctx_->d_glm_kv_bytes = 64;
  ctx_->d_glm_idx_kv_bytes = 32;
  ASSERT_EQ(hipMalloc(&ctx_->d_glm_kv, 64), hipSuccess);
  ASSERT_EQ(hipMalloc(&ctx_->d_glm_idx_kv, 32), hipSuccess);
  // A nonzero fill lets the zero check show that reset really cleared the buffer.
  ASSERT_EQ(hipMemset(ctx_->d_glm_kv, 0x5a, 64), hipSuccess);
  ctx_->glm_idx_last_pos = 12;
  ctx_->glm_pf_topk_layer = 3;
  g52_gpu_reset(ctx_);
  // The host vector starts as ones, so the check fails unless the copy writes every byte.
  std::vector<char> kv(64, 1);
  ASSERT_EQ(hipMemcpy(kv.data(), ctx_->d_glm_kv, 64, hipMemcpyDeviceToHost), hipSuccess);
  EXPECT_EQ(kv, std::vector<char>(64, 0));
  EXPECT_EQ(ctx_->glm_idx_last_pos, -1);
  EXPECT_EQ(ctx_->glm_pf_topk_layer, -1);

  // On an uploaded context truncate_prefix returns 0 and forgets both the index position and the
  // prefill chunk count.
  ctx_->glm_idx_last_pos = 5;
  ctx_->glm_pf_chunk_n = 16;
  EXPECT_EQ(g52_gpu_truncate_prefix(ctx_), 0);
  EXPECT_EQ(ctx_->glm_idx_last_pos, -1);
  EXPECT_EQ(ctx_->glm_pf_chunk_n, -1);
}

// The setting is a count of MiB and comes back as bytes (value << 20). Text that is not plain
// decimal, empty text, or a count whose byte size overflows 64 bits falls back to 16384 MiB and
// prints a warning with the raw text.
TEST_F(SharedGpuTest, CacheReserveSettingFallsBackToSixteenGiB) {
  struct Case {
    const char* value;
    uint64_t bytes;
    bool message;
  };
  const Case cases[] = {
      {"512", 512ull << 20, false},
      {"abc", 16384ull << 20, true},
      {"", 16384ull << 20, true},
      {"12x", 16384ull << 20, true},
      {"17592186044416", 16384ull << 20, true},  // 2^44
      {"17592186044415", 17592186044415ull << 20, false},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cache_reserve_setting(c.value), c.bytes) << c.value;
    const std::string printed = ::testing::internal::GetCapturedStderr();
    if (c.message) {
      EXPECT_EQ(printed, std::string("GPU: invalid DORV_CACHE_RESERVE_MB=") + c.value +
                             "; using 16384 MiB\n");
    } else {
      EXPECT_EQ(printed, "");
    }
  }
}

TEST_F(SharedGpuTest, DeepSeekAutomaticReserveByFreeMemory) {
  constexpr uint64_t kGiB = 1ull << 30;
  // With 20 GiB free the reserve is 2 GiB, above 20/12 ≈ 1.67 GiB. With 30 GiB free it is one
  // twelfth (2.5 GiB), and with only 2 GiB free it is also one twelfth.
  EXPECT_EQ(auto_cache_reserve(20 * kGiB), 2 * kGiB);
  EXPECT_EQ(auto_cache_reserve(30 * kGiB), 30 * kGiB / 12);
  EXPECT_EQ(auto_cache_reserve(2 * kGiB), 2 * kGiB / 12);
  set("DORV_CACHE_RESERVE_MB", "1024");
  // A configured 1024 MiB is used as given while it fits in free memory.
  EXPECT_EQ(auto_cache_reserve(20 * kGiB), 1 * kGiB);
  EXPECT_EQ(auto_cache_reserve(kGiB / 2), kGiB / 2 / 12);  // a reserve beyond free is ignored
}

// A count above ten or above n_experts_used (8) is refused with -1, as is type 39 in this build,
// and none of these calls launches anything.
TEST_F(SharedGpuTest, StagedExpertsRejectMoreThanTenOrMoreThanTheModelUses) {
  init();
  ASSERT_NE(ctx_, nullptr);
  ctx_->n_experts_used = 8;
  ctx_->n_embd = 256;
  ctx_->n_ff_expert = 256;
  // d_ds4_h only needs to be non-null here, and it is cleared at the end so the context keeps no
  // pointer to this stack variable.
  float x_storage = 0;
  ctx_->d_ds4_h = &x_storage;
  uint64_t addresses[11] = {};
  float weights[11] = {};
  // Launches are recorded rather than run, and the old records are drained so the final check sees
  // only these calls.
  emu::set_record_mode(emu::RecordMode::RecordOnly);
  emu::take_launch_records();
  // 11 breaks the limit of ten, and 9 is within ten but above the model's 8.
  for (int32_t count : {11, 9}) {
    EXPECT_EQ(g52_gpu_run_staged_experts(ctx_, addresses, weights, count, 256, 256, 1, 1, 3, 12, 12,
                                         13, nullptr, 0),
              -1);
  }
  EXPECT_EQ(g52_gpu_run_staged_experts(ctx_, addresses, weights, 2, 256, 256, 1, 1, 3, 39, 39, 39,
                                       nullptr, 0),
            -1);  // MXFP4 belongs to the DeepSeek-4 build
  EXPECT_TRUE(emu::take_launch_records().empty());
  ctx_->d_ds4_h = nullptr;
}

}  // namespace
}  // namespace parvelin::shared_gpu::testing
