// The 4-bit matrix-vector dispatch every decode projection goes through, and the lookup of a
// layer's tensors before any of its work is queued.
#include <string>

#include "backends/qwen35moe/gpu/q35_decode.h"

namespace parvelin::qwen35moe {
namespace {

// True only when `text` finishes with `tail`. The size test runs first, so a `text` shorter than
// `tail` returns false before `substr` is asked to start past the end.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Picks one of three launch shapes from the matrix size. All three shapes place 256 threads in a
// block. For example, cols 2048 gives 2048 & 0x1FE0 = 0x800 and takes the first branch, while cols
// 2080 gives 0x820 and falls through to the second.
template <bool kFast>
hipError_t launch_matvec(hipStream_t stream, const uint8_t* weights, const int8_t* q8,
                         const float* scales, float* out, int rows, int cols) {
  const auto r = static_cast<uint32_t>(rows);
  // Two lane groups per row fit a row of 64 to 65 blocks; four pay off for longer rows.
  if (rows >= 512 && (cols & 0x1FE0) == 0x800) {
    // Each 64×4 block covers four rows, so the grid is rounded up: 1000 rows give (1000 + 3) / 4 =
    // 250 blocks.
    return launch_q35_kernel_rocmfp4_matvec<kFast, 2>(dim3((r + 3) / 4), dim3(64, 4), stream,
                                                      weights, q8, scales, out, rows, cols);
  }
  if (rows >= 512 && cols >= 2080) {
    // Each 128×2 block covers two rows: 1001 rows give 501 blocks.
    return launch_q35_kernel_rocmfp4_matvec<kFast, 4>(dim3((r + 1) / 2), dim3(128, 2), stream,
                                                      weights, q8, scales, out, rows, cols);
  }
  // Taken for fewer than 512 rows, or for wide rows outside the first two cases: one 32-lane wave
  // per row and eight rows per block, so 100 rows give 13 blocks.
  return launch_q35_kernel_rocmfp4_matvec<kFast, 1>(dim3((r + 7) / 8), dim3(32, 8), stream, weights,
                                                    q8, scales, out, rows, cols);
}

// The tensor's raw device bytes; `t` must not be null.
const uint8_t* bytes_of(const ResidentTensor* t) { return t->device_copy.get(); }
// The same device buffer read as f32, which is only meaningful for tensors stored as f32 on
// upload.
const float* floats_of(const ResidentTensor* t) {
  return reinterpret_cast<const float*>(t->device_copy.get());
}

}  // namespace

// Only the attention k and v matrices use the two-scale block layout. Every other name, including
// the LM head, selects the fast single-scale kernel in `q35_rocmfp4_matvec`.
bool q35_is_plain_rocmfp4(std::string_view name) {
  return ends_with(name, ".attn_k.weight") || ends_with(name, ".attn_v.weight");
}

// For example, layer 3 gives "blk.3.", to which tensor suffixes are appended.
std::string q35_layer_prefix(uint32_t layer) { return "blk." + std::to_string(layer) + "."; }

// Turns a HIP status into a bool and records `what` only on failure, so callers can chain launches
// with `&&` and `||`.
bool q35_hip_ok(QwenGpuContext& ctx, hipError_t e, std::string_view what) {
  if (e == hipSuccess) return true;
  q35_set_hip_error(ctx, what, e);
  return false;
}

// The kernel variant follows from `name`, so `name` must be the tensor's real name. A wrong name
// would read the blocks with the wrong layout.
bool q35_rocmfp4_matvec(QwenGpuContext& ctx, hipStream_t stream, std::string_view name,
                        const uint8_t* weights, const int8_t* q8, const float* scales, float* out,
                        int rows, int cols) {
  const hipError_t e = q35_is_plain_rocmfp4(name)
                           ? launch_matvec<false>(stream, weights, q8, scales, out, rows, cols)
                           : launch_matvec<true>(stream, weights, q8, scales, out, rows, cols);
  return q35_hip_ok(ctx, e, std::string(name) + " ROCmFP4 matvec");
}

// Runs on the main stream against the shared Q8 input, so that input must already have been
// quantized by an earlier fused norm on the same stream.
bool q35_matvec_by_name(QwenGpuContext& ctx, std::string_view name, float* out, int rows,
                        int cols) {
  const ResidentTensor* t = q35_require_resident(ctx, name);
  if (t == nullptr) return false;
  return q35_rocmfp4_matvec(ctx, ctx.main_stream, name, bytes_of(t), ctx.q8_input.get(),
                            ctx.q8_input_scales.get(), out, rows, cols);
}

// Stops at the first missing tensor and returns false, which can leave `w` partly filled.
// Full-attention and DeltaNet layers look up different mixer tensors, then both look up the same
// feed-forward tensors.
bool q35_find_layer_weights(QwenGpuContext& ctx, uint32_t layer, const std::string& prefix,
                            LayerWeights& w) {
  w.prefix = prefix;
  const ResidentTensor* t = nullptr;
  // Each successful call leaves the found tensor in `t` for the assignment that follows it.
  auto find = [&](const char* suffix) {
    t = q35_require_resident(ctx, prefix + suffix);
    return t != nullptr;
  };
  if (ctx.shape.is_full_attention(layer)) {
    if (!find("attn_q_norm.weight")) return false;
    w.q_norm = floats_of(t);
    if (!find("attn_k_norm.weight")) return false;
    w.k_norm = floats_of(t);
    if (!find("attn_k.weight")) return false;
    w.k = bytes_of(t);
    if (!find("attn_v.weight")) return false;
    w.v = bytes_of(t);
    if (!find("attn_q.weight")) return false;
    w.q = bytes_of(t);
    if (!find("attn_output.weight")) return false;
    w.out = bytes_of(t);
  } else {
    if (!find("attn_qkv.weight")) return false;
    w.qkv = bytes_of(t);
    if (!find("attn_gate.weight")) return false;
    w.gate = bytes_of(t);
    if (!find("ssm_alpha.weight")) return false;
    w.alpha = bytes_of(t);
    if (!find("ssm_beta.weight")) return false;
    w.beta = bytes_of(t);
    if (!find("ssm_conv1d.weight")) return false;
    w.conv = floats_of(t);
    // Looked up without a ".weight" suffix, exactly as written.
    if (!find("ssm_a")) return false;
    w.ssm_a = floats_of(t);
    if (!find("ssm_dt.bias")) return false;
    w.dt_bias = floats_of(t);
    if (!find("ssm_norm.weight")) return false;
    w.ssm_norm = floats_of(t);
    if (!find("ssm_out.weight")) return false;
    w.out = bytes_of(t);
  }
  if (!find("post_attention_norm.weight")) return false;
  w.post_attention_norm = floats_of(t);
  if (!find("ffn_gate_shexp.weight")) return false;
  w.shared_gate = bytes_of(t);
  if (!find("ffn_up_shexp.weight")) return false;
  w.shared_up = bytes_of(t);
  if (!find("ffn_down_shexp.weight")) return false;
  w.shared_down = bytes_of(t);
  if (!find("ffn_gate_inp_shexp.weight")) return false;
  // This tensor's bytes are handed on as 16-bit words rather than 4-bit blocks or floats.
  w.shared_gate_input = reinterpret_cast<const uint16_t*>(bytes_of(t));
  // The Q8 router copy exists whenever the router was uploaded; its absence has no message.
  const auto router = ctx.q8_routers.find(prefix + "ffn_gate_inp.weight");
  if (router == ctx.q8_routers.end()) return false;
  // Points into the `q8_routers` map entry, so it stays valid only while that entry exists.
  w.router_q8 = router->second.device_copy.get();
  return true;
}

}  // namespace parvelin::qwen35moe
