// Conversion, quantisation and embedding operations: results against the numpy reference of
// the GGML formats, argument checks and launch geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gpu/emu/control.h"
#include "kernels/kernel_catalog.h"
#include "kernels/quant_test_support.h"

namespace parvelin::kernels {
namespace {

using quant_testing::catalog_handle;
using quant_testing::DeviceBuffer;
using quant_testing::numpy_reference;
using quant_testing::random_blocks;
using quant_testing::random_floats;

// Inputs that exercise the quantisers' corner cases: an all-zero group and block, a group whose
// largest magnitudes tie with opposite signs (the first one must win), and values that land
// exactly halfway between two quants.
std::vector<float> quantiser_input(size_t n, uint32_t seed) {
  // Callers must ask for at least 544 values, since the fixed patterns below reach index 543; both
  // tests here pass 1536.
  auto x = random_floats(n, seed, 2.0f);
  std::fill(x.begin(), x.begin() + 256, 0.0f);  // zero Q8_0 groups and a zero Q8_K block
  // Indices 259 and 456 share the second 256-value Q8_K block, so there the two magnitudes tie
  // with the negative one first; for Q8_0 they fall in different 32-value groups (256..287 and
  // 448..479).
  x[256 + 3] = -50.0f;
  x[256 + 200] = 50.0f;
  // Group 512..543 holds -8.0, -7.5, ..., 7.5 in steps of 0.5. Once the last entry makes the
  // largest magnitude 127, each of these divided by the scale of 1 is a whole or half integer.
  for (int i = 0; i < 32; ++i) x[512 + i] = 0.5f * static_cast<float>(i - 16);
  x[512 + 31] = 127.0f;  // scale 1: the others are exact halves
  return x;
}

TEST(Quantisers, Q8ActivationMatchesTheReferenceBitForBit) {
  const int dim = 768;
  const int tokens = 2;
  auto x = quantiser_input(static_cast<size_t>(dim) * tokens, 3);
  // The reference returns raw bytes: one int8 quant per input value, then one 4-byte float scale
  // per 32-value group. For 1536 values that is 1536 + 48 * 4 = 1728 bytes.
  const auto raw = numpy_reference("q8_0", x.data(), x.size() * 4);
  ASSERT_EQ(raw.size(), x.size() + x.size() / 32 * 4);
  DeviceBuffer<float> in(x);
  // Both entry points must produce the same bytes. 768 is a multiple of 32, so the batch form's
  // per-token groups line up with the flat form's groups over all 1536 values.
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "quantize_q8_batch" : "quantize_f32_q8");
    // Fresh buffers on each pass, so the second entry point cannot pass on output left by the
    // first.
    DeviceBuffer<int8_t> quants(x.size());
    DeviceBuffer<float> scales(x.size() / 32);
    const int status =
        batch ? kernel_catalog_quantize_q8_batch(catalog_handle(), nullptr, in.get(), quants.get(),
                                                 scales.get(), dim, tokens)
              : kernel_catalog_quantize_f32_q8(catalog_handle(), nullptr, in.get(), quants.get(),
                                               scales.get(), dim * tokens);
    ASSERT_EQ(status, 0);
    const auto q = quants.read();
    const auto s = scales.read();
    // Comparing bytes rather than values also separates signed zeros and scale bit patterns that
    // float equality would accept.
    ASSERT_EQ(std::memcmp(q.data(), raw.data(), q.size()), 0);
    // Scales sit directly after the quants in the reference layout.
    ASSERT_EQ(std::memcmp(s.data(), raw.data() + q.size(), s.size() * 4), 0);
  }
}

