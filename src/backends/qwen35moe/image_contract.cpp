/*
 * Checks a mapped Qwen image against a fixed contract built only from a QwenShape. The order is
 * the identity strings and u32 shape keys, then the three global tensors, then each layer's
 * tensors, then the embedded expert store's header and rows. Each layer's tensor set depends on
 * whether the layer is full attention. validate_qwen_gguf chains these steps through
 * PARVELIN_CHECK and PARVELIN_TRY, so the first failure returns its message and nothing after it
 * runs. On success it hands back the mapping together with the byte total of the tensors that lie
 * before the expert store.
 */
#include "backends/qwen35moe/image_contract.h"

#include <array>
#include <string_view>

#include "backends/common/image_checks.h"
#include "common/format.h"
#include "common/try.h"
#include "storage/metadata_read.h"

namespace parvelin::qwen35moe {
namespace {

using std::to_string;

}  // namespace

// Each key checks one QwenShape field, except the pack version constant. check_qwen_metadata walks
// this list in order, so when several keys are wrong, the first one here is the one reported.
std::vector<QwenU32Key> qwen_u32_metadata(const QwenShape& s) {
  return {
      {"parvelin.pack.version", kQwenPackVersion},
      {"qwen35moe.block_count", s.layers},
      {"qwen35moe.embedding_length", s.embedding},
      {"qwen35moe.vocab_size", s.vocab},
      {"qwen35moe.context_length", s.context},
      {"qwen35moe.attention.head_count", s.heads},
      {"qwen35moe.attention.head_count_kv", s.kv_heads},
      {"qwen35moe.attention.key_length", s.key_length},
      {"qwen35moe.attention.value_length", s.value_length},
      {"qwen35moe.expert_count", s.experts},
      {"qwen35moe.expert_used_count", s.experts_used},
      {"qwen35moe.expert_feed_forward_length", s.expert_hidden},
      {"qwen35moe.expert_shared_feed_forward_length", s.shared_hidden},
      {"qwen35moe.full_attention_interval", s.full_attention_interval},
      {"qwen35moe.rope.dimension_count", s.rope_dims},
      {"qwen35moe.ssm.conv_kernel", s.conv_kernel},
      {"qwen35moe.ssm.inner_size", s.ssm_inner},
      {"qwen35moe.ssm.state_size", s.ssm_state},
      {"qwen35moe.ssm.time_step_rank", s.ssm_dt_rank},
      {"qwen35moe.ssm.group_count", s.ssm_groups},
  };
}

namespace {

// Formats dimensions for error messages, e.g. {2048, 256} becomes "[2048, 256]"; an empty list
// gives "[]".
std::string dims_text(const std::vector<uint64_t>& dims) {
  std::string out = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i != 0) out += ", ";
    out += to_string(dims[i]);
  }
  return out + "]";
}

// Joins the four sizes with slashes for the geometry messages, e.g. 1, 2, 3, 4 becomes "1/2/3/4".
std::string geometry_text(uint64_t gate, uint64_t up, uint64_t down, uint64_t stride) {
  return to_string(gate) + "/" + to_string(up) + "/" + to_string(down) + "/" + to_string(stride);
}

// Passes only when the key exists as a string equal to `expected`. A missing key and a different
// value get the same message, which shows what was found through debug_optional.
Expected<void> check_string(const GgufFile& file, std::string_view key, std::string_view expected) {
  const std::optional<std::string> found = file.get_str(key);
  if (found && *found == expected) return {};
  return fail("Qwen metadata '" + std::string(key) + "' is " + debug_optional(found) +
              "; expected '" + std::string(expected) + "'");
}

