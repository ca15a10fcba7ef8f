/*
 * Validates a model GGUF image before use: metadata keys and their exact stored types, the
 * resident tensor table of each layer, and the expert store's header and rows. Most failure cases
 * take image parts built for the tiny test shape, break one or two things, write the file to a
 * temporary directory and expect the exact message of the first check that fails. Production-sized
 * contracts are checked as spec tables or as store records without writing a file, because such
 * images would not fit a test. Resident-byte counting is exercised separately on a GgufFile whose
 * tensor offsets are set by hand.
 */
#include "backends/qwen35moe/image_contract.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "qwen_image_fixture.h"
#include "support/image_patch.h"
#include "support/temp_dir.h"

namespace parvelin::qwen35moe {
namespace {

using parvelin::testing::TempDir;
using testing::kTinyShape;
using testing::qwen_image_parts;
using testing::QwenImageParts;

// Short aliases for the three tensor types in the expected tables.
constexpr GgmlType F16 = GgmlType::F16;
constexpr GgmlType Fp4 = GgmlType::ROCmFP4;
constexpr GgmlType Fast = GgmlType::ROCmFP4_FAST;

// Writes the parts to a fresh temporary directory and returns "validated" or the error message, so
// each case compares one string.
std::string validation_error(const QwenImageParts& parts, const QwenShape& shape = kTinyShape) {
  TempDir dir;
  auto image = validate_qwen_gguf(parts.write(dir), shape);
  return image ? "validated" : image.error().message();
}

// Compares name, dims and type position by position, so the order of the tables matters as well.
void expect_specs(const std::vector<QwenTensorSpec>& actual,
                  const std::vector<QwenTensorSpec>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].name, expected[i].name);
    EXPECT_EQ(actual[i].dims, expected[i].dims) << expected[i].name;
    EXPECT_EQ(actual[i].type, expected[i].type) << expected[i].name;
  }
}

TEST(QwenImageContract, ProductionTensorTablesMatchTheServedModel) {
  // Dimensions list the embedding width first; for the embedding and output tensors, the second
  // value is the vocabulary size.
  expect_specs(qwen_global_tensor_specs(kQwenShape), {{"token_embd.weight", {2048, 248320}, F16},
                                                      {"output_norm.weight", {2048}, F16},
                                                      {"output.weight", {2048, 248320}, Fast}});
  // The seven tensors every layer has, in this order; the layer-4 case below skips exactly these
  // seven by count.
  const std::vector<QwenTensorSpec> common{{"attn_norm.weight", {2048}, F16},
                                           {"post_attention_norm.weight", {2048}, F16},
                                           {"ffn_gate_inp.weight", {2048, 256}, F16},
                                           {"ffn_gate_inp_shexp.weight", {2048, 1}, F16},
                                           {"ffn_gate_shexp.weight", {2048, 512}, Fast},
                                           {"ffn_up_shexp.weight", {2048, 512}, Fast},
                                           {"ffn_down_shexp.weight", {512, 2048}, Fast}};
  const std::vector<QwenTensorSpec> full{
      {"attn_q.weight", {2048, 8192}, Fast}, {"attn_k.weight", {2048, 512}, Fp4},
      {"attn_v.weight", {2048, 512}, Fp4},   {"attn_output.weight", {4096, 2048}, Fast},
      {"attn_q_norm.weight", {256}, F16},    {"attn_k_norm.weight", {256}, F16}};
  const std::vector<QwenTensorSpec> linear{{"attn_qkv.weight", {2048, 8192}, Fast},
                                           {"attn_gate.weight", {2048, 4096}, Fast},
                                           {"ssm_conv1d.weight", {4, 8192}, F16},
                                           {"ssm_dt.bias", {32}, F16},
                                           {"ssm_a", {32}, F16},
                                           {"ssm_beta.weight", {2048, 32}, Fast},
                                           {"ssm_alpha.weight", {2048, 32}, Fast},
                                           {"ssm_norm.weight", {128}, F16},
                                           {"ssm_out.weight", {4096, 2048}, Fast}};
  int full_layers = 0;
  for (uint32_t layer = 0; layer < 40; ++layer) {
    // Layers 3, 7, ..., 39 use full attention, ten of the forty; the rest use the linear tensor
    // set.
    const bool is_full = layer % 4 == 3;
    full_layers += is_full;
    std::vector<QwenTensorSpec> expected = common;
    for (const auto& t : is_full ? full : linear) expected.push_back(t);
    // The "blk.<layer>." prefix is added after the set is chosen.
    for (auto& t : expected) t.name = "blk." + std::to_string(layer) + "." + t.name;
    SCOPED_TRACE(layer);
    expect_specs(qwen_layer_tensor_specs(kQwenShape, layer), expected);
  }
  EXPECT_EQ(full_layers, 10);
}

