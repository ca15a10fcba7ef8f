// Resident weights and the expert table: F16 widening, tiled copies of 4-bit matrices, the Q8_0
// router copy, refusals, clean-up after failed uploads, and the one-time expert table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "backends/qwen35moe/gpu/q35_context.h"
#include "backends/qwen35moe/gpu/q35_gpu.h"
#include "backends/qwen35moe/gpu/q35_router_q8.h"
#include "backends/qwen35moe/gpu/q35_sizes.h"
#include "gpu/float16_bits.h"
#include "gpu_context_fixture.h"
#include "runtime/native_cpu.h"
#include "support/fp4_encode.h"

namespace parvelin::qwen35moe::testing {
namespace {

using float16::float_to_half_bits;
using float16::half_bits_to_float;

// Prepares a default context in SetUp, so every test uploads into a context that has a kernel
// catalog, which the F16 conversion needs.
class QwenResidentUpload : public QwenGpuContextTest {
 protected:
  void SetUp() override {
    QwenGpuContextTest::SetUp();
    ctx_ = prepared();
    ASSERT_NE(ctx_, nullptr);
  }

  // Passes the vector's pointer and size; f16 = 1 asks for widening to F32, and rows and
  // row_length give a 4-bit matrix shape, with 0 meaning no shape.
  int32_t upload(const std::string& name, const std::vector<uint8_t>& bytes, int32_t f16 = 0,
                 int32_t rows = 0, int32_t row_length = 0) {
    return q35_gpu_upload_resident(ctx_.get(), name.c_str(), bytes.data(), bytes.size(), f16, rows,
                                   row_length);
  }
  // Null when the name was never registered, which lets tests assert that refused or failed
  // uploads left no entry.
  const ResidentTensor* resident(const std::string& name) const {
    const auto it = ctx_->resident_tensors.find(name);
    return it == ctx_->resident_tensors.end() ? nullptr : &it->second;
  }

