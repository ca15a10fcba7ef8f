// The gated DeltaNet token mixer of one decode token. The gate, decay and write-strength
// projections run on the shared stream while the main stream projects and convolves q/k/v; the
// delta rule waits for both.
#include "backends/qwen35moe/gpu/q35_decode.h"

namespace parvelin::qwen35moe {

// `scratch_c` is carved into four arrays of `heads` floats: decay, strength, alpha and beta. With
// heads 32, they start at offsets 0, 32, 64 and 96.
bool q35_deltanet_mixer(QwenGpuContext& ctx, uint32_t layer, const LayerWeights& w) {
  const QwenShape& s = ctx.shape;
  const std::string& prefix = w.prefix;
  LayerState& state = ctx.layer_state[layer];
  const int hidden = static_cast<int>(s.embedding);
  const int heads = static_cast<int>(s.ssm_dt_rank);  // value heads
  const int key_width = static_cast<int>(s.ssm_groups * s.ssm_state);
  float* c = ctx.scratch_c.get();
  float* decay = c;
  float* strength = c + heads;
  float* alpha = c + 2 * heads;
  float* beta = c + 3 * heads;
  float* d = ctx.scratch_d.get();
  const int8_t* x = ctx.q8_input.get();
  const float* x_scales = ctx.q8_input_scales.get();

  // Recording on the main stream makes the side stream read `q8_input` only after the quantization
  // that produced it.
  if (!q35_hip_ok(ctx, hipEventRecord(ctx.linear_input_ready, ctx.main_stream),
                  "recording linear-attention projection input") ||
      !q35_hip_ok(ctx, hipStreamWaitEvent(ctx.shared_stream, ctx.linear_input_ready, 0),
                  "waiting for linear-attention projection input")) {
    return false;
  }
  hipStream_t side = ctx.shared_stream;
  // The side stream writes the gate into `scratch_b` (`ssm_inner` rows) and alpha and beta
  // (`heads` rows each). The fused kernel then turns alpha, beta, `ssm_a` and the dt bias into
  // decay and strength.
  if (!q35_rocmfp4_matvec(ctx, side, prefix + "attn_gate.weight", w.gate, x, x_scales,
                          ctx.scratch_b.get(), static_cast<int>(s.ssm_inner), hidden) ||
      !q35_rocmfp4_matvec(ctx, side, prefix + "ssm_alpha.weight", w.alpha, x, x_scales, alpha,
                          heads, hidden) ||
      !q35_rocmfp4_matvec(ctx, side, prefix + "ssm_beta.weight", w.beta, x, x_scales, beta, heads,
                          hidden) ||
      !q35_hip_ok(ctx,
                  launch_q35_kernel_deltanet_params_decode(dim3(1), dim3(32), side, decay, strength,
                                                           alpha, beta, w.ssm_a, w.dt_bias),
                  "fused gated-delta parameters") ||
      !q35_hip_ok(ctx, hipEventRecord(ctx.linear_side_done, side),
                  "recording linear-attention projections")) {
    return false;
  }

  // The convolution writes into `d` and advances `conv_state`. The main stream then waits for the
  // side stream, because the delta rule needs decay and strength and the gated norm needs the
  // gate.
  const int channels = static_cast<int>(s.linear_qkv_rows());
  if (!q35_rocmfp4_matvec(ctx, ctx.main_stream, prefix + "attn_qkv.weight", w.qkv, x, x_scales,
                          ctx.scratch_a.get(), channels, hidden) ||
      !q35_check_catalog(
          ctx,
          kernel_catalog_causal_depthwise_conv1d_silu(
              ctx.catalog, ctx.main_stream, d, ctx.scratch_a.get(), w.conv, state.conv_state.get(),
              channels, static_cast<int32_t>(s.conv_kernel), 1),
          "linear QKV convolution") ||
      !q35_hip_ok(ctx, hipStreamWaitEvent(ctx.main_stream, ctx.linear_side_done, 0),
                  "waiting for linear-attention projections")) {
    return false;
  }

  // `d` holds q, k and v back to back; for example, key_width 2048 places v at offset 4096.
  float* q = d;
  float* k = d + key_width;
  float* v = d + 2 * key_width;
  const auto key_heads = s.ssm_groups;
  const auto dim = s.ssm_state;
  hipError_t e =
      launch_q35_kernel_deltanet_l2_norm(dim3(key_heads), dim3(dim), ctx.main_stream, q, k);
  // The delta-rule kernel is queued even if the L2-norm launch failed. The next line keeps the
  // first error, so a failure in either launch is reported.
  const hipError_t step = launch_q35_kernel_deltanet_wave8(
      dim3(dim / 4, 1, s.ssm_dt_rank), dim3(32), ctx.main_stream, state.delta_state.get(), q, k, v,
      decay, strength, ctx.scratch_e.get());
  if (e == hipSuccess) e = step;
  // Overwriting `q8_input` here does not disturb the projections that read it: they were queued
  // earlier on the main stream, and the main stream has already waited for the side stream.
  if (!q35_hip_ok(ctx, e, "wave-resident gated-delta rule") ||
      !q35_hip_ok(ctx,
                  launch_q35_kernel_rms_silu_quantize_q8(
                      dim3(s.ssm_dt_rank), dim3(256), ctx.main_stream, ctx.scratch_e.get(),
                      w.ssm_norm, ctx.scratch_b.get(), ctx.q8_input.get(),
                      ctx.q8_input_scales.get(), heads, static_cast<int>(dim), kDecodeNormEps),
                  "fused gated RMSNorm Q8 quantization")) {
    return false;
  }
  // Writes the mixer output into `scratch_b` over the gate, which has already been consumed. The
  // post-attention residual step then reads `scratch_b`.
  return q35_rocmfp4_matvec(ctx, ctx.main_stream, prefix + "ssm_out.weight", w.out,
                            ctx.q8_input.get(), ctx.q8_input_scales.get(), ctx.scratch_b.get(),
                            hidden, static_cast<int>(s.ssm_inner));
}

}  // namespace parvelin::qwen35moe