TEST(QwenImageContract, ValidImageKeepsItsMappingAndCountsResidentBytes) {
  TempDir dir;
  QwenImageParts parts = qwen_image_parts(kTinyShape);
  // Tensors the contract does not name are never an error.
  parts.tensors.push_back({"blk.3.attn_qkv.weight", {64, 128}, Fast});
  parts.tensors.push_back({"rope_freqs.weight", {16}, GgmlType::F32});
  auto image = validate_qwen_gguf(parts.write(dir), kTinyShape);
  ASSERT_TRUE(image) << image.error().message();
  uint64_t all_tensor_bytes = 0;
  // Every tensor of this image, the extras included, counts toward resident bytes.
  for (const TensorInfo& t : image->gguf.file.tensors) all_tensor_bytes += t.byte_len;
  EXPECT_GT(all_tensor_bytes, 0u);
  EXPECT_EQ(image->resident_bytes, all_tensor_bytes);
  auto embedding = image->gguf.tensor_bytes("token_embd.weight");
  ASSERT_TRUE(embedding);
  // 64 x 96 halves x 2 bytes = 12288.
  EXPECT_EQ(embedding->size(), 64u * 96u * 2u);
}

// A case label, a mutation applied to fresh tiny-shape parts, and the exact expected message.
struct BrokenImage {
  const char* what;
  std::function<void(QwenImageParts&)> breakage;
  std::string message;
};

// Lets gtest print a failing parameter by its label.
void PrintTo(const BrokenImage& c, std::ostream* out) { *out << c.what; }

class QwenImageContractFailure : public ::testing::TestWithParam<BrokenImage> {};

TEST_P(QwenImageContractFailure, ReportsTheFirstFailedCheck) {
  QwenImageParts parts = qwen_image_parts(kTinyShape);
  GetParam().breakage(parts);
  EXPECT_EQ(validation_error(parts), GetParam().message);
}

// Erases before appending, so the key appears once, holding the new value.
void set_string(QwenImageParts& p, const std::string& key, const std::string& value) {
  p.erase_string(key);
  p.strings.emplace_back(key, value);
}
void set_u32(QwenImageParts& p, const std::string& key, uint32_t value) {
  p.erase_u32(key);
  p.u32s.emplace_back(key, value);
}
// Removes every spec with that name.
void erase_tensor(QwenImageParts& p, const std::string& name) {
  std::erase_if(p.tensors, [&](const QwenTensorSpec& t) { return t.name == name; });
}