  ContextHandle ctx_;
};

// Encodes each float as half-precision bits, 2 bytes per value in host byte order; three values
// give six bytes.
std::vector<uint8_t> half_bytes(const std::vector<float>& values) {
  std::vector<uint8_t> bytes(values.size() * 2);
  for (size_t i = 0; i < values.size(); ++i) {
    const uint16_t h = float_to_half_bits(values[i]);
    std::memcpy(bytes.data() + 2 * i, &h, 2);
  }
  return bytes;
}

TEST_F(QwenResidentUpload, F16DataIsStoredAsF32) {
  ASSERT_EQ(upload("blk.0.attn_norm.weight", half_bytes({1.0f, -2.5f, 0.125f}), 1), 0);
  const ResidentTensor* t = resident("blk.0.attn_norm.weight");
  ASSERT_NE(t, nullptr);
  // 12 = 3 floats x 4 bytes: widening doubles the 6 uploaded bytes.
  EXPECT_EQ(t->device_size, 12u);
  // A widened tensor gets no tiled copy.
  EXPECT_EQ(t->tiled_copy, nullptr);
  const auto bytes = read_device(t->device_copy.get(), 12);
  float values[3];
  std::memcpy(values, bytes.data(), 12);
  // 1.0, -2.5 and 0.125 are exact in half precision, so exact equality holds after the round trip.
  EXPECT_EQ(values[0], 1.0f);
  EXPECT_EQ(values[1], -2.5f);
  EXPECT_EQ(values[2], 0.125f);
}

TEST_F(QwenResidentUpload, RefusedUploadsChangeNothing) {
  const std::vector<uint8_t> first(64, 0x5a);
  // A registered 64-byte tensor that later duplicate attempts must not overwrite.
  ASSERT_EQ(upload("output_norm.weight", first), 0);
  const uint64_t held = bytes_held();
  const std::vector<uint8_t> other(64, 0x11);
  struct Case {
    const char* what;
    const char* name;
    const void* data;
    uint64_t bytes;
    int32_t f16;
    const char* message;
  };
  // Argument faults and duplicate names share one message; F16 size faults have their own.
  const char* duplicate = "invalid or duplicate resident tensor upload";
  const char* bad_f16 = "invalid F16 resident tensor size";
  // 5 bytes is not a whole number of halves, and 4294967296 bytes is 2^31 halves, one more than
  // the largest int32.
  const std::vector<Case> cases = {
      {"same name again", "output_norm.weight", other.data(), 64, 0, duplicate},
      {"same name as F16", "output_norm.weight", other.data(), 64, 1, duplicate},
      {"no name", nullptr, other.data(), 64, 0, duplicate},
      {"empty name", "", other.data(), 64, 0, duplicate},
      {"no data", "x", nullptr, 64, 0, duplicate},
      {"no bytes", "x", other.data(), 0, 0, duplicate},
      {"odd F16 byte count", "x", other.data(), 5, 1, bad_f16},
      {"F16 count beyond i32", "x", other.data(), 4294967296u, 1, bad_f16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(q35_gpu_upload_resident(ctx_.get(), c.name, c.data, c.bytes, c.f16, 0, 0), -1);
    EXPECT_EQ(take_error(ctx_.get()), c.message);
    // A refusal allocates nothing.
    EXPECT_EQ(bytes_held(), held);
  }
  EXPECT_EQ(ctx_->resident_tensors.size(), 1u);
  // The first upload's contents survive every duplicate attempt.
  EXPECT_EQ(read_device(resident("output_norm.weight")->device_copy.get(), 64), first);
  EXPECT_EQ(q35_gpu_upload_resident(nullptr, "x", other.data(), 64, 0, 0, 0), -1);
}

TEST_F(QwenResidentUpload, WholeTilesOfFourBitRowsGetATiledCopy) {
  struct Case {
    const char* what;
    int32_t rows;
    int32_t row_length;
    uint64_t bytes;
    int32_t f16;
    int block_bytes;  // 0: no tiled copy
  };
  // Tiled cases: 16 rows x 1 block of 18 bytes = 288, and 32 rows x 2 blocks of 17 bytes = 1088.
  // Untiled cases: 15 rows is not a whole tile of 16, no shape is given, 48 values is 1.5 blocks,
  // 256 bytes gives 16 per block and matches neither size, or the upload is F16.
  const std::vector<Case> cases = {
      {"ROCmFP4, 16 x 32", 16, 32, 16 * 18, 0, 18},
      {"ROCmFP4_FAST, 32 x 64", 32, 64, 32 * 2 * 17, 0, 17},
      {"15 rows", 15, 32, 15 * 18, 0, 0},
      {"no shape", 0, 0, 16 * 18, 0, 0},
      {"row length not whole blocks", 16, 48, 16 * 48 / 2 + 16 * 48 / 32, 0, 0},
      {"bytes fit neither block size", 16, 32, 16 * 16, 0, 0},
      {"F16 upload with a shape", 16, 32, 16 * 32 * 2, 1, 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh name for each case, since a repeated name would be refused.
    const std::string name = "tensor." + std::to_string(index++);
    const auto bytes = random_bytes(c.bytes, static_cast<uint32_t>(index));
    ASSERT_EQ(upload(name, bytes, c.f16, c.rows, c.row_length), 0) << take_error(ctx_.get());
    const ResidentTensor* t = resident(name);
    ASSERT_NE(t, nullptr);
    // Raw uploads are stored byte for byte; F16 uploads are widened, so their copy differs from
    // the input.
    if (c.f16 == 0) {
      EXPECT_EQ(read_device(t->device_copy.get(), c.bytes), bytes);
    }
    if (c.block_bytes == 0) {
      EXPECT_EQ(t->tiled_copy, nullptr);
      continue;
    }
    ASSERT_NE(t->tiled_copy, nullptr);
    // The tiled copy has the source's size and matches the reference rearrangement into 16-row
    // tiles with row_length / 32 blocks per row.
    EXPECT_EQ(read_device(t->tiled_copy.get(), c.bytes),
              parvelin::testing::tile16_from_rows(bytes, static_cast<uint64_t>(c.rows),
                                                  static_cast<uint64_t>(c.row_length / 32),
                                                  static_cast<uint64_t>(c.block_bytes)));
  }
}

TEST_F(QwenResidentUpload, FailedUploadsRegisterNothingAndFreeTheirBuffers) {
  const uint64_t held = bytes_held();
  // 288 bytes fits the 16 x 32 ROCmFP4 shape, so a raw upload goes on to the tiling step, the only
  // path that reaches hipLaunchKernel.
  const auto bytes = random_bytes(16 * 18, 9);
  const std::string lost = hipGetErrorString(hipErrorLaunchFailure);
  struct Case {
    const char* call;
    int32_t f16;
    std::string message;
  };
  // Raw uploads copy with hipMemcpy and F16 uploads with hipMemcpyAsync, so each case fails a call
  // on the path it exercises.
  const std::vector<Case> cases = {
      {"hipMalloc", 0, "allocating resident tensor: " + lost},
      {"hipMemcpy", 0, "uploading resident tensor: " + lost},
      {"hipMemcpyAsync", 1, "uploading resident tensor: " + lost},
      {"hipLaunchKernel", 0, "tiling resident ROCmFP4 tensor: " + lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    emu::inject_failure(c.call, hipErrorLaunchFailure);
    EXPECT_EQ(upload("blk.1.attn_qkv.weight", bytes, c.f16, 16, 32), -1);
    // Cleared after every case, so an injected failure the call did not use cannot leak into the
    // next case.
    emu::clear_failures();
    EXPECT_EQ(take_error(ctx_.get()), c.message);
    // A failure at any step registers nothing and frees every buffer the upload allocated.
    EXPECT_TRUE(ctx_->resident_tensors.empty());
    EXPECT_EQ(bytes_held(), held);
  }
  // The F16 conversion reports through the catalog: without a prepared context it has none.
  ContextHandle unprepared(create_qwen_gpu_context(0, kContextShape));
  ASSERT_NE(unprepared, nullptr);
  // 8 bytes is four halves, a valid F16 size, so only the missing catalog stops this upload.
  EXPECT_EQ(q35_gpu_upload_resident(unprepared.get(), "x", bytes.data(), 8, 1, 0, 0), -1);
  EXPECT_EQ(take_error(unprepared.get()), "F16 resident conversion: kernel catalog handle is null");
  EXPECT_TRUE(unprepared->resident_tensors.empty());
  EXPECT_EQ(bytes_held(), held);
}

TEST_F(QwenResidentUpload, MissingTensorIsNamed) {
  // Returns null and records an error naming the tensor that was asked for.
  EXPECT_EQ(q35_require_resident(*ctx_, "blk.5.ssm_norm.weight"), nullptr);
  EXPECT_EQ(take_error(ctx_.get()), "resident tensor was not uploaded: blk.5.ssm_norm.weight");
  ASSERT_EQ(upload("blk.5.ssm_norm.weight", {1, 2, 3, 4}), 0);
  // Returns the same entry that the resident map holds, not a copy.
  EXPECT_EQ(q35_require_resident(*ctx_, "blk.5.ssm_norm.weight"),
            resident("blk.5.ssm_norm.weight"));
}

// A router of the narrow shape: 4 experts x 64 values. Block 0 is zeros, block 1 holds 1.0 and
// -1.0 as its largest magnitudes, the rest is random.
std::vector<float> router_values() {
  // 4 experts x 64 values = 256 floats, which is eight 32-value blocks.
  std::vector<float> values(kContextShape.experts * kContextShape.embedding);
  const auto bytes = random_bytes(values.size(), 21);
  // Bytes 0..255 map to roughly -3.19..3.19.
  for (size_t i = 0; i < values.size(); ++i) values[i] = (bytes[i] - 127.5f) / 40.0f;
  for (size_t i = 0; i < 32; ++i) values[i] = 0.0f;
  // Values of i % 7 / 8 - 0.375 stay within ±0.375, so the 1.0 and -1.0 set below are block 1's
  // largest magnitudes.
  for (size_t i = 32; i < 64; ++i) values[i] = static_cast<float>(i % 7) / 8.0f - 0.375f;
  // Index 40 and index 41 are offsets 8 and 9 within block 1, which the byte checks below read.
  values[40] = 1.0f;
  values[41] = -1.0f;
  return values;
}

TEST_F(QwenResidentUpload, RouterGetsAQ8CopyWhereTheLargestMagnitudeIs127) {
  const std::string name = "blk.2.ffn_gate_inp.weight";
  const std::vector<float> values = router_values();
  const auto f16 = half_bytes(values);
  // The half bytes must equal the router size the upload expects, 256 values x 2 bytes.
  ASSERT_EQ(f16.size(), router_f16_bytes(kContextShape));
  // A raw upload (f16 = 0) under a layer router name gets a Q8 copy alongside the resident copy.
  ASSERT_EQ(upload(name, f16, 0, 4, 64), 0) << take_error(ctx_.get());
  ASSERT_NE(resident(name), nullptr);
  const auto it = ctx_->q8_routers.find(name);
  ASSERT_NE(it, ctx_->q8_routers.end());
  // The reads below treat each block as 34 bytes: a 2-byte half scale followed by 32 int8 values.
  ASSERT_EQ(it->second.device_size, router_q8_bytes(kContextShape));
  EXPECT_EQ(it->second.tiled_copy, nullptr);
  const auto q8 = read_device(it->second.device_copy.get(), it->second.device_size);

  uint16_t scale0 = 0xffff;
  std::memcpy(&scale0, q8.data(), 2);
  // An all-zero block gets a scale of 0 and zero quants, with no division by zero.
  EXPECT_EQ(scale0, 0);
  EXPECT_TRUE(std::all_of(q8.begin() + 2, q8.begin() + 34, [](uint8_t b) { return b == 0; }));
  const uint8_t* block1 = q8.data() + 34;
  uint16_t scale1 = 0;
  std::memcpy(&scale1, block1, 2);
  // The scale is the largest magnitude divided by 127, here 1/127, stored as half bits.
  EXPECT_EQ(scale1, float_to_half_bits(1.0f / 127.0f));
  // Offset 2 skips the scale, and +8 / +9 are the 1.0 and -1.0 entries at ±127.
  EXPECT_EQ(static_cast<int8_t>(block1[2 + 8]), 127);
  EXPECT_EQ(static_cast<int8_t>(block1[2 + 9]), -127);

  // Every value within half a step of its source.
  std::vector<float> decoded(values.size());
  native_dequantize_q8_0(q8.data(), decoded.data(), static_cast<int64_t>(values.size()));
  for (size_t b = 0; b < values.size() / 32; ++b) {
    uint16_t bits = 0;
    std::memcpy(&bits, q8.data() + b * 34, 2);
    const float step = half_bits_to_float(bits);
    for (size_t i = b * 32; i < b * 32 + 32; ++i) {
      // The reference is the half-rounded source, because quantisation reads the uploaded halves.
      const double source = half_bits_to_float(float_to_half_bits(values[i]));
      // Half a quantisation step, plus a small relative slack for the rounding of the half scale.
      EXPECT_NEAR(decoded[i], source, 0.5 * step + 1e-3 * std::fabs(source)) << i;
    }
  }
}

TEST_F(QwenResidentUpload, OnlyRoutersOfTheRightSizeUploadedRawGetAQ8Copy) {
  const auto f16 = half_bytes(router_values());
  // A widened router gets no Q8 copy; neither does the shared-expert gate name or a name without a
  // layer prefix.
  ASSERT_EQ(upload("blk.0.ffn_gate_inp.weight", f16, 1), 0);  // widened: no Q8 copy
  ASSERT_EQ(upload("blk.1.ffn_gate_inp_shexp.weight", f16), 0);
  ASSERT_EQ(upload("ffn_gate_inp.weight", f16), 0);  // no layer prefix: not a router name
  EXPECT_TRUE(ctx_->q8_routers.empty());

  // Two bytes short is one half value missing.
  const std::vector<uint8_t> short_router(f16.begin(), f16.end() - 2);
  EXPECT_EQ(upload("blk.3.ffn_gate_inp.weight", short_router), -1);
  EXPECT_EQ(take_error(ctx_.get()), "router tensor has an unexpected size");
  // The size check comes after registration, so the upload fails while the resident copy stays.
  EXPECT_NE(resident("blk.3.ffn_gate_inp.weight"), nullptr);  // the resident copy stays
  EXPECT_TRUE(ctx_->q8_routers.empty());

  // Room for the resident copy but not for its Q8 copy.
  emu::DeviceConfig config = emu::device_config();
  // 100 bytes remain after the resident copy, fewer than one 34-byte block per 32 values needs
  // here, so allocating the Q8 copy fails.
  config.total_memory_bytes = emu::device_bytes_in_use() + f16.size() + 100;
  emu::configure_device(config);
  EXPECT_EQ(upload("blk.4.ffn_gate_inp.weight", f16), -1);
  EXPECT_EQ(take_error(ctx_.get()),
            std::string("creating transient Q8 router: ") + hipGetErrorString(hipErrorOutOfMemory));
  EXPECT_NE(resident("blk.4.ffn_gate_inp.weight"), nullptr);
  EXPECT_TRUE(ctx_->q8_routers.empty());
}

TEST(QwenRouterQuantisation, RoundsHalvesAwayFromZeroAndIgnoresNaN) {
  std::vector<float> block(32, 0.0f);
  block[0] = 127.0f;  // scale 1: each value is its own rounding
  block[1] = 2.5f;
  block[2] = -2.5f;
  block[3] = 0.5f;
  block[4] = -0.5f;
  block[5] = std::numeric_limits<float>::quiet_NaN();
  std::vector<uint16_t> halves;
  for (float v : block) halves.push_back(float_to_half_bits(v));
  // 32 halves make exactly one 34-byte block.
  const auto q8 = quantize_router_q8_0(halves.data(), 32);
  ASSERT_EQ(q8.size(), 34u);
  uint16_t scale = 0;
  std::memcpy(&scale, q8.data(), 2);
  EXPECT_EQ(half_bits_to_float(scale), 1.0f);
  // 2.5 becomes 3 and -2.5 becomes -3 (away from zero, not to even), ±0.5 becomes ±1, and NaN
  // becomes 0 without disturbing the scale.
  const std::vector<int> expected = {127, 3, -3, 1, -1, 0};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(static_cast<int8_t>(q8[2 + i]), expected[i]) << i;
  }
}

// Nothing is prepared in SetUp, because the test needs an unprepared context as well.
class QwenExpertTable : public QwenGpuContextTest {};

TEST_F(QwenExpertTable, IsSetOnceWithEveryExpertOfEveryLayer) {
  const uint32_t entries = expert_table_entries(kContextShape);
  std::vector<void*> table(entries);
  for (uint32_t i = 0; i < entries; ++i)
    table[i] = reinterpret_cast<void*>(uintptr_t{0x1000} * (i + 1));
  const char* refused = "invalid or repeated full expert pointer table upload";

  ContextHandle fresh(create_qwen_gpu_context(0, kContextShape));
  ASSERT_NE(fresh, nullptr);
  // An unprepared context is refused with the same message as bad arguments.
  EXPECT_EQ(q35_gpu_set_expert_table(fresh.get(), table.data(), static_cast<int32_t>(entries)), -1);
  EXPECT_EQ(take_error(fresh.get()), refused);

  ContextHandle ctx = prepared();
  ASSERT_NE(ctx, nullptr);
  // The count must equal the entry count exactly; one fewer, one more, or a negative count is
  // refused.
  for (int32_t count : {static_cast<int32_t>(entries) - 1, static_cast<int32_t>(entries) + 1, -1}) {
    EXPECT_EQ(q35_gpu_set_expert_table(ctx.get(), table.data(), count), -1);
    EXPECT_EQ(take_error(ctx.get()), refused);
  }
  EXPECT_EQ(q35_gpu_set_expert_table(ctx.get(), nullptr, static_cast<int32_t>(entries)), -1);
  EXPECT_EQ(take_error(ctx.get()), refused);
  EXPECT_FALSE(ctx->direct_table_set);

  // A failed copy leaves direct_table_set false, so the table can still be set afterwards.
  emu::inject_failure("hipMemcpy", hipErrorLaunchFailure);
  EXPECT_EQ(q35_gpu_set_expert_table(ctx.get(), table.data(), static_cast<int32_t>(entries)), -1);
  EXPECT_EQ(take_error(ctx.get()), std::string("uploading full expert pointer table: ") +
                                       hipGetErrorString(hipErrorLaunchFailure));
  EXPECT_FALSE(ctx->direct_table_set);

  // Succeeds after the failure: the failed attempt did not use up the one-time set.
  ASSERT_EQ(q35_gpu_set_expert_table(ctx.get(), table.data(), static_cast<int32_t>(entries)), 0);
  EXPECT_TRUE(ctx->direct_table_set);
  const auto bytes = read_device(ctx->full_expert_table.get(), entries * sizeof(void*));
  EXPECT_EQ(std::memcmp(bytes.data(), table.data(), bytes.size()), 0);

  std::vector<void*> other(entries, nullptr);
  // A second set is refused, and the table on the device keeps the first contents.
  EXPECT_EQ(q35_gpu_set_expert_table(ctx.get(), other.data(), static_cast<int32_t>(entries)), -1);
  EXPECT_EQ(take_error(ctx.get()), refused);
  EXPECT_EQ(read_device(ctx->full_expert_table.get(), entries * sizeof(void*)), bytes);
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