Expected<void> check_u32(const GgufFile& file, const QwenU32Key& k) {
  // The packer writes every shape key as a u32: a key of another kind is a fault of the image,
  // named with what it holds, even when its number is the expected one.
  const MetadataValue* value = file.get(k.key);
  // Only a key that is present but of another kind is refused here. A missing key falls through to
  // the get_u32 lookup below and is reported from there.
  if (value != nullptr && metadata_kind(*value) != MetadataKind::U32) {
    return fail("Qwen metadata '" + std::string(k.key) + "' is stored as " +
                stored_value_text(*value) + "; expected u32 " + to_string(k.expected));
  }
  const std::optional<uint32_t> found = file.get_u32(k.key);
  if (found && *found == k.expected) return {};
  // A found value is shown as Some(n) and an absent one as None, e.g. "is Some(40); expected 48".
  const std::string shown = found ? "Some(" + to_string(*found) + ")" : "None";
  return fail("Qwen metadata '" + std::string(k.key) + "' is " + shown + "; expected " +
              to_string(k.expected));
}

Expected<void> check_store_header(const ExpertStore& store, const QwenShape& shape) {
  const SlabHeader& h = store.header;
  // The store version is checked first, since the geometry checks after it only make sense for the
  // tiled layout.
  if (h.version != kQwenStoreVersion) {
    return fail("Qwen image uses dorv-v" + to_string(h.version) +
                "; the tiled ROCmFP4 runtime requires dorv-v" + to_string(kQwenStoreVersion));
  }
  // The store must have one expert row per model layer.
  if (h.row_count != shape.layers) {
    return fail("Qwen image has " + to_string(h.row_count) + " expert rows; expected " +
                to_string(shape.layers));
  }
  if (h.n_experts != shape.experts) {
    return fail("Qwen image has " + to_string(h.n_experts) + " experts; expected " +
                to_string(shape.experts));
  }
  // The gate, up and down parts all share the single size expert_part_bytes. A mismatch in any of
  // the four values prints all four found values next to all four expected ones.
  const uint64_t part = shape.expert_part_bytes();
  if (h.gate_bytes != part || h.up_bytes != part || h.down_bytes != part ||
      h.expert_stride != shape.expert_stride()) {
    return fail("Qwen expert header geometry is gate/up/down/stride=" +
                geometry_text(h.gate_bytes, h.up_bytes, h.down_bytes, h.expert_stride) +
                "; expected " + geometry_text(part, part, part, shape.expert_stride()));
  }
  return {};
}

Expected<void> check_store_row(const SlabRow& row, uint32_t index, const QwenShape& shape) {
  const std::string at = "expert row " + to_string(index);
  // Row i must describe logical layer i, so a reordered or shifted row is refused along with the
  // layer and expert count it claims.
  if (row.logical_layer != index || row.n_experts != shape.experts) {
    return fail(at + " describes layer " + to_string(row.logical_layer) + " with " +
                to_string(row.n_experts) + " experts");
  }
  if (row.layer_flags != kLayoutRocmFp4Tile16) {
    return fail(at + " uses layout flags " + hex32(row.layer_flags) +
                "; expected ROCmFP4 tile16 (" + hex32(kLayoutRocmFp4Tile16) + ")");
  }
  // The row's own sizes and its stride as stored: a stored 0 (the header default) is refused.
  const uint64_t part = shape.expert_part_bytes();
  // aux_24, aux_32 and aux_40 are compared and reported as the gate, up and down sizes, in that
  // order.
  if (row.aux_24 != part || row.aux_32 != part || row.aux_40 != part ||
      row.expert_stride != shape.expert_stride()) {
    return fail(at + " geometry is gate/up/down/stride=" +
                geometry_text(row.aux_24, row.aux_32, row.aux_40, row.expert_stride) +
                "; expected " + geometry_text(part, part, part, shape.expert_stride()));
  }
  const std::array<std::pair<const char*, uint32_t>, 3> parts{
      {{"gate", row.gate_type}, {"up", row.up_type}, {"down", row.down_type}}};
  // The parts are checked in gate, up, down order, and the first one that is not ROCmFP4_FAST ends
  // the check.
  for (const auto& [name, type] : parts) {
    if (type != static_cast<uint32_t>(GgmlType::ROCmFP4_FAST)) {
      return fail(at + " " + name + " uses GGML type " + to_string(type) +
                  "; the ROCmFP4 profile requires ROCmFP4_FAST routed experts");
    }
  }
  return {};
}

}  // namespace