// Messages quote what was read (None, Some(value), or the stored type) and the expected value;
// when several things are broken, only the first failed check is reported.
INSTANTIATE_TEST_SUITE_P(
    Metadata, QwenImageContractFailure,
    ::testing::Values(
        BrokenImage{"architecture missing", [](auto& p) { p.erase_string("general.architecture"); },
                    "Qwen metadata 'general.architecture' is None; expected 'qwen35moe'"},
        BrokenImage{"other architecture",
                    [](auto& p) {
                      set_string(p, "general.architecture", "llama");
                      // The block count is wrong too, but the architecture is checked first, so it
                      // alone is named.
                      set_u32(p, "qwen35moe.block_count", 7);
                    },
                    "Qwen metadata 'general.architecture' is Some(\"llama\"); expected "
                    "'qwen35moe'"},
        BrokenImage{"quant profile not a string",
                    [](auto& p) {
                      p.erase_string("parvelin.expert_store.quant_profile");
                      // A key of the wrong kind for a string is reported as None, unlike shape
                      // keys, whose message names the stored type.
                      p.u32s.emplace_back("parvelin.expert_store.quant_profile", 1);
                    },
                    "Qwen metadata 'parvelin.expert_store.quant_profile' is None; expected "
                    "'qwen35moe-rocmfp4-runtime-v1'"},
        BrokenImage{"format only under an older prefix",
                    [](auto& p) {
                      p.erase_string("parvelin.expert_store.format");
                      // The key under the other prefix is not read in its place.
                      p.strings.emplace_back("turnal.expert_store.format",
                                             "dorv-v4-rocmfp4-tile16-embedded");
                    },
                    "Qwen metadata 'parvelin.expert_store.format' is None; expected "
                    "'dorv-v4-rocmfp4-tile16-embedded'"},
        BrokenImage{"pack version 2", [](auto& p) { set_u32(p, "parvelin.pack.version", 2); },
                    "Qwen metadata 'parvelin.pack.version' is Some(2); expected 1"},
        BrokenImage{"block count as i64",
                    [](auto& p) {
                      p.erase_u32("qwen35moe.block_count");
                      // `extra` adds the key in another type after the u32 one has been erased.
                      p.extra = [](auto& image) { image.add_i64("qwen35moe.block_count", 8); };
                    },
                    "Qwen metadata 'qwen35moe.block_count' is stored as i64 8; expected u32 8"},
        BrokenImage{"block count as u64",
                    [](auto& p) {
                      p.erase_u32("qwen35moe.block_count");
                      p.extra = [](auto& image) { image.add_u64("qwen35moe.block_count", 8); };
                    },
                    "Qwen metadata 'qwen35moe.block_count' is stored as u64 8; expected u32 8"},
        // This image's context is fixed by its shape and checked as U32 like every shape key;
        // another width or kind is refused naming the key, never read as a default.
        BrokenImage{"context length as u64",
                    [](auto& p) {
                      p.erase_u32("qwen35moe.context_length");
                      p.extra = [](auto& image) { image.add_u64("qwen35moe.context_length", 128); };
                    },
                    "Qwen metadata 'qwen35moe.context_length' is stored as u64 128; expected u32 "
                    "128"},
        BrokenImage{"context length as text",
                    [](auto& p) {
                      p.erase_u32("qwen35moe.context_length");
                      p.extra = [](auto& image) {
                        image.add_string("qwen35moe.context_length", "128");
                      };
                    },
                    "Qwen metadata 'qwen35moe.context_length' is stored as a string; expected u32 "
                    "128"},
        BrokenImage{"block count as i32 of the expected number",
                    [](auto& p) {
                      p.erase_u32("qwen35moe.block_count");
                      // Even an i32 holding the expected 8 is refused: only u32 is accepted.
                      p.extra = [](auto& image) { image.add_i32("qwen35moe.block_count", 8); };
                    },
                    "Qwen metadata 'qwen35moe.block_count' is stored as i32 8; expected u32 8"},
        BrokenImage{"expert count -1 as i32",
                    [](auto& p) {
                      p.erase_u32("qwen35moe.expert_count");
                      // -1 is reported as an i32 rather than reinterpreted as an unsigned value.
                      p.extra = [](auto& image) { image.add_i32("qwen35moe.expert_count", -1); };
                    },
                    "Qwen metadata 'qwen35moe.expert_count' is stored as i32 -1; expected u32 4"},
        BrokenImage{"head count as an array",
                    [](auto& p) {
                      p.erase_u32("qwen35moe.attention.head_count");
                      p.extra = [](auto& image) {
                        image.add_i32_array("qwen35moe.attention.head_count", {2});
                      };
                    },
                    "Qwen metadata 'qwen35moe.attention.head_count' is stored as an array; "
                    "expected u32 2"},
        BrokenImage{"rope dimensions as f64",
                    [](auto& p) {
                      p.erase_u32("qwen35moe.rope.dimension_count");
                      p.extra = [](auto& image) {
                        image.add_f64("qwen35moe.rope.dimension_count", 16.0);
                      };
                    },
                    "Qwen metadata 'qwen35moe.rope.dimension_count' is stored as f64 16; expected "
                    "u32 16"},
        BrokenImage{"group count missing, later key wrong too",
                    [](auto& p) {
                      p.erase_u32("qwen35moe.ssm.time_step_rank");
                      // time_step_rank is checked before group_count, so the later broken key is
                      // never named.
                      set_u32(p, "qwen35moe.ssm.group_count", 3);
                    },
                    "Qwen metadata 'qwen35moe.ssm.time_step_rank' is None; expected 2"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    Tensors, QwenImageContractFailure,
    ::testing::Values(
        BrokenImage{"embedding missing", [](auto& p) { erase_tensor(p, "token_embd.weight"); },
                    "Qwen image is missing resident tensor 'token_embd.weight'"},
        BrokenImage{"linear tensor missing in layer 2",
                    [](auto& p) { erase_tensor(p, "blk.2.ssm_a"); },
                    "Qwen image is missing resident tensor 'blk.2.ssm_a'"},
        BrokenImage{"full-attention tensor missing in layer 7",
                    [](auto& p) { erase_tensor(p, "blk.7.attn_k_norm.weight"); },
                    "Qwen image is missing resident tensor 'blk.7.attn_k_norm.weight'"},
        BrokenImage{"layer 4 carries full-attention tensors instead",
                    [](auto& p) {
                      // Copies layer 3's full-attention tensors into layer 4 by replacing the
                      // six-character "blk.3." prefix, then removes one of layer 4's linear
                      // tensors; the extra tensors are ignored and the missing one is reported.
                      auto full = qwen_layer_tensor_specs(kTinyShape, 3);
                      constexpr size_t kCommon = 7;
                      for (size_t i = kCommon; i < full.size(); ++i) {
                        full[i].name.replace(0, 6, "blk.4.");
                        p.tensors.push_back(full[i]);
                      }
                      erase_tensor(p, "blk.4.attn_qkv.weight");
                    },
                    "Qwen image is missing resident tensor 'blk.4.attn_qkv.weight'"},
        BrokenImage{"vocabulary one short",
                    [](auto& p) {
                      // A vocabulary of 95 instead of 96.
                      p.tensor("token_embd.weight").dims = {64, 95};
                    },
                    "Qwen tensor 'token_embd.weight' has dimensions [64, 95]; expected [64, 96]"},
        BrokenImage{"extra dimension, wrong type as well",
                    [](auto& p) {
                      auto& t = p.tensor("output_norm.weight");
                      t.dims = {64, 1};
                      // Dimensions are checked before type, so only the dimensions are named.
                      t.type = GgmlType::F32;
                    },
                    "Qwen tensor 'output_norm.weight' has dimensions [64, 1]; expected [64]"},
        BrokenImage{"key projection in the fast format",
                    [](auto& p) { p.tensor("blk.3.attn_k.weight").type = Fast; },
                    "Qwen tensor 'blk.3.attn_k.weight' uses ROCmFP4_FAST; expected ROCmFP4"},
        BrokenImage{"norm stored as f32",
                    [](auto& p) { p.tensor("blk.5.ssm_norm.weight").type = GgmlType::F32; },
                    "Qwen tensor 'blk.5.ssm_norm.weight' uses F32; expected F16"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    ExpertStore, QwenImageContractFailure,
    ::testing::Values(
        BrokenImage{"row stride stored as 0",
                    [](auto& p) { p.store.rows[6].row.expert_stride = 0; },
                    "expert row 6 geometry is gate/up/down/stride=1088/1088/1088/0; expected "
                    "1088/1088/1088/3264"},
        BrokenImage{"row in the MXFP4 layout",
                    [](auto& p) {
                      // Header and every row are switched together, and the message names row 0's
                      // layout flag.
                      constexpr auto kMxfp4 = static_cast<uint32_t>(GgmlType::MXFP4);
                      p.store.header.quant_type = kMxfp4;
                      for (auto& r : p.store.rows) {
                        r.row.layer_flags = kLayoutMxfp4Tile16;
                        r.row.gate_type = r.row.up_type = r.row.down_type = kMxfp4;
                      }
                    },
                    "expert row 0 uses layout flags 0x00000002; expected ROCmFP4 tile16 "
                    "(0x00000001)"},
        BrokenImage{"store version 3",
                    [](auto& p) {
                      p.store.header.version = 3;
                      // Row flags are zeroed together with the version, and the version message is
                      // the one reported.
                      for (auto& r : p.store.rows) r.row.layer_flags = 0;
                    },
                    "Qwen image uses dorv-v3; the tiled ROCmFP4 runtime requires dorv-v4"},
        BrokenImage{"store parser failure passes through",
                    [](auto& p) { p.store.offset_key = "other.expert_store.offset"; },
                    "not a .parvelin.gguf: missing parvelin.expert_store.offset key"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// One-field damage found in the field: counts of 0, 1 or 2^32-1, a width or a tensor one off, a
// store row whose part sizes or expert count were overwritten. Each is refused by the contract
// before anything is uploaded.
INSTANTIATE_TEST_SUITE_P(
    DamagedFields, QwenImageContractFailure,
    ::testing::Values(
        BrokenImage{"block count 0", [](auto& p) { set_u32(p, "qwen35moe.block_count", 0); },
                    "Qwen metadata 'qwen35moe.block_count' is Some(0); expected 8"},
        BrokenImage{"block count 2^32-1",
                    [](auto& p) { set_u32(p, "qwen35moe.block_count", UINT32_MAX); },
                    "Qwen metadata 'qwen35moe.block_count' is Some(4294967295); expected 8"},
        BrokenImage{"one expert", [](auto& p) { set_u32(p, "qwen35moe.expert_count", 1); },
                    "Qwen metadata 'qwen35moe.expert_count' is Some(1); expected 4"},
        BrokenImage{"embedding one wider",
                    [](auto& p) { set_u32(p, "qwen35moe.embedding_length", 65); },
                    "Qwen metadata 'qwen35moe.embedding_length' is Some(65); expected 64"},
        BrokenImage{"norm one value long",
                    [](auto& p) {
                      for (auto& t : p.tensors) {
                        if (t.name == "blk.0.attn_norm.weight") t.dims = {65};
                      }
                    },
                    "Qwen tensor 'blk.0.attn_norm.weight' has dimensions [65]; expected [64]"},
        BrokenImage{"gate bytes all ones",
                    [](auto& p) { p.store.rows[2].row.aux_24 = UINT64_MAX; },
                    "expert row 2 geometry is gate/up/down/stride=18446744073709551615/1088/1088/"
                    "3264; expected 1088/1088/1088/3264"},
        BrokenImage{"up bytes equal to the stride",
                    [](auto& p) { p.store.rows[0].row.aux_32 = 3264; },
                    "expert row 0 geometry is gate/up/down/stride=1088/3264/1088/3264; expected "
                    "1088/1088/1088/3264"},
        BrokenImage{"row of fewer experts", [](auto& p) { p.store.rows[5].row.n_experts = 3; },
                    "expert row 5 describes layer 5 with 3 experts"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Row 1's experts pointed at row 2's: each row's own geometry holds, yet layer 1 would compute
// with layer 2's experts.
TEST(QwenImageContract, StoreRowsSharingExpertBytesAreRefusedNamingBoth) {
  TempDir dir;
  const std::string path = qwen_image_parts(kTinyShape).write(dir);
  uint64_t row2 = 0, end2 = 0;
  // Patches row 2 in the written file and records its half-open region: data_offset up to
  // data_offset + n_experts x expert_stride.
  parvelin::testing::patch_store_row(path, 2, [&](SlabRow& r) {
    row2 = r.data_offset;
    end2 = r.data_offset + uint64_t{r.n_experts} * r.expert_stride;
  });
  // Row 1 now begins at row 2's offset with the same geometry, so the two regions are identical.
  parvelin::testing::patch_store_row(path, 1, [&](SlabRow& r) { r.data_offset = row2; });
  auto image = validate_qwen_gguf(path, kTinyShape);
  ASSERT_FALSE(image);
  const std::string region = "[" + std::to_string(row2) + ".." + std::to_string(end2) + ")";
  EXPECT_EQ(image.error().message(),
            "expert store row 1 expert region " + region + " overlaps row 2's " + region);
}

TEST(QwenImageContract, ProductionConstantsReachTheMessages) {
  QwenImageParts parts = qwen_image_parts(kQwenShape);
  // Tensors and rows are cleared, so the first tensor check reports the missing embedding.
  parts.tensors.clear();  // production-sized tensors would not fit a test
  parts.store.rows.clear();
  EXPECT_EQ(validation_error(parts, kQwenShape),
            "Qwen image is missing resident tensor 'token_embd.weight'");
  // Metadata is checked before tensors: once a key is wrong, its message replaces the
  // missing-tensor one, with 4096 taken from the production shape.
  set_u32(parts, "qwen35moe.ssm.inner_size", 64);
  EXPECT_EQ(validation_error(parts, kQwenShape),
            "Qwen metadata 'qwen35moe.ssm.inner_size' is Some(64); expected 4096");
}

TEST(QwenImageContract, FilesThatCannotBeReadAreNamed) {
  TempDir dir;
  const std::string missing = (dir.path() / "absent.gguf").string();
  auto absent = validate_qwen_gguf(missing, kTinyShape);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            "opening " + missing + ": No such file or directory (os error 2)");

  const std::string empty = dir.write("empty.gguf", {});
  auto nothing = validate_qwen_gguf(empty, kTinyShape);
  ASSERT_FALSE(nothing);
  // An empty file is refused at mapping, before any parsing.
  EXPECT_EQ(nothing.error().message(), "mapping " + empty + ": file is empty");

  const std::vector<uint8_t> junk(64, 0x5a);
  auto garbage = validate_qwen_gguf(dir.write("junk.gguf", junk), kTinyShape);
  ASSERT_FALSE(garbage);
  // Only the prefix is pinned; the parser's detailed message is not.
  EXPECT_TRUE(garbage.error().message().starts_with("gguf: ")) << garbage.error().message();
}

// Production-sized stores are checked as records: the image would not fit a test.
ExpertStore production_store() {
  // Row records come from the production-shape parts; row_count is set to the layer count, 40.
  QwenImageParts parts = qwen_image_parts(kQwenShape);
  ExpertStore store;
  store.header = parts.store.header;
  store.header.row_count = kQwenShape.layers;
  for (const auto& r : parts.store.rows) store.rows.push_back(r.row);
  return store;
}

// A mutation of a store record and the exact expected message.
struct BrokenStore {
  std::function<void(ExpertStore&)> breakage;
  std::string message;
};

TEST(QwenImageContract, ProductionStoreGeometryIsExact) {
  ASSERT_TRUE(check_qwen_expert_store(production_store(), kQwenShape));
  // Production geometry is 557056 bytes per part and a stride of 3 x 557056 = 1671168, with 256
  // experts in each of 40 rows.
  const std::vector<BrokenStore> cases{
      {[](auto& s) { s.header.row_count = 39; }, "Qwen image has 39 expert rows; expected 40"},
      {[](auto& s) { s.header.n_experts = 128; }, "Qwen image has 128 experts; expected 256"},
      {[](auto& s) { s.header.down_bytes = 557057; },
       "Qwen expert header geometry is gate/up/down/stride=557056/557056/557057/1671168; "
       "expected 557056/557056/557056/1671168"},
      {[](auto& s) { s.header.expert_stride = 0; },
       "Qwen expert header geometry is gate/up/down/stride=557056/557056/557056/0; "
       "expected 557056/557056/557056/1671168"},
      {[](auto& s) { s.rows[5].logical_layer = 6; },
       "expert row 5 describes layer 6 with 256 experts"},
      {[](auto& s) { s.rows[39].n_experts = 255; },
       "expert row 39 describes layer 39 with 255 experts"},
      {[](auto& s) {
         // Layout flags are checked before row geometry, so the zero stride is not reported.
         s.rows[2].layer_flags = 3;
         s.rows[2].expert_stride = 0;
       },
       "expert row 2 uses layout flags 0x00000003; expected ROCmFP4 tile16 (0x00000001)"},
      {[](auto& s) { s.rows[1].aux_32 = 1; },
       "expert row 1 geometry is gate/up/down/stride=557056/1/557056/1671168; expected "
       "557056/557056/557056/1671168"},
      {[](auto& s) { s.rows[3].up_type = 100; },
       "expert row 3 up uses GGML type 100; the ROCmFP4 profile requires ROCmFP4_FAST routed "
       "experts"},
      {[](auto& s) {
         // Gate is checked before down, so only the gate type is named.
         s.rows[4].gate_type = 39;
         s.rows[4].down_type = 100;
       },
       "expert row 4 gate uses GGML type 39; the ROCmFP4 profile requires ROCmFP4_FAST routed "
       "experts"},
      {[](auto& s) { s.rows[8].down_type = 1; },
       "expert row 8 down uses GGML type 1; the ROCmFP4 profile requires ROCmFP4_FAST routed "
       "experts"},
  };
  for (const BrokenStore& c : cases) {
    // A fresh store for each case, so the breakages never stack.
    ExpertStore store = production_store();
    c.breakage(store);
    auto checked = check_qwen_expert_store(store, kQwenShape);
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

TEST(QwenImageContract, ResidentBytesCountOnlyTensorsBeforeTheStore) {
  GgufFile file;
  // Only the offset and the byte length matter to the count.
  auto tensor = [](uint64_t offset, uint64_t bytes) {
    TensorInfo t;
    t.absolute_offset = offset;
    t.byte_len = bytes;
    return t;
  };
  // With the store at offset 1000, the tensors at 100 (10 bytes) and 999 (20 bytes) count, giving
  // 30; the one at 1000 and the one at 5000 do not. A start offset before the store is enough,
  // even though 999 + 20 reaches past it.
  file.tensors = {tensor(100, 10), tensor(999, 20), tensor(1000, 40), tensor(5000, 80)};
  auto resident = qwen_resident_bytes(file, 1000);
  ASSERT_TRUE(resident);
  EXPECT_EQ(*resident, 30u);

  // UINT64_MAX + 1 would wrap, so it is reported as an overflow rather than returned as a wrapped
  // sum.
  file.tensors = {tensor(0, UINT64_MAX), tensor(10, 1)};
  auto overflow = qwen_resident_bytes(file, 1000);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "resident tensor byte count overflow");
}

}  // namespace
}  // namespace parvelin::qwen35moe