TEST(Quantisers, Q8KRowsMatchTheReferenceBitForBit) {
  const int dim = 512;
  const int rows = 3;
  auto x = quantiser_input(static_cast<size_t>(dim) * rows, 5);
  const auto raw = numpy_reference("q8_k", x.data(), x.size() * 4);
  // Each 512-value row is two 256-value Q8_K blocks. Because rows start on block boundaries, the
  // reference, which quantises the whole input as one run of blocks, also yields the rows back to
  // back.
  const size_t row_bytes = dim / 256 * kQ8KBlockBytes;
  ASSERT_EQ(raw.size(), row_bytes * rows);
  DeviceBuffer<float> in(x);

  DeviceBuffer<uint8_t> out(row_bytes * rows);
  ASSERT_EQ(
      kernel_catalog_q8k_quantize_rows(catalog_handle(), nullptr, out.get(), in.get(), dim, rows),
      0);
  EXPECT_EQ(out.read(), raw);

  // Out of order and with row 2 twice, so the gather must quantise each listed row on its own
  // rather than walk the input.
  const std::vector<int32_t> indices = {2, 0, 2, 1};
  DeviceBuffer<int32_t> index_buffer(indices);
  DeviceBuffer<uint8_t> gathered(row_bytes * indices.size());
  ASSERT_EQ(kernel_catalog_q8k_quantize_indexed(catalog_handle(), nullptr, gathered.get(), in.get(),
                                                index_buffer.get(), dim,
                                                static_cast<int32_t>(indices.size())),
            0);
  const auto got = gathered.read();
  for (size_t r = 0; r < indices.size(); ++r) {
    // Output row r must equal reference row indices[r]; for example, row 0 of the result is
    // reference row 2.
    EXPECT_EQ(std::memcmp(&got[r * row_bytes], &raw[indices[r] * row_bytes], row_bytes), 0) << r;
  }
}

TEST(Conversions, F16RoundsToNearestEvenAndWidensExactly) {
  auto x = random_floats(1000, 9, 300.0f);
  x[0] = 65520.0f;        // rounds to infinity
  // 1 + 2^-11 is half of the 2^-10 spacing of halves near 1.0, so round-to-nearest-even must pick
  // 1.0 rather than the odd neighbour.
  x[1] = 1.00048828125f;  // halfway, rounds to even
  const auto raw = numpy_reference("f16", x.data(), x.size() * 4);
  std::vector<uint16_t> want(x.size());
  // The reference bytes are the expected half bit patterns, read as uint16 values.
  std::memcpy(want.data(), raw.data(), raw.size());
  DeviceBuffer<float> in(x);
  DeviceBuffer<uint16_t> narrow(x.size());
  DeviceBuffer<uint16_t> narrow64(x.size());
  // The 32-bit and 64-bit count entry points are held to the same expected bits.
  ASSERT_EQ(kernel_catalog_f32_to_f16(catalog_handle(), nullptr, narrow.get(), in.get(), 1000), 0);
  ASSERT_EQ(kernel_catalog_f32_to_f16_i64(catalog_handle(), nullptr, narrow64.get(), in.get(),
                                          int64_t{1000}),
            0);
  EXPECT_EQ(narrow.read(), want);
  EXPECT_EQ(narrow64.read(), want);

  DeviceBuffer<float> wide(x.size());
  ASSERT_EQ(kernel_catalog_f16_to_f32(catalog_handle(), nullptr, wide.get(), narrow.get(), 1000),
            0);
  const auto widened = wide.read();
  // Every half value, including the infinity from x[0], is exactly representable as a float, so
  // widening is checked with exact equality instead of a tolerance.
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(widened[i], half_bits_to_float(want[i])) << i;
}

