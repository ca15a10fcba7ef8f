// Malformed "deepseek4" images, each one field away from the tiny image that loads: the
// validation the model load runs before it sizes or copies anything refuses each with one line
// naming the key, tensor or store row and what was expected. (Each layer's tensors are checked
// by the layer load before each copy.)
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backends/deepseek4/hyper_parameters.h"
#include "backends/deepseek4/model_validate.h"
#include "support/ds4_image.h"
#include "support/image_patch.h"
#include "support/temp_dir.h"

namespace parvelin::deepseek4 {
namespace {

using parvelin::testing::ds4_image_plan;
using parvelin::testing::Ds4Experts;
using parvelin::testing::Ds4ImagePlan;
using parvelin::testing::patch_store_header;
using parvelin::testing::patch_store_row;
using parvelin::testing::patch_tensor_i32;
using parvelin::testing::patch_tensor_type;
using parvelin::testing::patch_u32_key;
using parvelin::testing::SyntheticImage;
using parvelin::testing::TempDir;

// Turns one image file into the verdict the model load would give. It opens the file, reads the
// common shape with the load's keys and defaults, and passes it with the deepseek4
// hyper-parameters to ds4_image_refusal. An empty Refusal means the image is accepted; the test
// turns that into the word "accepted" through value_or.
backends::Refusal refusal_of(const std::string& path) {
  // A file whose GGUF structure no longer parses yields null here. It is reported with a fixed
  // line that no case expects, so it can never pass as a named refusal.
  GgufContext* gguf = gguf_ctx_open(path.c_str());
  if (gguf == nullptr) return "the image does not open";
  // The common hyper-parameters as the load reads them before it validates.
  backends::MetadataReader meta(gguf, kDs4Architecture);
  // Missing u32 keys default to 0, so an absent key reaches the validation as an out-of-range
  // value. For example, a missing block_count would be reported as "is 0; expected 1 to 4". The
  // context length is the one key that defaults to 8192.
  backends::CommonShape m;
  m.block_count = meta.u32("block_count", 0);
  m.n_embd = meta.u32("embedding_length", 0);
  m.head_count = meta.u32("attention.head_count", 0);
  m.expert_count = meta.u32("expert_count", 0);
  m.expert_used_count = meta.u32("expert_used_count", 0);
  m.rms_epsilon = meta.f32("attention.layer_norm_rms_epsilon", 0.0f);
  // The rope base goes through its own reader. The cases below expect separate lines for an
  // omitted key ("is missing") and a u32-typed key ("is not one f32 value"), so the validation
  // must see more than the 0.0f default.
  m.rope_freq_base = meta.f32_left_to_validation("rope.freq_base", 0.0f);
  m.ctx_len = meta.u32("context_length", 8192);
  // The hyper-parameters are read from the same open context as the common shape. The context
  // therefore has to stay open until this call returns.
  backends::Refusal refusal = ds4_image_refusal(gguf, path, m, ds4_hyper_parameters(gguf));
  // The context is freed only after the refusal has been built. The refusal is returned by value,
  // so it does not depend on the context.
  gguf_ctx_free(gguf);
  return refusal;
}

// One malformed-image case. The edit changes the plan, so the writer lays out the whole image from
// the changed value. The patch rewrites one field in the written file, leaving every other byte as
// the plan wrote it. The line is the exact refusal text, or "accepted".
struct Malformed {
  const char* name;
  std::function<void(Ds4ImagePlan&)> edit;        // before writing
  std::function<void(const std::string&)> patch;  // after writing
  std::string line;
};

// The suffix is given without the architecture prefix, so key("block_count", 0) rewrites
// deepseek4.block_count. The suffix and value are captured by copy because the patch runs after
// this helper has returned.
std::function<void(const std::string&)> key(const std::string& suffix, uint32_t value) {
  return [=](const std::string& path) { patch_u32_key(path, "deepseek4." + suffix, value); };
}

// The edit receives store row r as read from the file. Whatever it changes is written back to that
// row before the image is validated.
std::function<void(const std::string&)> row(uint32_t r, std::function<void(SlabRow&)> edit) {
  return [=](const std::string& path) { patch_store_row(path, r, edit); };
}

// Same as row, but for the expert store header. The case below uses it to shrink row_count from
// four to three.
std::function<void(const std::string&)> header(std::function<void(SlabHeader&)> edit) {
  return [=](const std::string& path) { patch_store_header(path, edit); };
}

// Writes one i32 at a flat index of the layer-0 hash table. With 4 experts used per token, index
// 4*999+3 is token 999's last slot and index 21 is token 5's second slot (21 / 4 = 5), which
// matches the tokens the expected lines name.
std::function<void(const std::string&)> hash_id(uint64_t index, int32_t id) {
  return [=](const std::string& path) {
    patch_tensor_i32(path, "blk.0.ffn_gate_tid2eid.weight", index, id);
  };
}

// Stands in for the edit or the patch when a case needs only the other one, so every case runs
// both steps in the same order.
void no_edit(Ds4ImagePlan&) {}
void no_patch(const std::string&) {}

// This is the type list the validation prints for tensors the host decodes to f32. Keeping it in
// one constant keeps those expected lines identical to each other. The token embedding uses a
// shorter list.
const std::string kDecodedTypes =
    "F32, F16, Q5_0, Q8_0, Q2_K, Q4_K, Q5_K, Q6_K, BF16, ROCmFP4 or ROCmFP4_FAST";

// The tiny image: 4 layers, 256 wide, 16 heads of 64, 16 experts of 4 used, Q4_K parts of
// 256 x 256 values (36864 bytes) at a stride of 110592.
class Ds4MalformedImage : public ::testing::TestWithParam<Malformed> {};

// Each case writes a fresh image into its own temporary directory, so no case sees another case's
// patch.
TEST_P(Ds4MalformedImage, IsRefusedWithTheFaultNamed) {
  const Malformed& c = GetParam();
  TempDir dir;
  Ds4ImagePlan plan = ds4_image_plan();
  // The plan edit must come before write: once the file exists, only byte patches can change it.
  c.edit(plan);
  const std::string path = plan.write((dir.path() / "tiny.parvelin.gguf").string());
  c.patch(path);
  // An accepted image gives an empty refusal, and value_or maps that to "accepted" to match the
  // case.
  EXPECT_EQ(refusal_of(path).value_or("accepted"), c.line) << c.name;
}

// The first two cases show that the unedited image, Q4_K or MXFP4, is accepted, so each later
// refusal comes from its one change. The worked sizes are as follows. A Q4_K part of 256 x 256
// values is 256 blocks of 144 bytes, or 36864 bytes. Three parts make the 110592-byte stride, and
// sixteen experts make a row region of 1769472 bytes, such as [5099520..6868992).
INSTANTIATE_TEST_SUITE_P(
    Ds4, Ds4MalformedImage,
    ::testing::Values(
        Malformed{"the tiny image itself", no_edit, no_patch, "accepted"},
        Malformed{"the tiny MXFP4 image",
                  [](Ds4ImagePlan& p) { p.shape.expert_format = Ds4Experts::Mxfp4; }, no_patch,
                  "accepted"},
        Malformed{"block count 2^31", no_edit, key("block_count", 1u << 31),
                  "deepseek4.block_count is 2147483648; expected 1 to 4"},
        Malformed{"block count 0", no_edit, key("block_count", 0),
                  "deepseek4.block_count is 0; expected 1 to 4"},
        Malformed{"embedding one wider", no_edit, key("embedding_length", 257),
                  "deepseek4.embedding_length is 257; expected a multiple of 256"},
        Malformed{"embedding twice as wide", no_edit, key("embedding_length", 512),
                  "tensor token_embd.weight is F16 [256, 1000]; expected F32, F16, Q8_0 or Q4_K "
                  "[512, 1000 or more]"},
        Malformed{"context 0", no_edit, key("context_length", 0),
                  "deepseek4.context_length is 0; expected 1 to 2147483647"},
        Malformed{"2^32-1 experts", no_edit, key("expert_count", UINT32_MAX),
                  "deepseek4.expert_count is 4294967295; expected 1 to 256"},
        Malformed{"one expert for four per token", no_edit, key("expert_count", 1),
                  "deepseek4.expert_used_count is 4; expected 1 to 1"},
        Malformed{"no expert per token", no_edit, key("expert_used_count", 0),
                  "deepseek4.expert_used_count is 0; expected 1 to 10"},
        Malformed{"output groups that do not divide the heads", no_edit,
                  key("attention.output_group_count", 3),
                  "deepseek4.attention.output_group_count is 3; expected a divisor of "
                  "deepseek4.attention.head_count 16"},
        Malformed{"no output groups", no_edit, key("attention.output_group_count", 0),
                  "deepseek4.attention.output_group_count is 0; expected 1 to 16"},
        Malformed{"rotation wider than the head", no_edit, key("rope.dimension_count", 66),
                  "deepseek4.rope.dimension_count is 66; expected 2 to 64"},
        Malformed{"expert feed-forward 2^32-1", no_edit,
                  key("expert_feed_forward_length", UINT32_MAX),
                  "deepseek4.expert_feed_forward_length is 4294967295; expected 256 to 1048576"},
        // The host decodes these to f32 from any type its decoding knows, and from no other.
        Malformed{"output norm in Q8_0",
                  [](Ds4ImagePlan& p) { p.tensor("output_norm.weight").type = GgmlType::Q8_0; },
                  no_patch, "accepted"},
        Malformed{"output hyper-connection weights in BF16",
                  [](Ds4ImagePlan& p) { p.tensor("output_hc_fn.weight").type = GgmlType::BF16; },
                  no_patch, "accepted"},
        Malformed{
            "output norm in I32", no_edit,
            [](const std::string& path) { patch_tensor_type(path, "output_norm.weight", 26); },
            "tensor output_norm.weight is I32 [256]; expected " + kDecodedTypes + " [256]"},
        Malformed{"hyper-connection base one stream short",
                  [](Ds4ImagePlan& p) { p.tensor("output_hc_base.weight").dims = {3}; }, no_patch,
                  "tensor output_hc_base.weight is F32 [3]; expected " + kDecodedTypes + " [4]"},
        // Rope angles are powers of the bases, scaled by one over the factor; a norm divides by
        // the square root of its mean square plus the epsilon.
        Malformed{"rope base 0", [](Ds4ImagePlan& p) { p.shape.rope_base = 0.0f; }, no_patch,
                  "deepseek4.rope.freq_base is 0; expected above 0"},
        Malformed{"rope base -1", [](Ds4ImagePlan& p) { p.shape.rope_base = -1.0f; }, no_patch,
                  "deepseek4.rope.freq_base is -1; expected above 0"},
        Malformed{"no rope base: its default 0 turns nothing",
                  [](Ds4ImagePlan& p) { p.omitted_keys = {"deepseek4.rope.freq_base"}; }, no_patch,
                  "deepseek4.rope.freq_base is missing; expected an f32 above 0"},
        Malformed{"rope base stored as u32, read as absent",
                  [](Ds4ImagePlan& p) {
                    // The f32 key is left out and a u32 of the same name is added through the
                    // extra hook, so the key exists but has the wrong type. The expected line
                    // differs from the omitted-key case above.
                    p.omitted_keys = {"deepseek4.rope.freq_base"};
                    p.extra = [](SyntheticImage& image) {
                      image.add_u32("deepseek4.rope.freq_base", 10000);
                    };
                  },
                  no_patch,
                  "deepseek4.rope.freq_base is not one f32 value; expected an f32 above 0"},
        Malformed{"compressed rope base 0",
                  [](Ds4ImagePlan& p) { p.shape.compress_rope_base = 0.0f; }, no_patch,
                  "deepseek4.attention.compress_rope_freq_base is 0; expected above 0"},
        Malformed{"compressed rope base -1",
                  [](Ds4ImagePlan& p) { p.shape.compress_rope_base = -1.0f; }, no_patch,
                  "deepseek4.attention.compress_rope_freq_base is -1; expected above 0"},
        Malformed{"no compressed rope base or scaling factor: their defaults run",
                  [](Ds4ImagePlan& p) {
                    // Unlike the main rope base, these two keys may be omitted together and the
                    // image is still accepted, so their defaults pass validation.
                    p.omitted_keys = {"deepseek4.attention.compress_rope_freq_base",
                                      "deepseek4.rope.scaling.factor"};
                  },
                  no_patch, "accepted"},
        Malformed{"rope scaling 0", [](Ds4ImagePlan& p) { p.shape.rope_scaling = 0.0f; }, no_patch,
                  "deepseek4.rope.scaling.factor is 0; expected above 0"},
        Malformed{"rope scaling -1", [](Ds4ImagePlan& p) { p.shape.rope_scaling = -1.0f; },
                  no_patch, "deepseek4.rope.scaling.factor is -1; expected above 0"},
        Malformed{"epsilon -1", [](Ds4ImagePlan& p) { p.shape.rms_epsilon = -1.0f; }, no_patch,
                  "deepseek4.attention.layer_norm_rms_epsilon is -1; expected at least 0"},
        Malformed{"epsilon 0", [](Ds4ImagePlan& p) { p.shape.rms_epsilon = 0.0f; }, no_patch,
                  "accepted"},
        // A hash layer routes each token to the experts its row names.
        Malformed{"hash table id -1", no_edit, hash_id(0, -1),
                  "tensor blk.0.ffn_gate_tid2eid.weight holds expert id -1 for token 0; expected 0 "
                  "to 15"},
        Malformed{"hash table id 2^30", no_edit, hash_id(4 * 999 + 3, 1 << 30),
                  "tensor blk.0.ffn_gate_tid2eid.weight holds expert id 1073741824 for token 999; "
                  "expected 0 to 15"},
        Malformed{"hash table id of the expert count", no_edit, hash_id(21, 16),
                  "tensor blk.0.ffn_gate_tid2eid.weight holds expert id 16 for token 5; expected 0 "
                  "to 15"},
        Malformed{"gate bytes all ones", no_edit, row(0, [](SlabRow& r) { r.aux_24 = UINT64_MAX; }),
                  "expert store row 0 gate part holds 18446744073709551615 bytes; expected 36864 "
                  "for 256 x 256 Q4_K values"},
        Malformed{"up bytes equal to the stride", no_edit,
                  row(3, [](SlabRow& r) { r.aux_32 = r.expert_stride; }),
                  "expert store row 3 up part holds 110592 bytes; expected 36864 for 256 x 256 "
                  "Q4_K values"},
        Malformed{"down part of other bytes than its type", no_edit,
                  row(1, [](SlabRow& r) { r.aux_40 = 53760; }),
                  "expert store row 1 down part holds 53760 bytes; expected 36864 for 256 x 256 "
                  "Q4_K values"},
        // The decode step runs three MXFP4 parts, or Q4_K, Q5_K and Q6_K parts in any mix.
        Malformed{
            "Q6_K down parts under Q4_K gate and up parts",
            [](Ds4ImagePlan& p) { p.k_parts = {GgmlType::Q4_K, GgmlType::Q4_K, GgmlType::Q6_K}; },
            no_patch, "accepted"},
        Malformed{
            "Q5_K gate, Q6_K up and Q5_K down parts",
            [](Ds4ImagePlan& p) { p.k_parts = {GgmlType::Q5_K, GgmlType::Q6_K, GgmlType::Q5_K}; },
            no_patch, "accepted"},
        Malformed{"down part of another type than its bytes", no_edit,
                  row(3, [](SlabRow& r) { r.down_type = 14; }),
                  "expert store row 3 down part holds 36864 bytes; expected 53760 for 256 x 256 "
                  "Q6_K values"},
        Malformed{"down part of a type no expert kernel takes", no_edit,
                  row(1, [](SlabRow& r) { r.down_type = 8; }),
                  "expert store row 1 gate/up/down parts are Q4_K/Q4_K/Q8_0; expected all three "
                  "MXFP4, or each Q4_K, Q5_K or Q6_K"},
        Malformed{"up part of an unknown type id", no_edit,
                  row(2, [](SlabRow& r) { r.up_type = 77; }),
                  "expert store row 2 gate/up/down parts are Q4_K/type 77/Q4_K; expected all three "
                  "MXFP4, or each Q4_K, Q5_K or Q6_K"},
        Malformed{"down part of an unknown type id", no_edit,
                  row(1, [](SlabRow& r) { r.down_type = 77; }),
                  "expert store row 1 gate/up/down parts are Q4_K/Q4_K/type 77; expected all three "
                  "MXFP4, or each Q4_K, Q5_K or Q6_K"},
        Malformed{"Q2_K down parts under Q4_K gate and up parts", no_edit,
                  row(0,
                      [](SlabRow& r) {
                        // The type id and the down byte count change together: 21504 bytes is 256
                        // Q2_K blocks of 84 bytes. The size check therefore passes, and the
                        // refusal comes from the rule on which part types may be mixed.
                        r.down_type = 10;
                        r.aux_40 = 21504;
                      }),
                  "expert store row 0 gate/up/down parts are Q4_K/Q4_K/Q2_K; expected all three "
                  "MXFP4, or each Q4_K, Q5_K or Q6_K"},
        Malformed{"MXFP4 up part among Q4_K parts", no_edit,
                  row(2, [](SlabRow& r) { r.up_type = 39; }),
                  "expert store row 2 gate/up/down parts are Q4_K/MXFP4/Q4_K; expected all three "
                  "MXFP4, or each Q4_K, Q5_K or Q6_K"},
        // Every layer routes its tokens to experts of its own row.
        Malformed{"store header of three rows for four layers", no_edit,
                  header([](SlabHeader& h) { h.row_count = 3; }),
                  "expert store has no row for layer 3; every layer below deepseek4.block_count 4 "
                  "needs one"},
        Malformed{"two rows for layer 0 and none for layer 2", no_edit,
                  row(2, [](SlabRow& r) { r.logical_layer = 0; }),
                  "expert store has no row for layer 2; every layer below deepseek4.block_count 4 "
                  "needs one"},
        Malformed{"stride below the parts", no_edit,
                  row(0, [](SlabRow& r) { r.expert_stride = 3 * 36864 - 1; }),
                  "expert store row 0 stride 110591 is below the 110592 bytes of its gate, up and "
                  "down parts"},
        Malformed{"row of fewer experts", no_edit, row(2, [](SlabRow& r) { r.n_experts = 8; }),
                  "expert store row 2 holds 8 experts; expected 16 (expert_count)"},
        Malformed{"row 0 experts over the store's header and row index", no_edit,
                  [](const std::string& path) {
                    // The real store offset is read from the written file instead of being
                    // hard-coded. Row 0's experts then start exactly where the header and row
                    // index begin (5095360), and the expected line names where that index ends
                    // (5095680).
                    const uint64_t header = open_expert_store_mapped(path)->store_offset;
                    patch_store_row(path, 0, [=](SlabRow& r) { r.data_offset = header; });
                  },
                  "slab row 0: data_offset 5095360 overlaps header/index (ends at 5095680)"},
        Malformed{"row 0 experts one byte into row 1's", no_edit,
                  row(0, [](SlabRow& r) { r.data_offset += 1; }),
                  "expert store row 0 expert region [5099521..6868993) overlaps row 1's "
                  "[6868992..8638464)"},
        Malformed{"row 3 experts at half their offset, inside row 0's", no_edit,
                  row(3, [](SlabRow& r) { r.data_offset /= 2; }),
                  "expert store row 0 expert region [5099520..6868992) overlaps row 3's "
                  "[5203968..6973440)"}));

}  // namespace
}  // namespace parvelin::deepseek4
