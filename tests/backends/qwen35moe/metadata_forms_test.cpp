// The Qwen backend on the narrow decode image with metadata in the other forms GGUF allows: the
// data alignment in another integer kind with the tensors laid out at it, and a key holding
// arrays of arrays, decode to the unchanged image's logits; a key stored twice ends the load
// naming it.
#include "support/metadata_forms.h"

#include <gtest/gtest.h>

#include <functional>

#include "gpu/emu/control.h"
#include "qwen_backend_fixture.h"
#include "support/qwen_test_image.h"
#include "support/temp_dir.h"

namespace parvelin::qwen35moe::testing {
namespace {

using parvelin::testing::kQwenDecodeTestShape;
using parvelin::testing::SyntheticImage;
using parvelin::testing::TempDir;
using parvelin::testing::write_qwen_test_image;
using Logits = std::vector<std::vector<float>>;

struct Form {
  const char* what;
  std::function<void(SyntheticImage&)> add;
  std::string refusal;  // empty: the unchanged image's logits; else what the error holds
};

// The first steps' logits, or the load's error.
Logits decode_or(const std::string& image, std::string* error) {
  device_memory() = DeviceMemory{1024 * kMiB, 2048 * kMiB, true};
  QwenGpuTable table = table_with_device_memory();
  Loaded l = load_backend(image, QwenBackendConfig{kQwenDecodeTestShape, &table},
                          {{"DORV_CACHE_RESERVE_MB", "0"}});
  emu::clear_failures();
  if (!l.backend) {
    *error = l.backend.error().message + "\n" + l.log;
    return {};
  }
  Logits logits;
  for (int32_t p = 0; p < 3; ++p) {
    auto step = l.qwen().forward(TokenId(7 + p), p);
    if (!step) {
      *error = step.error().message;
      break;
    }
    logits.push_back(std::move(*step));
  }
  return logits;
}

TEST(QwenMetadataForms, OtherFormsOfTheSameValuesDecodeAsTheImageAndAKeyStoredTwiceIsRefused) {
  const Form forms[] = {
      // Both in one image: each load of this image costs seconds.
      {"alignment as u64 4096 and a nested-array key",
       [](auto& i) {
         i.alignment = 4096;
         i.add_u64("general.alignment", 4096);
         parvelin::testing::add_nested_array(i, "general.nested_example");
       },
       ""},
      {"block count twice", [](auto& i) { i.add_u32("qwen35moe.block_count", 4); },
       "gguf: duplicate metadata key 'qwen35moe.block_count'"},
  };
  TempDir dir;
  std::string error;
  const Logits expected =
      decode_or(write_qwen_test_image(dir.path().string(), kQwenDecodeTestShape, 4), &error);
  ASSERT_EQ(expected.size(), 3u) << error;
  for (const Form& f : forms) {
    SCOPED_TRACE(f.what);
    std::string failure;
    const Logits logits = decode_or(
        write_qwen_test_image(dir.path().string(), kQwenDecodeTestShape, 4, f.add), &failure);
    if (f.refusal.empty()) {
      EXPECT_EQ(logits, expected) << failure;
    } else {
      EXPECT_TRUE(logits.empty());
      EXPECT_NE(failure.find(f.refusal), std::string::npos) << failure;
    }
  }
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