// Dimensions are in file order, so token_embd and output are both embedding x vocab. The output
// projection uses ROCmFP4_FAST while the embedding stays F16.
std::vector<QwenTensorSpec> qwen_global_tensor_specs(const QwenShape& s) {
  return {
      {"token_embd.weight", {s.embedding, s.vocab}, GgmlType::F16},
      {"output_norm.weight", {s.embedding}, GgmlType::F16},
      {"output.weight", {s.embedding, s.vocab}, GgmlType::ROCmFP4_FAST},
  };
}

// Seven tensors are common to every layer. Full-attention layers add six attention tensors and the
// other layers add nine DeltaNet tensors, so a layer has 13 or 16 specs.
std::vector<QwenTensorSpec> qwen_layer_tensor_specs(const QwenShape& s, uint32_t layer) {
  const std::string blk = "blk." + to_string(layer) + ".";
  constexpr GgmlType F16 = GgmlType::F16;
  constexpr GgmlType Fp4 = GgmlType::ROCmFP4;
  constexpr GgmlType Fast = GgmlType::ROCmFP4_FAST;
  std::vector<QwenTensorSpec> specs{
      {blk + "attn_norm.weight", {s.embedding}, F16},
      {blk + "post_attention_norm.weight", {s.embedding}, F16},
      {blk + "ffn_gate_inp.weight", {s.embedding, s.experts}, F16},
      {blk + "ffn_gate_inp_shexp.weight", {s.embedding, 1}, F16},
      {blk + "ffn_gate_shexp.weight", {s.embedding, s.shared_hidden}, Fast},
      {blk + "ffn_up_shexp.weight", {s.embedding, s.shared_hidden}, Fast},
      {blk + "ffn_down_shexp.weight", {s.shared_hidden, s.embedding}, Fast},
  };
  if (s.is_full_attention(layer)) {
    // Here only the key and value projections use plain ROCmFP4; the query and output projections
    // use ROCmFP4_FAST and the norms use F16.
    specs.insert(specs.end(),
                 {
                     {blk + "attn_q.weight", {s.embedding, s.query_rows()}, Fast},
                     {blk + "attn_k.weight", {s.embedding, s.kv_rows()}, Fp4},
                     {blk + "attn_v.weight", {s.embedding, s.kv_rows()}, Fp4},
                     {blk + "attn_output.weight", {s.attention_output_width(), s.embedding}, Fast},
                     {blk + "attn_q_norm.weight", {s.key_length}, F16},
                     {blk + "attn_k_norm.weight", {s.key_length}, F16},
                 });
  } else {
    // The convolution weight is conv_kernel x linear_qkv_rows, i.e. one window per q/k/v channel.
    // The dt bias, ssm_a, beta and alpha tensors each have ssm_dt_rank entries.
    specs.insert(specs.end(),
                 {
                     {blk + "attn_qkv.weight", {s.embedding, s.linear_qkv_rows()}, Fast},
                     {blk + "attn_gate.weight", {s.embedding, s.ssm_inner}, Fast},
                     {blk + "ssm_conv1d.weight", {s.conv_kernel, s.linear_qkv_rows()}, F16},
                     {blk + "ssm_dt.bias", {s.ssm_dt_rank}, F16},
                     {blk + "ssm_a", {s.ssm_dt_rank}, F16},
                     {blk + "ssm_beta.weight", {s.embedding, s.ssm_dt_rank}, Fast},
                     {blk + "ssm_alpha.weight", {s.embedding, s.ssm_dt_rank}, Fast},
                     {blk + "ssm_norm.weight", {s.ssm_state}, F16},
                     {blk + "ssm_out.weight", {s.ssm_inner, s.embedding}, Fast},
                 });
  }
  return specs;
}

