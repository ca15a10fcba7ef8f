// The narrow test image and the independent reference that reads it: the image meets the image
// contract of its shape, and the reference's own GGUF, expert-store and 4-bit decoders read the
// same values as the engine's host decoders.
#include "support/qwen_test_image.h"

#include <gtest/gtest.h>

#include <cmath>

#include "backends/qwen35moe/image_contract.h"
#include "qwen_reference.h"
#include "storage/decode.h"
#include "storage/expert_store.h"
#include "storage/fp4_layout.h"
#include "storage/mapped_gguf.h"
#include "support/temp_dir.h"

namespace parvelin::qwen35moe::testing {
namespace {

using parvelin::testing::kQwenDecodeTestShape;
using parvelin::testing::TempDir;
using parvelin::testing::write_qwen_test_image;

// The image is written once per suite with seed 7 and shared by every test; dir_ is a raw pointer
// so the directory lives until TearDownTestSuite deletes it.
class QwenTestImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    path_ = write_qwen_test_image(dir_->path().string(), kQwenDecodeTestShape, 7);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
  static std::string path_;
};

TempDir* QwenTestImage::dir_ = nullptr;
std::string QwenTestImage::path_;

TEST_F(QwenTestImage, MeetsTheImageContractOfItsShape) {
  // Validated against the same shape it was written with, so any failure is in the image or in the
  // validator.
  auto image = validate_qwen_gguf(path_, kQwenDecodeTestShape);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_GT(image->resident_bytes, 0u);
}

// Both sides decode 4-bit blocks to values that are exact in f32, so they must agree exactly.
TEST_F(QwenTestImage, ReferenceDecodesResidentTensorsAsTheHostDecoderDoes) {
  auto gguf = open_gguf_mapped(path_);
  ASSERT_TRUE(gguf);
  // The names cover the embedding, a layer-0 projection, a layer-3 attention key, a layer-0 ssm_a
  // tensor and the output; both sides decode each one from the same file.
  for (const char* name : {"token_embd.weight", "blk.0.attn_qkv.weight", "blk.3.attn_k.weight",
                           "blk.0.ssm_a", "output.weight"}) {
    SCOPED_TRACE(name);
    const TensorInfo* info = gguf->file.tensor_info(name);
    ASSERT_NE(info, nullptr);
    auto bytes = gguf->tensor_bytes(name);
    ASSERT_TRUE(bytes);
    auto host = decode_to_f32_vec(info->ggml_type, *bytes, info->element_count());
    ASSERT_TRUE(host);
    const std::vector<double> reference = reference_values(dir_->path(), path_, name);
    ASSERT_EQ(reference.size(), host->size());
    size_t mismatches = 0;
    // Exact comparison; counting mismatches keeps a failure to one line instead of one per
    // element.
    for (size_t i = 0; i < host->size(); ++i) mismatches += reference[i] != (*host)[i];
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST_F(QwenTestImage, ReferenceReadsRoutedExpertsFromTheTiledStore) {
  auto gguf = open_gguf_mapped(path_);
  ASSERT_TRUE(gguf);
  auto store = ExpertStore::parse(gguf->bytes());
  ASSERT_TRUE(store);
  const QwenShape& s = kQwenDecodeTestShape;
  const uint32_t layer = 2;
  const uint32_t expert = 201;
  // Store rows are indexed by logical layer.
  const SlabRow& row = store->rows[layer];
  // Experts sit at equal strides from the row's data offset, so expert 201 starts at data_offset +
  // 201 * effective_stride.
  const uint8_t* base =
      gguf->bytes().data() + row.data_offset + expert * store->effective_stride(row);
  struct Part {
    const char* name;
    uint64_t offset;
    uint32_t rows, cols;
  };
  // The three parts follow one another within an expert: up begins after gate's aux_24 bytes, down
  // after gate and up. Down is transposed, embedding rows by expert_hidden columns.
  for (const Part& part : {Part{"gate", 0, s.expert_hidden, s.embedding},
                           Part{"up", row.aux_24, s.expert_hidden, s.embedding},
                           Part{"down", row.aux_24 + row.aux_32, s.embedding, s.expert_hidden}}) {
    SCOPED_TRACE(part.name);
    const std::vector<double> reference = reference_values(
        dir_->path(), path_,
        "expert." + std::to_string(layer) + "." + std::to_string(expert) + "." + part.name);
    ASSERT_EQ(reference.size(), uint64_t{part.rows} * part.cols);
    size_t mismatches = 0;
    for (uint32_t r = 0; r < part.rows; ++r) {
      for (uint32_t c = 0; c < part.cols; ++c) {
        // Values come in 32-wide blocks: tile16_block_offset locates the block for row r and block
        // column c / 32 among cols / 32 block columns, and c % 32 picks the value inside that
        // block.
        const uint8_t* block =
            base + part.offset +
            fp4::tile16_block_offset(r, c / 32, part.cols / 32, fp4::kRocmFp4FastBlockBytes);
        mismatches +=
            reference[uint64_t{r} * part.cols + c] != fp4::rocmfp4_fast_value(block, c % 32);
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST_F(QwenTestImage, ReferenceDecodesTokensWithItsOwnRouting) {
  // With no routes the reference chooses its own experts, so every agree cell must be 1.
  const std::vector<int32_t> tokens{5, 77, 300};
  auto run = run_reference(dir_->path(), path_, tokens, nullptr,
                           static_cast<int>(kQwenDecodeTestShape.layers),
                           static_cast<int>(kQwenDecodeTestShape.vocab));
  ASSERT_TRUE(run);
  for (double v : run->logits) ASSERT_TRUE(std::isfinite(v));
  for (double v : run->norms) ASSERT_GT(v, 0.0);
  for (int32_t a : run->agree) EXPECT_EQ(a, 1);
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
