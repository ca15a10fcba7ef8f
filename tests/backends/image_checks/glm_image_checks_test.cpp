// Malformed "glm-dsa" images, each one field away from the tiny image that loads: the
// validation the model load runs before it sizes or copies anything refuses each with one line
// naming the key, tensor or store row and what was expected.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backends/glm52/arch_keys.h"
#include "backends/glm52/model_validate.h"
#include "support/glm_image.h"
#include "support/image_patch.h"
#include "support/temp_dir.h"

namespace parvelin::glm52 {
namespace {

using parvelin::testing::decoded_tensors_as;
using parvelin::testing::glm_image_plan;
using parvelin::testing::GlmImagePlan;
using parvelin::testing::patch_store_row;
using parvelin::testing::patch_u32_key;
using parvelin::testing::TempDir;

// The common hyper-parameters as the load reads them before it validates.
backends::CommonShape common_of(GgufContext* gguf) {
  // Reads the same keys with the same defaults as the deepseek4 test, but under the glm-dsa
  // prefix. A missing key therefore reaches the validation as 0, and a missing context length as
  // 8192.
  backends::MetadataReader meta(gguf, kGlmArchitecture);
  backends::CommonShape m;
  m.block_count = meta.u32("block_count", 0);
  m.n_embd = meta.u32("embedding_length", 0);
  m.head_count = meta.u32("attention.head_count", 0);
  m.expert_count = meta.u32("expert_count", 0);
  m.expert_used_count = meta.u32("expert_used_count", 0);
  m.rms_epsilon = meta.f32("attention.layer_norm_rms_epsilon", 0.0f);
  // The cases below expect "is missing" for an absent rope base, and "is 0" and "is -1" for stored
  // values. This reader must leave those states apart rather than hide them behind the 0.0f
  // default.
  m.rope_freq_base = meta.f32_left_to_validation("rope.freq_base", 0.0f);
  m.ctx_len = meta.u32("context_length", 8192);
  return m;
}

// Builds the load's verdict for one file: the common shape first, then the GLM architecture fields
// for the block count the image states, then glm_image_refusal over both. An empty Refusal means
// accepted.
backends::Refusal refusal_of(const std::string& path) {
  GgufContext* gguf = gguf_ctx_open(path.c_str());
  // An image that no longer parses as GGUF returns this fixed line, which no case expects.
  if (gguf == nullptr) return "the image does not open";
  const backends::CommonShape m = common_of(gguf);
  GlmArchModel arch;
  // The architecture fields are read with the block count taken from the metadata, before any
  // range check. The range check itself belongs to glm_image_refusal.
  read_glm_arch(gguf, m.block_count, arch);
  backends::Refusal refusal = glm_image_refusal(gguf, path, m, arch);
  // Freed after the refusal is built. The refusal is returned by value.
  gguf_ctx_free(gguf);
  return refusal;
}

// One case. The edit changes the plan before writing, so the writer stays consistent with the
// changed value. The patch rewrites one field of the written file. The line is the exact refusal
// or "accepted". GlmValidImage reuses this struct and ignores line.
struct Malformed {
  const char* name;
  std::function<void(GlmImagePlan&)> edit;        // before writing
  std::function<void(const std::string&)> patch;  // after writing
  std::string line;
};

// The suffix omits the glm-dsa prefix, so key("expert_count", 0) rewrites glm-dsa.expert_count.
// The suffix and value are captured by copy because the patch runs later.
std::function<void(const std::string&)> key(const std::string& suffix, uint32_t value) {
  return [=](const std::string& path) { patch_u32_key(path, "glm-dsa." + suffix, value); };
}

// Reads store row r from the file, hands it to edit, and writes the result back, so only the
// fields the edit touches change.
std::function<void(const std::string&)> row(uint32_t r, std::function<void(SlabRow&)> edit) {
  return [=](const std::string& path) { patch_store_row(path, r, edit); };
}

// Used when a case needs only the plan edit or only the byte patch, so line_of can always call
// both.
void no_edit(GlmImagePlan&) {}
void no_patch(const std::string&) {}

// The validation's line for the tiny image changed as the case says: its refusal, or "accepted".
std::string line_of(const Malformed& c) {
  // The temporary directory holds the image only for this call. refusal_of reads the file before
  // dir leaves scope.
  TempDir dir;
  GlmImagePlan plan = glm_image_plan();
  // The edit must run before write, because after that only byte patches can change the image.
  c.edit(plan);
  const std::string path = plan.write((dir.path() / "tiny.parvelin.gguf").string());
  c.patch(path);
  // Maps an empty refusal to "accepted", so refused and valid cases compare plain strings.
  return refusal_of(path).value_or("accepted");
}

// The tiny image: 6 blocks (5 decode layers, 3 dense), 256 wide, 16 experts of 4 used, Q2_K
// parts of 256 x 256 values (21504 bytes) at a stride of 65536.
class GlmMalformedImage : public ::testing::TestWithParam<Malformed> {};

// GetParam() returns the same case each time, so the name, line and image all belong to one entry.
TEST_P(GlmMalformedImage, IsRefusedWithTheFaultNamed) {
  EXPECT_EQ(line_of(GetParam()), GetParam().line) << GetParam().name;
}

// Key, tensor and store-row cases. Each must differ from the accepted tiny image by one change.
// The worked sizes are as follows. A Q2_K part of 256 x 256 values is 256 blocks of 84 bytes, or
// 21504 bytes. Three parts make 64512 bytes, under the 65536-byte stride. Sixteen experts at that
// stride make a 1048576-byte region, such as [6217728..7266304).
INSTANTIATE_TEST_SUITE_P(
    Glm, GlmMalformedImage,
    ::testing::Values(
        Malformed{"the tiny image itself", no_edit, no_patch, "accepted"},
        Malformed{"block count 2^31", no_edit, key("block_count", 1u << 31),
                  "glm-dsa.block_count is 2147483648; expected 1 to 7"},
        Malformed{"block count 2^32-1", no_edit, key("block_count", UINT32_MAX),
                  "glm-dsa.block_count is 4294967295; expected 1 to 7"},
        Malformed{"block count 0", no_edit, key("block_count", 0),
                  "glm-dsa.block_count is 0; expected 1 to 7"},
        Malformed{"more dense blocks than decode layers", no_edit,
                  key("leading_dense_block_count", 6),
                  "glm-dsa.leading_dense_block_count is 6; expected 0 to 5"},
        Malformed{"embedding one wider", no_edit, key("embedding_length", 257),
                  "glm-dsa.embedding_length is 257; expected a multiple of 256"},
        Malformed{"embedding as wide as the dense feed-forward", no_edit,
                  key("embedding_length", 512),
                  "tensor token_embd.weight is F16 [256, 320]; expected F32, F16, Q5_0, Q8_0, "
                  "Q2_K, Q4_K, Q5_K, Q6_K, BF16, ROCmFP4 or ROCmFP4_FAST [512, 320 or more]"},
        Malformed{"context 0", no_edit, key("context_length", 0),
                  "glm-dsa.context_length is 0; expected 1 to 2147483647"},
        Malformed{"context 2^32-1", no_edit, key("context_length", UINT32_MAX),
                  "glm-dsa.context_length is 4294967295; expected 1 to 2147483647"},
        Malformed{"no experts", no_edit, key("expert_count", 0),
                  "glm-dsa.expert_count is 0; expected 1 to 256"},
        Malformed{"one expert for four per token", no_edit, key("expert_count", 1),
                  "glm-dsa.expert_used_count is 4; expected 1 to 1"},
        Malformed{"2^32-1 experts", no_edit, key("expert_count", UINT32_MAX),
                  "glm-dsa.expert_count is 4294967295; expected 1 to 256"},
        Malformed{"more experts per token than the device step holds", no_edit,
                  key("expert_used_count", 11),
                  "glm-dsa.expert_used_count is 11; expected 1 to 10"},
        Malformed{"one head more", no_edit, key("attention.head_count", 3),
                  "tensor blk.0.attn_q_b.weight is F32 [64, 192]; expected F32, F16, Q8_0, "
                  "Q4_K, Q5_K, Q6_K or BF16 [64, 288]"},
        Malformed{"rotation wider than the key", no_edit, key("rope.dimension_count", 96),
                  "glm-dsa.rope.dimension_count is 96; expected 2 to 95"},
        Malformed{"expert feed-forward one block short", no_edit,
                  key("expert_feed_forward_length", 255),
                  "glm-dsa.expert_feed_forward_length is 255; expected 256 to 1048576"},
        Malformed{"shared expert count 2^32-1", no_edit, key("expert_shared_count", UINT32_MAX),
                  "glm-dsa.expert_shared_count is 4294967295; expected 0 to 4096"},
        Malformed{"indexer head count 2^32-1", no_edit,
                  key("attention.indexer.head_count", UINT32_MAX),
                  "glm-dsa.attention.indexer.head_count is 4294967295; expected 1 to 1048576"},
        Malformed{"norm one value long",
                  [](GlmImagePlan& p) { p.tensor("blk.1.attn_q_a_norm.weight").dims = {65}; },
                  no_patch,
                  "tensor blk.1.attn_q_a_norm.weight is F32 [65]; expected F32, F16, Q5_0, "
                  "Q8_0, Q2_K, Q4_K, Q5_K, Q6_K, BF16, ROCmFP4 or ROCmFP4_FAST [64]"},
        Malformed{"absorbed key matrix in F16",
                  [](GlmImagePlan& p) { p.tensor("blk.0.attn_k_b.weight").type = GgmlType::F16; },
                  no_patch,
                  "tensor blk.0.attn_k_b.weight is F16 [64, 64, 2]; expected Q8_0 [64, 64, 2]"},
        // The K-quant kernels and the decoder read a row as whole 256-value blocks.
        Malformed{"attention output of 128-value rows in Q4_K",
                  [](GlmImagePlan& p) {
                    // Only the type changes and the [128, 256] shape stays, so the refusal comes
                    // from the row width of 128 values against Q4_K's 256-value blocks rather than
                    // from the shape.
                    p.tensor("blk.0.attn_output.weight").type = GgmlType::Q4_K;
                  },
                  no_patch,
                  "tensor blk.0.attn_output.weight is Q4_K [128, 256]; rows of 128 values are "
                  "not whole Q4_K blocks of 256"},
        Malformed{"router of one expert less",
                  [](GlmImagePlan& p) {
                    // The router needs one row per expert. Fifteen rows against expert_count 16 is
                    // refused with the full decodable type list.
                    p.tensor("blk.4.ffn_gate_inp.weight").dims = {256, 15};
                  },
                  no_patch,
                  "tensor blk.4.ffn_gate_inp.weight is F32 [256, 15]; expected F32, F16, Q5_0, "
                  "Q8_0, Q2_K, Q4_K, Q5_K, Q6_K, BF16, ROCmFP4 or ROCmFP4_FAST [256, 16]"},
        Malformed{"gate bytes all ones", no_edit, row(0, [](SlabRow& r) { r.aux_24 = UINT64_MAX; }),
                  "expert store row 0 gate part holds 18446744073709551615 bytes; expected 21504 "
                  "for 256 x 256 Q2_K values"},
        Malformed{"gate bytes equal to the stride", no_edit,
                  row(1, [](SlabRow& r) { r.aux_24 = r.expert_stride; }),
                  "expert store row 1 gate part holds 65536 bytes; expected 21504 for 256 x 256 "
                  "Q2_K values"},
        Malformed{"up bytes equal to the stride", no_edit,
                  row(0, [](SlabRow& r) { r.aux_32 = r.expert_stride; }),
                  "expert store row 0 up part holds 65536 bytes; expected 21504 for 256 x 256 "
                  "Q2_K values"},
        Malformed{"two bytes of the up count flipped", no_edit,
                  row(2, [](SlabRow& r) { r.aux_32 ^= 0xffff00; }),
                  "expert store row 2 up part holds 16755456 bytes; expected 21504 for 256 x "
                  "256 Q2_K values"},
        Malformed{"stride below the parts", no_edit,
                  row(0, [](SlabRow& r) { r.expert_stride = 3 * 21504 - 1; }),
                  "expert store row 0 stride 64511 is below the 64512 bytes of its gate, up and "
                  "down parts"},
        Malformed{"row of fewer experts", no_edit, row(1, [](SlabRow& r) { r.n_experts = 15; }),
                  "expert store row 1 holds 15 experts; expected 16 (expert_count)"},
        Malformed{"row 0 experts over the store's header and row index", no_edit,
                  [](const std::string& path) {
                    // The store offset is read from the written file, so row 0's experts start
                    // where the header and row index begin (6216160), and the expected line names
                    // where that index ends (6216416).
                    const uint64_t header = open_expert_store_mapped(path)->store_offset;
                    patch_store_row(path, 0, [=](SlabRow& r) { r.data_offset = header; });
                  },
                  "slab row 0: data_offset 6216160 overlaps header/index (ends at 6216416)"},
        Malformed{"row 0 experts one byte into row 1's", no_edit,
                  row(0, [](SlabRow& r) { r.data_offset += 1; }),
                  "expert store row 0 expert region [6217729..7266305) overlaps row 1's "
                  "[7266304..8314880)"},
        Malformed{"row 2 experts before the store", no_edit,
                  row(2, [](SlabRow& r) { r.data_offset /= 2; }),
                  "slab row 2: data_offset 4157440 overlaps header/index (ends at 6216416)"},
        Malformed{"up part of an unknown type id", no_edit,
                  row(2, [](SlabRow& r) { r.up_type = 77; }),
                  "expert store row 2 mixes Q2_K with other part types; expected all three Q2_K "
                  "or none"},
        Malformed{"Q2_K gate and up with a Q6_K down", no_edit,
                  row(1, [](SlabRow& r) { r.down_type = 14; }),
                  "expert store row 1 mixes Q2_K with other part types; expected all three Q2_K "
                  "or none"}));

// Faults of the blocks present, the rows past the vocabulary, the norm and rotation constants
// and the store's rows per layer.
INSTANTIATE_TEST_SUITE_P(
    GlmLayers, GlmMalformedImage,
    ::testing::Values(
        Malformed{"the last decode layer's block missing",
                  [](GlmImagePlan& p) {
                    // Removing blocks 4 and 5 leaves four blocks while the key still says 6. The
                    // expected upper bound drops from 7 to 5: with six blocks written the range
                    // ends at 7, and with four it ends at 5.
                    p.remove_block(4);
                    p.remove_block(5);
                  },
                  no_patch, "glm-dsa.block_count is 6; expected 1 to 5"},
        Malformed{"token embedding a row short of the vocabulary",
                  [](GlmImagePlan& p) {
                    // The image's vocabulary is 320 rows, so 319 is one short. The expected line
                    // asks for 320 or more.
                    p.tensor("token_embd.weight").dims = {256, 319};
                  },
                  no_patch,
                  "tensor token_embd.weight is F16 [256, 319]; expected F32, F16, Q5_0, Q8_0, "
                  "Q2_K, Q4_K, Q5_K, Q6_K, BF16, ROCmFP4 or ROCmFP4_FAST [256, 320 or more]"},
        Malformed{"output head a row short of the vocabulary",
                  [](GlmImagePlan& p) {
                    // The output head is checked against the same 320-row vocabulary but with a
                    // shorter type list than the token embedding, which has no Q5_0, Q2_K or
                    // ROCmFP4 types.
                    p.tensor("output.weight").dims = {256, 319};
                  },
                  no_patch,
                  "tensor output.weight is F32 [256, 319]; expected F32, F16, Q8_0, Q4_K, Q5_K, "
                  "Q6_K or BF16 [256, 320 or more]"},
        Malformed{"negative norm epsilon", [](GlmImagePlan& p) { p.shape.rms_epsilon = -1.0f; },
                  no_patch, "glm-dsa.attention.layer_norm_rms_epsilon is -1; expected at least 0"},
        Malformed{"rope base 0", [](GlmImagePlan& p) { p.shape.rope_base = 0.0f; }, no_patch,
                  "glm-dsa.rope.freq_base is 0; expected above 0"},
        Malformed{"negative rope base", [](GlmImagePlan& p) { p.shape.rope_base = -1.0f; },
                  no_patch, "glm-dsa.rope.freq_base is -1; expected above 0"},
        Malformed{"rope base absent, which reads as 0",
                  [](GlmImagePlan& p) { p.omitted_keys.push_back("glm-dsa.rope.freq_base"); },
                  no_patch, "glm-dsa.rope.freq_base is missing; expected an f32 above 0"},
        Malformed{"store row of MoE layer 4 moved to dense layer 2", no_edit,
                  row(1, [](SlabRow& r) { r.logical_layer = 2; }),
                  "expert store row 1 is for layer 2; expected one of the MoE layers 3 to 5"},
        Malformed{"store row past the last block", no_edit,
                  row(2, [](SlabRow& r) { r.logical_layer = 6; }),
                  "expert store row 2 is for layer 6; expected one of the MoE layers 3 to 5"},
        Malformed{"two store rows for one layer", no_edit,
                  row(1, [](SlabRow& r) { r.logical_layer = 3; }),
                  "expert store rows 0 and 1 are both for layer 3"},
        Malformed{"MoE layer 4's row moved to the next-token block", no_edit,
                  row(1, [](SlabRow& r) { r.logical_layer = 5; }),
                  "expert store has no row for MoE layer 4"}));

// Images the load must take although they differ from the tiny image: what other packers write
// (no next-token block, padded vocabulary rows, other decodable types) and values the backend
// runs (no shared expert, no indexer selection, a zero epsilon).
class GlmValidImage : public ::testing::TestWithParam<Malformed> {};

// Uses the same line_of as the refusal tests, so a case passes only when the validation returns no
// refusal at all.
TEST_P(GlmValidImage, IsAccepted) { EXPECT_EQ(line_of(GetParam()), "accepted") << GetParam().name; }

// Each image here changes the tiny image in one way the load must still take. The line field is
// always "accepted" and is not compared.
INSTANTIATE_TEST_SUITE_P(
    Glm, GlmValidImage,
    ::testing::Values(
        Malformed{"no next-token block tensors", [](GlmImagePlan& p) { p.remove_block(5); },
                  no_patch, "accepted"},
        Malformed{"no next-token block tensors or store row",
                  [](GlmImagePlan& p) {
                    // Dropping the next-token block's store row as well as its tensors is also
                    // accepted. Block 5's tensors and store row can be absent while the stated
                    // block count stays 6.
                    p.remove_block(5);
                    p.nextn_store_rows = false;
                  },
                  no_patch, "accepted"},
        Malformed{"token embedding and output head padded past the vocabulary",
                  [](GlmImagePlan& p) {
                    // 384 rows is past the 320-row vocabulary. The refusals above demand only "320
                    // or more", so extra rows are allowed.
                    p.tensor("token_embd.weight").dims = {256, 384};
                    p.tensor("output.weight").dims = {256, 384};
                  },
                  no_patch, "accepted"},
        Malformed{"f32-decoded tensors in F16",
                  [](GlmImagePlan& p) { decoded_tensors_as(p, GgmlType::F16); }, no_patch,
                  "accepted"},
        Malformed{"f32-decoded tensors in BF16",
                  [](GlmImagePlan& p) { decoded_tensors_as(p, GgmlType::BF16); }, no_patch,
                  "accepted"},
        Malformed{"f32-decoded tensors in Q8_0",
                  [](GlmImagePlan& p) { decoded_tensors_as(p, GgmlType::Q8_0); }, no_patch,
                  "accepted"},
        Malformed{"no shared expert", [](GlmImagePlan& p) { p.shape.shared_experts = 0; }, no_patch,
                  "accepted"},
        Malformed{"indexer top-k 0", no_edit, key("attention.indexer.top_k", 0), "accepted"},
        Malformed{"norm epsilon 0", [](GlmImagePlan& p) { p.shape.rms_epsilon = 0.0f; }, no_patch,
                  "accepted"},
        // What the decode step runs, the batched prefill or not.
        Malformed{"expert parts Q4_K/Q4_K/Q6_K",
                  [](GlmImagePlan& p) {
                    // A K-quant mix without Q2_K is accepted. Q2_K may not be mixed: the case
                    // above with a Q6_K down under Q2_K gate and up parts is refused.
                    p.expert_parts = {GgmlType::Q4_K, GgmlType::Q4_K, GgmlType::Q6_K};
                  },
                  no_patch, "accepted"},
        Malformed{"projections of whole-block rows in Q4_K and BF16",
                  [](GlmImagePlan& p) {
                    // Changing the type alone leaves each tensor's row width as the plan has it.
                    // For the two Q4_K tensors those rows must be whole 256-value blocks, which
                    // the 128-value attention output case above shows is checked. BF16 has no
                    // block size.
                    p.tensor("blk.1.attn_q_a.weight").type = GgmlType::Q4_K;
                    p.tensor("blk.0.ffn_down.weight").type = GgmlType::Q4_K;
                    p.tensor("blk.2.attn_output.weight").type = GgmlType::BF16;
                    p.tensor("blk.3.indexer.proj.weight").type = GgmlType::BF16;
                  },
                  no_patch, "accepted"}));

}  // namespace
}  // namespace parvelin::glm52