// The three identity strings are checked before any shape key, so an image of another family or
// format is named as such, not by a size mismatch.
Expected<void> check_qwen_metadata(const GgufFile& file, const QwenShape& shape) {
  PARVELIN_CHECK(check_string(file, "general.architecture", kQwenArchitecture));
  PARVELIN_CHECK(check_string(file, "parvelin.expert_store.quant_profile", kQwenQuantProfile));
  PARVELIN_CHECK(check_string(file, "parvelin.expert_store.format", kQwenStoreFormat));
  for (const QwenU32Key& k : qwen_u32_metadata(shape)) PARVELIN_CHECK(check_u32(file, k));
  return {};
}

// Checks presence, then dimensions, then type, and reports only the first mismatch. Tensors in the
// file that have no spec are not looked at.
Expected<void> check_qwen_tensor(const GgufFile& file, const QwenTensorSpec& spec) {
  const TensorInfo* found = file.tensor_info(spec.name);
  if (found == nullptr) return fail("Qwen image is missing resident tensor '" + spec.name + "'");
  if (found->dims != spec.dims) {
    return fail("Qwen tensor '" + spec.name + "' has dimensions " + dims_text(found->dims) +
                "; expected " + dims_text(spec.dims));
  }
  if (found->ggml_type != spec.type) {
    return fail("Qwen tensor '" + spec.name + "' uses " +
                std::string(ggml_type_name(found->ggml_type)) + "; expected " +
                std::string(ggml_type_name(spec.type)));
  }
  return {};
}

Expected<void> check_qwen_layer_tensors(const GgufFile& file, const QwenShape& shape,
                                        uint32_t layer) {
  for (const QwenTensorSpec& spec : qwen_layer_tensor_specs(shape, layer)) {
    PARVELIN_CHECK(check_qwen_tensor(file, spec));
  }
  return {};
}

Expected<void> check_qwen_expert_store(const ExpertStore& store, const QwenShape& shape) {
  PARVELIN_CHECK(check_store_header(store, shape));
  for (size_t i = 0; i < store.rows.size(); ++i) {
    PARVELIN_CHECK(check_store_row(store.rows[i], static_cast<uint32_t>(i), shape));
  }
  return {};
}

// Counts every tensor whose absolute offset is below store_offset, whatever its position in the
// list. The running sum fails on u64 overflow instead of wrapping.
Expected<uint64_t> qwen_resident_bytes(const GgufFile& file, uint64_t store_offset) {
  uint64_t total = 0;
  for (const TensorInfo& t : file.tensors) {
    if (t.absolute_offset >= store_offset) continue;
    if (__builtin_add_overflow(total, t.byte_len, &total)) {
      return fail("resident tensor byte count overflow");
    }
  }
  return total;
}

Expected<QwenImage> validate_qwen_gguf(const std::string& path, const QwenShape& shape) {
  // The mapping is opened once here, and `file` refers into it for every check that follows.
  PARVELIN_TRY(gguf, open_gguf_mapped(path));
  const GgufFile& file = gguf.file;
  PARVELIN_CHECK(check_qwen_metadata(file, shape));
  for (const QwenTensorSpec& spec : qwen_global_tensor_specs(shape)) {
    PARVELIN_CHECK(check_qwen_tensor(file, spec));
  }
  for (uint32_t layer = 0; layer < shape.layers; ++layer) {
    PARVELIN_CHECK(check_qwen_layer_tensors(file, shape, layer));
  }
  // The store is read from the same mapping; its parser reports its own failures, and two rows
  // sharing expert bytes are refused as in every other family.
  {
    // The parsed store lives only inside this block, so it is gone before gguf is moved into the
    // result below.
    PARVELIN_TRY(store, backends::checked_store(gguf));
    PARVELIN_CHECK(check_qwen_expert_store(store, shape));
  }
  // The offset is read only after the store passed its checks, and a missing offset fails even
  // though the store itself parsed.
  const std::optional<uint64_t> store_offset = file.product_u64("expert_store.offset");
  if (!store_offset) return fail("missing parvelin.expert_store.offset");
  PARVELIN_TRY(resident, qwen_resident_bytes(file, *store_offset));
  // The mapping moves into the result, so the caller keeps open the very bytes that were checked,
  // for the uploads.
  return QwenImage{std::move(gguf), resident};
}

}  // namespace parvelin::qwen35moe