TEST(Conversions, DequantToF16MatchesReferenceValuesRoundedToHalf) {
  struct Case {
    const char* reference_op;
    int block_bytes;
    std::initializer_list<int> halves;
    int block_elements;
    // All three entry points take handle, stream, output halves, packed blocks, rows and cols in
    // that order, which lets one loop drive every format.
    CatalogStatus (*op)(KernelCatalogHandle, hipStream_t, uint16_t*, const void*, int32_t, int32_t);
  };
  const Case cases[] = {
      {"q5_k", kQ5KBlockBytes, {q5k::kD, q5k::kDmin}, 256, kernel_catalog_q5k_dequant_to_f16},
      {"q6_k", kQ6KBlockBytes, {q6k::kD}, 256, kernel_catalog_q6k_dequant_to_f16},
      {"q8_0_blocks", kQ8_0BlockBytes, {q8_0::kD}, 32, kernel_catalog_q8_0_dequant_to_f16},
  };
  const int rows = 3;
  const int cols = 512;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference_op);
    // 3 rows of 512 columns give 6 blocks of 256 for q5_k and q6_k, or 48 blocks of 32 for q8_0.
    const size_t blocks = static_cast<size_t>(rows) * cols / c.block_elements;
    const auto w = random_blocks(blocks, c.block_bytes, c.halves, 21);
    // The reference dequantises to 4-byte floats, so value i starts at byte 4 * i.
    const auto raw = numpy_reference(c.reference_op, w.data(), w.size());
    DeviceBuffer<uint8_t> weights(w);
    DeviceBuffer<uint16_t> out(static_cast<size_t>(rows) * cols);
    ASSERT_EQ(c.op(catalog_handle(), nullptr, out.get(), weights.get(), rows, cols), 0);
    const auto got = out.read();
    for (size_t i = 0; i < got.size(); ++i) {
      // The kernel must round exactly as narrowing the reference's float does; both sides pass
      // through the same float-to-half conversion and are compared as bits.
      ASSERT_EQ(got[i], float_to_half_bits(load_f32(&raw[4 * i]))) << i;
    }
  }
}

TEST(Embedding, LastValidTokenIsLookedUpAndWidened) {
  const int vocab = 5;
  const int dim = 300;
  std::vector<uint16_t> table(static_cast<size_t>(vocab) * dim);
  // The values i * 0.25 reach 374.75 over the 1500 entries. Halves between 256 and 512 are spaced
  // 0.25 apart, so each entry is exact and distinct, and a wrong row or column would show.
  for (size_t i = 0; i < table.size(); ++i)
    table[i] = float_to_half_bits(static_cast<float>(i) * 0.25f);
  DeviceBuffer<uint16_t> device_table(table);
  DeviceBuffer<float> out(dim);
  // Token vocab - 1 = 4 is the last valid row. A dimension of 300 is not a multiple of 256, so a
  // partial tail is covered too.
  ASSERT_EQ(kernel_catalog_embedding_lookup_f16(catalog_handle(), nullptr, out.get(),
                                                device_table.get(), vocab - 1, dim, vocab),
            0);
  const auto got = out.read();
  // Row 4 starts at element 4 * 300 = 1200 of the table.
  for (int i = 0; i < dim; ++i) ASSERT_EQ(got[i], half_bits_to_float(table[(vocab - 1) * dim + i]));
}

struct CheckCase {
  const char* name;
  std::function<CatalogStatus()> call;
  const char* message;  // nullptr: the call must pass
};

