// The batched token mixers. The gated DeltaNet runs its convolution and its delta rule over the
// tokens in order inside one launch each; the full attention writes the batch's keys and values
// into the caches and lets every token attend causally to the positions before it.
#include "backends/qwen35moe/gpu/q35_prefill_mixers.h"

#include "backends/qwen35moe/gpu/q35_decode.h"
#include "backends/qwen35moe/gpu/q35_prefill.h"
#include "backends/qwen35moe/gpu/q35_sizes.h"
#include "kernels/attention.h"

namespace parvelin::qwen35moe {
namespace {

constexpr float kRotaryBase = 10000000.0f;

// Views a resident tensor's device copy as floats, or gives nullptr when q35_require_resident
// finds none, so callers only test for null and return false.
const float* resident_floats(QwenGpuContext& ctx, const std::string& name) {
  const ResidentTensor* t = q35_require_resident(ctx, name);
  return t != nullptr ? reinterpret_cast<const float*>(t->device_copy.get()) : nullptr;
}

// The projection `name` of the current Q8 input into `out`.
bool project(QwenGpuContext& ctx, const std::string& name, float* out, uint32_t rows, uint32_t cols,
             int32_t n) {
  // Every projection reads the same prefill Q8 input and scales, so q35_prefill_quantize must
  // already hold n rows of `cols` values; `out` receives `rows` values for each of the n tokens.
  PrefillBuffers& b = ctx.prefill;
  return q35_rocmfp4_matmul_batch(ctx, ctx.main_stream, name, b.q8_input.get(), b.q8_scales.get(),
                                  out, static_cast<int>(rows), static_cast<int>(cols), n);
}

// Stores the batch's n key and value rows from row `position` onward in caches of context_tokens
// rows, with the key write first so that a failure there skips the value write.
bool write_caches(QwenGpuContext& ctx, LayerState& state, const float* keys, const float* values,
                  int32_t position, int32_t n) {
  const int32_t width = static_cast<int32_t>(key_cache_width(ctx.shape));
  if (ctx.f16_kv) {
    // Each F16 write launches two 256-thread blocks per token.
    const dim3 grid(2 * static_cast<uint32_t>(n));
    return q35_hip_ok(
               ctx,
               launch_q35_kernel_kv_write_batch_f16(grid, dim3(256), ctx.main_stream,
                                                    static_cast<uint16_t*>(state.key_cache.get()),
                                                    keys, position, n, ctx.context_tokens, width),
               "batched F16 key-cache write") &&
           q35_hip_ok(
               ctx,
               launch_q35_kernel_kv_write_batch_f16(grid, dim3(256), ctx.main_stream,
                                                    static_cast<uint16_t*>(state.value_cache.get()),
                                                    values, position, n, ctx.context_tokens, width),
               "batched F16 value-cache write");
  }
  // Without F16 caches, the catalog's batched write stores the rows as f32 (kKvCacheF32).
  return q35_check_catalog(ctx,
                           kernel_catalog_kv_write_batch(
                               ctx.catalog, ctx.main_stream, state.key_cache.get(), keys, position,
                               n, ctx.context_tokens, width, kernels::kKvCacheF32),
                           "batched key-cache write") &&
         q35_check_catalog(ctx,
                           kernel_catalog_kv_write_batch(
                               ctx.catalog, ctx.main_stream, state.value_cache.get(), values,
                               position, n, ctx.context_tokens, width, kernels::kKvCacheF32),
                           "batched value-cache write");
}

// Every token attends to the rows up to its own position. At position 0 those are all the
// batch's own, so with F16 caches they are read in f32 from scratch rather than as their
// rounded cache copies; later prefills read the cache, the rows just written included.
bool attend(QwenGpuContext& ctx, LayerState& state, const float* keys, const float* values,
            int32_t position, int32_t n) {
  const QwenShape& s = ctx.shape;
  PrefillBuffers& b = ctx.prefill;
  // One grid column per query head and one row per 8 tokens, rounded up to match the 8 rows of 32
  // threads in each block; for example, n = 20 gives 3 token rows.
  const dim3 grid(s.heads, (static_cast<uint32_t>(n) + 7) / 8);
  hipError_t e;
  // The `true` instantiation reads the F16 caches, whose row count is context_tokens.
  if (ctx.f16_kv && position > 0) {
    e = launch_q35_kernel_gqa_prefill_wave32_d256<true>(
        grid, dim3(32, 8), ctx.main_stream, b.scratch_e.get(), b.scratch_c.get(),
        state.key_cache.get(), state.value_cache.get(), position, n, ctx.context_tokens);
  } else if (ctx.f16_kv) {
    // The source here is the projected scratch rows, which hold only this batch, so n takes the
    // place of context_tokens as their row count.
    e = launch_q35_kernel_gqa_prefill_wave32_d256<false>(grid, dim3(32, 8), ctx.main_stream,
                                                         b.scratch_e.get(), b.scratch_c.get(), keys,
                                                         values, position, n, n);
  } else {
    // With f32 caches the cached rows are exact copies, so every position reads them straight from
    // the caches, which write_caches has already filled for this batch.
    e = launch_q35_kernel_gqa_prefill_wave32_d256<false>(
        grid, dim3(32, 8), ctx.main_stream, b.scratch_e.get(), b.scratch_c.get(),
        state.key_cache.get(), state.value_cache.get(), position, n, ctx.context_tokens);
  }
  // Every branch reads queries from scratch_c and leaves the attention output in scratch_e, which
  // the output gate then reads.
  return q35_hip_ok(ctx, e, "wave-local batched GQA attention");
}

}  // namespace

// Overwrites the buffers that every project call reads, so each mixer quantizes its own inner
// result again before its output projection.
bool q35_prefill_quantize(QwenGpuContext& ctx, const float* from, int32_t width, int32_t n) {
  PrefillBuffers& b = ctx.prefill;
  return q35_check_catalog(
      ctx,
      kernel_catalog_quantize_q8_batch(ctx.catalog, ctx.main_stream, from, b.q8_input.get(),
                                       b.q8_scales.get(), width, n),
      "batched Q8 input quantization");
}

// Adds in place over n rows of embedding width, so `add` must hold n full embedding rows.
bool q35_prefill_add_residual(QwenGpuContext& ctx, const float* add, int32_t n) {
  float* residual = ctx.prefill.residual.get();
  return q35_check_catalog(
      ctx,
      kernel_catalog_vec_add_batch(ctx.catalog, ctx.main_stream, residual, residual, add,
                                   static_cast<int32_t>(ctx.shape.embedding), n),
      "batched vec_add");
}

// Order of steps: four projections from the layer's Q8 input, the causal convolution, the decay
// and strength parameters, L2 norm, scan, norm with gate, then a new quantization, the output
// projection and the residual add.
bool q35_prefill_deltanet_mixer(QwenGpuContext& ctx, uint32_t layer, const std::string& prefix,
                                int32_t n) {
  const QwenShape& s = ctx.shape;
  PrefillBuffers& b = ctx.prefill;
  LayerState& state = ctx.layer_state[layer];
  const auto tokens = static_cast<uint32_t>(n);
  const uint32_t heads = s.ssm_dt_rank;  // value heads
  // scratch_c is cut into four arrays of heads x tokens floats each; with 32 heads and n = 100,
  // each is 3200 floats and `strength` starts 9600 floats in, so scratch_c must hold at least 4 x
  // heads x n floats.
  const uint64_t per_param = uint64_t{heads} * tokens;
  float* alpha = b.scratch_c.get();
  float* beta = alpha + per_param;
  float* decay = beta + per_param;
  float* strength = decay + per_param;
  const uint32_t channels = s.linear_qkv_rows();
  // All four projections read the Q8 input that was current on entry, and || stops at the first
  // one that fails. The QKV rows go to scratch_a and the gate to scratch_b, which stays untouched
  // until the norm-gate step.
  if (!project(ctx, prefix + "attn_qkv.weight", b.scratch_a.get(), channels, s.embedding, n) ||
      !project(ctx, prefix + "attn_gate.weight", b.scratch_b.get(), s.ssm_inner, s.embedding, n) ||
      !project(ctx, prefix + "ssm_alpha.weight", alpha, heads, s.embedding, n) ||
      !project(ctx, prefix + "ssm_beta.weight", beta, heads, s.embedding, n)) {
    return false;
  }
  const float* conv = resident_floats(ctx, prefix + "ssm_conv1d.weight");
  const float* ssm_a = resident_floats(ctx, prefix + "ssm_a");
  const float* dt_bias = resident_floats(ctx, prefix + "ssm_dt.bias");
  const float* norm = resident_floats(ctx, prefix + "ssm_norm.weight");
  // A missing weight ends the mixer before any state-changing kernel is queued, so conv_state and
  // delta_state stay as they were.
  if (conv == nullptr || ssm_a == nullptr || dt_bias == nullptr || norm == nullptr) return false;

  float* packed = b.scratch_d.get();
  // The packed convolution output goes to scratch_d and is also passed the layer's conv_state.
  // With one 256-thread block per 256 channels, channels is taken to be a whole multiple of 256.
  if (!q35_hip_ok(ctx,
                  launch_q35_kernel_causal_conv_prefill(dim3(channels / 256), dim3(256),
                                                        ctx.main_stream, packed, b.scratch_a.get(),
                                                        conv, state.conv_state.get(), n),
                  "register-resident prefill convolution")) {
    return false;
  }
  // One thread per (head, token) parameter, rounded up to whole blocks; 3200 parameters give 13
  // blocks.
  hipError_t e = launch_q35_kernel_deltanet_params_prefill(
      dim3(static_cast<uint32_t>((per_param + 255) / 256)), dim3(256), ctx.main_stream, decay,
      strength, alpha, beta, ssm_a, dt_bias, n);
  // One block per group and token, with ssm_state threads, normalising in place inside `packed`.
  const hipError_t normed = launch_q35_kernel_deltanet_l2_norm_packed(
      dim3(s.ssm_groups * tokens), dim3(s.ssm_state), ctx.main_stream, packed, n);
  // The grid spans ssm_state / 4 column groups by value heads. The scan reads the packed rows with
  // `decay` and `strength`, is given delta_state and writes its output to scratch_e.
  const hipError_t scanned = launch_q35_kernel_deltanet_scan_packed(
      dim3(s.ssm_state / 4, heads), dim3(32, 4), ctx.main_stream, state.delta_state.get(), packed,
      decay, strength, b.scratch_e.get(), n);
  // One block per head and token, applying `norm` and the gate from scratch_b in place on
  // scratch_e.
  const hipError_t gated = launch_q35_kernel_deltanet_norm_gate_packed(
      dim3(heads * tokens), dim3(s.ssm_state), ctx.main_stream, b.scratch_e.get(), norm,
      b.scratch_b.get(), n);
  // The four launches are queued without checks between them; this loop keeps the first error in
  // launch order, so a single report covers them all.
  for (hipError_t later : {normed, scanned, gated}) {
    if (e == hipSuccess) e = later;
  }
  if (!q35_hip_ok(ctx, e, "packed Qwen prefill gated-delta scan")) return false;
  // scratch_b is reused for the output projection because the gate has already been consumed.
  return q35_prefill_quantize(ctx, b.scratch_e.get(), static_cast<int32_t>(s.ssm_inner), n) &&
         project(ctx, prefix + "ssm_out.weight", b.scratch_b.get(), s.embedding, s.ssm_inner, n) &&
         q35_prefill_add_residual(ctx, b.scratch_b.get(), n);
}

bool q35_prefill_attention_mixer(QwenGpuContext& ctx, uint32_t layer, const std::string& prefix,
                                 int32_t position, int32_t n) {
  const QwenShape& s = ctx.shape;
  PrefillBuffers& b = ctx.prefill;
  const auto tokens = static_cast<uint32_t>(n);
  const uint32_t kv_rows = s.kv_rows();
  // Keys and values share scratch_b, with values placed after kv_rows x n key floats; for example,
  // kv_rows = 512 and n = 10 puts them 5120 floats in.
  float* keys = b.scratch_b.get();
  float* values = keys + uint64_t{kv_rows} * tokens;
  // The query projection holds query and gate interleaved in scratch_a; deinterleaving splits them
  // per head and token into queries (scratch_c) and gate (scratch_d), which later steps read.
  if (!project(ctx, prefix + "attn_q.weight", b.scratch_a.get(), s.query_rows(), s.embedding, n) ||
      !project(ctx, prefix + "attn_k.weight", keys, kv_rows, s.embedding, n) ||
      !project(ctx, prefix + "attn_v.weight", values, kv_rows, s.embedding, n) ||
      !q35_hip_ok(ctx,
                  launch_q35_kernel_deinterleave_q_gate(dim3(s.heads, tokens), dim3(256),
                                                        ctx.main_stream, b.scratch_a.get(),
                                                        b.scratch_c.get(), b.scratch_d.get(), n),
                  "deinterleaving batched query and gate")) {
    return false;
  }
  const float* q_norm = resident_floats(ctx, prefix + "attn_q_norm.weight");
  const float* k_norm = resident_floats(ctx, prefix + "attn_k_norm.weight");
  if (q_norm == nullptr || k_norm == nullptr) return false;
  // Both the RMSNorm row width and the RoPE head size are key_length.
  const auto head = static_cast<int32_t>(s.key_length);
  const auto query_width = static_cast<int32_t>(s.heads * s.key_length);
  const auto rope = static_cast<int32_t>(s.rope_dims);
  float* queries = b.scratch_c.get();
  // RMSNorm runs in place over heads x n query rows and kv_heads x n key rows. NeoX RoPE then
  // rotates the first rope_dims of each head at positions starting from `position`, stepping
  // query_width between query rows and kv_rows between key rows.
  if (!q35_check_catalog(
          ctx,
          kernel_catalog_rms_norm_batch(ctx.catalog, ctx.main_stream, queries, q_norm, queries,
                                        head, static_cast<int32_t>(s.heads) * n, kDecodeNormEps),
          "batched query RMSNorm") ||
      !q35_check_catalog(
          ctx,
          kernel_catalog_rms_norm_batch(ctx.catalog, ctx.main_stream, keys, k_norm, keys, head,
                                        static_cast<int32_t>(s.kv_heads) * n, kDecodeNormEps),
          "batched key RMSNorm") ||
      !q35_check_catalog(ctx,
                         kernel_catalog_rope_neox_batch(ctx.catalog, ctx.main_stream, queries,
                                                        query_width, static_cast<int32_t>(s.heads),
                                                        head, 0, rope, position, n, kRotaryBase, 0),
                         "batched query RoPE") ||
      !q35_check_catalog(ctx,
                         kernel_catalog_rope_neox_batch(ctx.catalog, ctx.main_stream, keys,
                                                        static_cast<int32_t>(kv_rows),
                                                        static_cast<int32_t>(s.kv_heads), head, 0,
                                                        rope, position, n, kRotaryBase, 0),
                         "batched key RoPE")) {
    return false;
  }
  LayerState& state = ctx.layer_state[layer];
  const uint64_t gated = uint64_t{s.attention_output_width()} * tokens;
  // The caches are written before attention because the paths with position > 0 read the batch's
  // rows back from them. The gate is applied in place to scratch_e, and then scratch_b, no longer
  // needed for keys and values, takes the output projection.
  return write_caches(ctx, state, keys, values, position, n) &&
         attend(ctx, state, keys, values, position, n) &&
         q35_check_catalog(
             ctx,
             kernel_catalog_sigmoid_mul(ctx.catalog, ctx.main_stream, b.scratch_e.get(),
                                        b.scratch_d.get(), static_cast<int32_t>(gated)),
             "batched attention output gate") &&
         q35_prefill_quantize(ctx, b.scratch_e.get(),
                              static_cast<int32_t>(s.attention_output_width()), n) &&
         project(ctx, prefix + "attn_output.weight", b.scratch_b.get(), s.embedding,
                 s.attention_output_width(), n) &&
         q35_prefill_add_residual(ctx, b.scratch_b.get(), n);
}

}  // namespace parvelin::qwen35moe
