// An image from the synthetic writer, read by an independent GGUF parser (the npm package
// @huggingface/gguf, installed under tests/npm by scripts/setup), must show the same metadata
// and tensor table as our reader reports.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "storage/gguf_file.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"

namespace parvelin {
namespace {

using nlohmann::json;

// The directory holding the independent parser and its dump script.
const std::filesystem::path kNpmDir = std::filesystem::path(PARVELIN_SOURCE_DIR) / "tests/npm";

// Runs a shell command and returns its standard output; if the pipe cannot be opened, the empty
// result fails the JSON parse and the test with it.
std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// The independent parser's wire-type numbers of the kinds we keep.
json expected_entry(const MetadataValue& value) {
  // std::visit calls the lambda with whichever alternative the value holds; the if constexpr chain
  // builds the matching JSON, and any kind not listed yields null, which no dump entry equals.
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, uint32_t>) return {{"type", 4}, {"value", v}};
        if constexpr (std::is_same_v<T, int32_t>) return {{"type", 5}, {"value", v}};
        if constexpr (std::is_same_v<T, float>) return {{"type", 6}, {"value", v}};
        // 64-bit integers are compared as decimal strings.
        if constexpr (std::is_same_v<T, uint64_t>)
          return {{"type", 10}, {"value", std::to_string(v)}};
        if constexpr (std::is_same_v<T, int64_t>)
          return {{"type", 11}, {"value", std::to_string(v)}};
        if constexpr (std::is_same_v<T, bool>) return {{"type", 7}, {"value", v}};
        if constexpr (std::is_same_v<T, std::string>) return {{"type", 8}, {"value", v}};
        // Arrays carry the wire type of their elements as subType.
        if constexpr (std::is_same_v<T, StringArray>)
          return {{"type", 9}, {"subType", 8}, {"value", v}};
        if constexpr (std::is_same_v<T, I32Array>)
          return {{"type", 9}, {"subType", 5}, {"value", v}};
        return nullptr;
      },
      value);
}

TEST(GgufCrossCheckTest, IndependentParserReadsTheSameMetadataAndTensorTable) {
  // Skips rather than fails when the parser is not installed.
  if (!std::filesystem::exists(kNpmDir / "node_modules/@huggingface/gguf")) {
    GTEST_SKIP() << "independent parser not installed (scripts/setup installs it)";
  }
  testing::SyntheticImage image;
  image.add_identity(
      {"qwen35moe", "qwen35moe-rocmfp4-runtime-v1", "dorv-v4-rocmfp4-tile16-embedded", 1});
  image.add_u32("qwen35moe.block_count", 40).add_i32("neg", -5).add_f32("eps", 1e-6f);
  // 2^53 + 1 is the smallest positive integer a double cannot represent, so a reader that passes
  // through floating point would change it.
  image.add_u64("big", (1ull << 53) + 1).add_i64("ibig", -(1ll << 60)).add_bool("flag", true);
  image.add_string("general.name", "tiny \xE2\x9C\x93 model");
  // A multibyte UTF-8 token and an empty string test how string lengths are read.
  image.add_string_array("tokenizer.ggml.tokens", {"<s>", "a", "\xC4\xA0the", ""});
  image.add_i32_array("tokenizer.ggml.token_type", {1, 1, 3, -2});
  image.alignment = 64;
  // Two Q8_0 blocks of 34 bytes each for the 32 by 2 tensor.
  std::vector<uint8_t> q(34 * 2, 1);
  image.add_tensor("blk.0.ffn_down.weight", {32, 2}, GgmlType::Q8_0, q);
  image.add_zero_tensor("output_norm.weight", {96}, GgmlType::F32);
  // Tensors of ranks 1 to 4 and of several types exercise dims, type ids and offsets.
  image.add_zero_tensor("blk.0.attn_q.weight", {256, 3, 2}, GgmlType::Q4_K);
  image.add_zero_tensor("x.bf16", {5, 1, 1, 2}, GgmlType::BF16);
  SlabRow row;
  row.logical_layer = 0, row.n_experts = 2, row.layer_flags = kLayoutRocmFp4Tile16;
  row.gate_type = row.up_type = row.down_type = static_cast<uint32_t>(GgmlType::ROCmFP4_FAST);
  testing::ExpertStoreSpec store;
  store.header.version = 4, store.header.n_experts = 2, store.header.expert_stride = 512;
  store.header.quant_type = row.gate_type;
  store.rows.push_back({row, {}});
  // The image also carries an expert store, so the independent parser reads the metadata and
  // tensor table of a file that contains one.
  image.set_expert_store(store);

  testing::TempDir dir;
  const std::string path = image.write((dir.path() / "x.parvelin.gguf").string());
  const std::string out =
      run("cd '" + kNpmDir.string() + "' && node gguf_dump.mjs '" + path + "' 2>&1");
  json theirs = json::parse(out, nullptr, false);
  ASSERT_FALSE(theirs.is_discarded()) << out;

  // Our reader parses a fresh build of the image instead of the written file.
  auto ours = GgufFile::parse(image.build());
  ASSERT_TRUE(ours) << ours.error().message();
  EXPECT_EQ(theirs["version"], ours->version);
  // Equal counts plus a match for each of our keys mean the two key sets agree.
  EXPECT_EQ(theirs["metadata"].size(), ours->metadata.size());
  for (const auto& [key, value] : ours->metadata) {
    ASSERT_TRUE(theirs["metadata"].contains(key)) << key;
    json got = theirs["metadata"][key];
    // Removes a missing or null subType, so scalar entries match expected_entry, which has none.
    if (!got.contains("subType") || got["subType"].is_null()) got.erase("subType");
    EXPECT_EQ(got, expected_entry(value)) << key;
  }
  ASSERT_EQ(theirs["tensors"].size(), ours->tensors.size());
  for (size_t i = 0; i < ours->tensors.size(); ++i) {
    const TensorInfo& t = ours->tensors[i];
    const json& other = theirs["tensors"][i];
    EXPECT_EQ(other["name"], t.name);
    std::vector<std::string> dims;
    for (uint64_t d : t.dims) dims.push_back(std::to_string(d));
    EXPECT_EQ(other["shape"], dims) << t.name;
    EXPECT_EQ(other["dtype"], static_cast<uint32_t>(t.ggml_type)) << t.name;
    // Tensor offsets, like dims, are compared as decimal strings.
    EXPECT_EQ(other["offset"], std::to_string(t.relative_offset)) << t.name;
  }
}

}  // namespace
}  // namespace parvelin