TEST(ConversionChecks, FirstFailingCheckNamesItsMessage) {
  // Every call below passes null buffers, so the passing cases rely on this scope to record
  // launches instead of running them.
  const quant_testing::ScopedRecordOnly recording;
  auto h = catalog_handle();
  // Cases with two bad arguments pin down the order of the checks. Embedding checks the dimension
  // before the token, the Q8 batch checks the dimension before the token count, and Q5_K dequant
  // checks rows before columns.
  const CheckCase cases[] = {
      {"embedding last token",
       [&] {
         // 248319 is one below the vocabulary size, the largest token that must be accepted.
         return kernel_catalog_embedding_lookup_f16(h, nullptr, nullptr, nullptr, 248319, 2048,
                                                    248320);
       },
       nullptr},
      {"embedding vocab size",
       [&] {
         // A token equal to the vocabulary size is the first one out of range.
         return kernel_catalog_embedding_lookup_f16(h, nullptr, nullptr, nullptr, 248320, 2048,
                                                    248320);
       },
       "embedding token is out of range"},
      {"embedding minus one",
       [&] {
         return kernel_catalog_embedding_lookup_f16(h, nullptr, nullptr, nullptr, -1, 2048, 248320);
       },
       "embedding token must be non-negative"},
      {"embedding dimension first",
       [&] {
         // Token -1 and dimension 0 are both bad here; the dimension message must win.
         return kernel_catalog_embedding_lookup_f16(h, nullptr, nullptr, nullptr, -1, 0, 248320);
       },
       "embedding dimension must be positive"},
      {"embedding vocabulary",
       [&] { return kernel_catalog_embedding_lookup_f16(h, nullptr, nullptr, nullptr, 0, 8, 0); },
       "embedding vocabulary size must be positive"},
      {"f16_to_f32 count",
       [&] { return kernel_catalog_f16_to_f32(h, nullptr, nullptr, nullptr, 0); },
       "f16_to_f32 element count must be positive"},
      {"f32_to_f16 count",
       [&] { return kernel_catalog_f32_to_f16(h, nullptr, nullptr, nullptr, -4); },
       "f32_to_f16 element count must be positive"},
      {"f32_to_f16_i64 count",
       [&] { return kernel_catalog_f32_to_f16_i64(h, nullptr, nullptr, nullptr, 0); },
       "f32_to_f16 element count must be positive"},
      {"q8 count",
       [&] { return kernel_catalog_quantize_f32_q8(h, nullptr, nullptr, nullptr, nullptr, 2050); },
       "Q8 dimension must be a positive multiple of 32"},
      {"q8 batch dimension first",
       [&] {
         return kernel_catalog_quantize_q8_batch(h, nullptr, nullptr, nullptr, nullptr, 0, 0);
       },
       "Q8 dimension must be a positive multiple of 32"},
      {"q8 batch tokens",
       [&] {
         // 64 is a valid Q8 dimension, so only the zero token count can fail.
         return kernel_catalog_quantize_q8_batch(h, nullptr, nullptr, nullptr, nullptr, 64, 0);
       },
       "token count must be positive"},
      {"q8k dimension",
       [&] { return kernel_catalog_q8k_quantize_rows(h, nullptr, nullptr, nullptr, 300, 1); },
       "Q8_K dimension must be a positive multiple of 256"},
      {"q8k rows",
       [&] {
         // 256 is a valid Q8_K dimension, which leaves the zero row count as the failure.
         return kernel_catalog_q8k_quantize_indexed(h, nullptr, nullptr, nullptr, nullptr, 256, 0);
       },
       "row count must be positive"},
      {"q5k rows first",
       [&] { return kernel_catalog_q5k_dequant_to_f16(h, nullptr, nullptr, nullptr, 0, 100); },
       "dequant row count must be positive"},
      {"q5k cols",
       [&] { return kernel_catalog_q5k_dequant_to_f16(h, nullptr, nullptr, nullptr, 2, 100); },
       "dequant dimension must be a positive block multiple"},
      {"q6k cols",
       [&] { return kernel_catalog_q6k_dequant_to_f16(h, nullptr, nullptr, nullptr, 2, 288); },
       "dequant dimension must be a positive block multiple"},
      {"q8_0 cols",
       [&] { return kernel_catalog_q8_0_dequant_to_f16(h, nullptr, nullptr, nullptr, 2, 48); },
       "dequant dimension must be a positive block multiple"},
      {"q8_0 cols ok",
       [&] { return kernel_catalog_q8_0_dequant_to_f16(h, nullptr, nullptr, nullptr, 2, 96); },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drain records left by earlier cases, so the counts below belong to this call only.
    emu::take_launch_records();
    const CatalogStatus status = c.call();
    if (c.message == nullptr) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(emu::take_launch_records().size(), 1u);
    } else {
      // A rejected call returns 1, sets the last error to the prefixed message, and must fail
      // before anything is launched.
      EXPECT_EQ(status, 1);
      EXPECT_EQ(std::string(kernel_catalog_last_error()),
                std::string("input validation: ") + c.message);
      EXPECT_TRUE(emu::take_launch_records().empty());
    }
  }
}

struct GeometryCase {
  const char* kernel;
  std::function<CatalogStatus()> call;
  dim3 grid;
  dim3 block;
};

TEST(ConversionGeometry, LaunchesTheDocumentedGrids) {
  const quant_testing::ScopedRecordOnly recording;
  auto h = catalog_handle();
  // The conversions launch ceil(elements / 256) blocks; for example, 257 halves need 2. The
  // quantisers launch one block per 32-value group or 256-value block, with rows or tokens on y,
  // and the dequantisers cover rows * cols in blocks of 256.
  const GeometryCase cases[] = {
      {"kernel_embedding_lookup_f16",
       [&] {
         // Here the grid follows the dimension: 2048 / 256 = 8.
         return kernel_catalog_embedding_lookup_f16(h, nullptr, nullptr, nullptr, 3, 2048, 10);
       },
       dim3(8), dim3(256)},
      {"kernel_f32_to_f16_i64",
       [&] { return kernel_catalog_f32_to_f16_i64(h, nullptr, nullptr, nullptr, 3000000000LL); },
       dim3(11718750), dim3(256)},
      {"kernel_f32_to_f16",
       [&] { return kernel_catalog_f32_to_f16(h, nullptr, nullptr, nullptr, 257); }, dim3(2),
       dim3(256)},
      {"kernel_f16_to_f32",
       [&] { return kernel_catalog_f16_to_f32(h, nullptr, nullptr, nullptr, 256); }, dim3(1),
       dim3(256)},
      {"kernel_quantize_f32_q8",
       [&] { return kernel_catalog_quantize_f32_q8(h, nullptr, nullptr, nullptr, nullptr, 2048); },
       dim3(64), dim3(32)},
      {"kernel_quantize_q8_batch",
       [&] {
         // 2048 / 32 = 64 groups per token on x, and one y row for each of the 5 tokens.
         return kernel_catalog_quantize_q8_batch(h, nullptr, nullptr, nullptr, nullptr, 2048, 5);
       },
       dim3(64, 5), dim3(32)},
      {"kernel_q8k_quantize_rows",
       [&] { return kernel_catalog_q8k_quantize_rows(h, nullptr, nullptr, nullptr, 4096, 3); },
       dim3(16, 3), dim3(256)},
      {"kernel_q8k_quantize_indexed",
       [&] {
         // 512 / 256 = 2 blocks per row on x, and one y row per index, 7 here.
         return kernel_catalog_q8k_quantize_indexed(h, nullptr, nullptr, nullptr, nullptr, 512, 7);
       },
       dim3(2, 7), dim3(256)},
      {"kernel_q5k_dequant_to_f16",
       [&] { return kernel_catalog_q5k_dequant_to_f16(h, nullptr, nullptr, nullptr, 3, 1024); },
       dim3(12), dim3(256)},
      {"kernel_q6k_dequant_to_f16",
       [&] { return kernel_catalog_q6k_dequant_to_f16(h, nullptr, nullptr, nullptr, 5, 256); },
       dim3(5), dim3(256)},
      {"kernel_q8_0_dequant_to_f16",
       [&] { return kernel_catalog_q8_0_dequant_to_f16(h, nullptr, nullptr, nullptr, 3, 32); },
       dim3(1), dim3(256)},
      {"kernel_q8_0_dequant_to_f16",
       [&] {
         // 65536 * 32768 = 2^31 elements, one past the int32 range, must still give 2^31 / 256 =
         // 8,388,608 blocks.
         return kernel_catalog_q8_0_dequant_to_f16(h, nullptr, nullptr, nullptr, 65536, 32768);
       },
       dim3(8388608), dim3(256)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    // Drain earlier records so exactly this call's launch is inspected.
    emu::take_launch_records();
    ASSERT_EQ(c.call(), 0);
    const auto records = emu::take_launch_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kernel, c.kernel);
    EXPECT_EQ(records[0].grid.x, c.grid.x);
    EXPECT_EQ(records[0].grid.y, c.grid.y);
    // None of these launches may use a z dimension or dynamic shared memory.
    EXPECT_EQ(records[0].grid.z, 1u);
    EXPECT_EQ(records[0].block.x, c.block.x);
    EXPECT_EQ(records[0].block.y, c.block.y);
    EXPECT_EQ(records[0].dynamic_shared_bytes, 0u);
  }
}

}  // namespace
}  // namespace parvelin::kernels
