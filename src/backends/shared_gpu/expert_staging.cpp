// Registration of the expert runtime's staging buffers and the routed experts of one decode
// step on located weights (cache slots, registered staging buffers or host memory).
#include <cstdio>
#include <new>

#include "backends/shared_gpu/expert_bridge.h"
#include "backends/shared_gpu/launch.h"
#include "settings/setting_keys.h"

namespace parvelin::shared_gpu {
namespace {

// These are the only weight type codes the staging path tells apart. accepted_types decides which
// combinations of them may run.
enum GgmlType : int32_t { kQ2_K = 10, kQ4_K = 12, kQ5_K = 13, kQ6_K = 14, kMXFP4 = 39 };

// Caps one expert's weight bytes at 32 << 20 = 33554432.
constexpr uint64_t kMaxExpertBytes = 32ull << 20;
// A Q8_K block holds 256 values in 292 bytes. compute_experts uses both numbers to find each
// expert's slice of d_glm_gate_q8.
constexpr int32_t kQ8KBlockValues = 256;
constexpr int32_t kQ8KBlockBytes = 292;

// expert_matvec kinds: Q4_K/Q6_K with one shared input, or per-expert inputs by type.
constexpr int32_t kKindQ4KShared = 0;
// The kind codes select the kernel variant in launch_expert_matvec. The down product always uses a
// per-expert kind, because each expert multiplies its own activated gate row.
constexpr int32_t kKindQ4KPerExpert = 1;
constexpr int32_t kKindQ5KPerExpert = 2;
constexpr int32_t kKindQ6KShared = 3;
constexpr int32_t kKindQ6KPerExpert = 4;
// These codes are for launch_expert_gate_up_silu only. They are a separate code space from the
// kinds above, so kFusedQ4K equal to kKindQ6KPerExpert means nothing.
constexpr int32_t kFusedQ4K = 4;
constexpr int32_t kFusedQ6K = 6;

bool k_quant(int32_t type) { return type == kQ4_K || type == kQ5_K || type == kQ6_K; }

// Unregisters indices count-1 down to 0, in reverse of registration. register_expert_buffers
// passes the failing index, so only the buffers that registered before the failure are undone
// here.
void unregister_first(void* const* host_buffers, int32_t count) {
  for (int32_t i = count - 1; i >= 0; --i) hipHostUnregister(host_buffers[i]);
}

// Only the powers of two 1 to 16 are accepted. Any other setting value, such as 3 or 32, falls
// back to 8.
int32_t rows_per_block(Family family) {
  const int32_t r = setting_int(family, settings::kExpertRpbKey, 8);
  return r == 1 || r == 2 || r == 4 || r == 8 || r == 16 ? r : 8;
}

// Any type other than Q4_K or Q5_K maps to the Q6_K kind. This is only reached with K-quant types,
// because Q2_K and MXFP4 branch off earlier in run_staged_experts.
int32_t down_kind(int32_t type) {
  if (type == kQ4_K) return kKindQ4KPerExpert;
  if (type == kQ5_K) return kKindQ5KPerExpert;
  return kKindQ6KPerExpert;
}

// Queues count routing weights on ctx.stream into d_expert_weights, starting at slot first. Stream
// order makes them available to any later weighted-sum kernel.
void copy_weights(GpuContext& ctx, const float* weights, int32_t first, int32_t count) {
  hipMemcpyAsync(ctx.d_expert_weights + first, weights, static_cast<size_t>(count) * sizeof(float),
                 hipMemcpyHostToDevice, ctx.stream);
}

// The clamp is on only for a positive value; 0 or a negative value disables it.
bool clamped(const GpuContext& ctx) { return ctx.swiglu_clamp > 0.0f; }

// gate = SiLU(gate) x up over n values, with the image's SwiGLU input clamp when it has one.
void swiglu(GpuContext& ctx, float* gate, const float* up, int32_t n) {
  // Uses the context's swiglu_clamped hook. run_staged_experts refuses a clamped context whose
  // hook is null, so this call is never made through a null pointer from there.
  if (clamped(ctx)) {
    ctx.swiglu_clamped(ctx.stream, gate, up, n, ctx.swiglu_clamp);
  } else {
    launch_silu_mul(&ctx, ctx.stream, gate, up, n);
  }
}

// Runs Q2_K experts in batched form. The input is quantized once to Q8_K and shared (last argument
// 0) by the gate and up products. Their matrices sit at offsets 0 and gate_bytes inside each
// expert's block. The activated gate rows are then requantized per expert, count rows of n_ff
// each, and fed to down as per-expert inputs (flag 1) at offset gate_bytes + up_bytes.
void run_q2k(GpuContext& ctx, const StagedExperts& s, const float* x) {
  launch_q8k_quantize_rows(&ctx, ctx.stream, ctx.d_glm_norm_q8, x, s.n_embd, int32_t{1});
  launch_q2k_matvec_dp4a_experts(&ctx, ctx.stream, ctx.d_expert_ptrs, ctx.d_glm_norm_q8, ctx.d_gate,
                                 s.count, s.n_ff, s.n_embd, uint64_t{0}, 0);
  launch_q2k_matvec_dp4a_experts(&ctx, ctx.stream, ctx.d_expert_ptrs, ctx.d_glm_norm_q8, ctx.d_up,
                                 s.count, s.n_ff, s.n_embd, s.gate_bytes, 0);
  swiglu(ctx, ctx.d_gate, ctx.d_up, s.count * s.n_ff);
  launch_q8k_quantize_rows(&ctx, ctx.stream, ctx.d_glm_gate_q8,
                           static_cast<const float*>(ctx.d_gate), s.n_ff, s.count);
  launch_q2k_matvec_dp4a_experts(&ctx, ctx.stream, ctx.d_expert_ptrs, ctx.d_glm_gate_q8, ctx.d_down,
                                 s.count, s.n_embd, s.n_ff, s.gate_bytes + s.up_bytes, 1);
  // The weights are copied after the kernels are queued but before the sum that reads them. The
  // single stream orders the copy ahead of launch_weighted_sum.
  copy_weights(ctx, s.weights, 0, s.count);
  launch_weighted_sum(&ctx, ctx.stream, static_cast<const float*>(ctx.d_down),
                      static_cast<const float*>(ctx.d_expert_weights), ctx.d_ffn_out, s.n_embd,
                      s.count);
}

// Handles one expert at a time, reusing single-expert-sized d_gate, d_up and d_down. Expert base
// addresses are read from the host table h_expert_ptrs, so this path does not depend on the device
// pointer table being uploaded.
void run_sequential(GpuContext& ctx, const StagedExperts& s, const float* x, bool staged) {
  if (ctx.debug_level > 0) {
    const bool q4_k_m = s.gate_type == kQ4_K && s.up_type == kQ4_K && s.down_type == kQ6_K;
    std::fprintf(stderr, "GPU: sequential expert path active (stage=%d qk_single=%d q4_k_m=%d)\n",
                 staged ? 1 : 0, setting_on(ctx.family, settings::kQkMatvecSingleKey) ? 1 : 0,
                 q4_k_m ? 1 : 0);
  }
  // The output must start at zero, because each expert's result is added into it.
  hipMemsetAsync(ctx.d_ffn_out, 0, static_cast<size_t>(s.n_embd) * sizeof(float), ctx.stream);
  for (int32_t i = 0; i < s.count; ++i) {
    // Each expert block is laid out as gate, then up, then down. The offsets below are gate_bytes
    // and gate_bytes + up_bytes.
    const auto* base = reinterpret_cast<const char*>(ctx.h_expert_ptrs[i]);
    matvec_dispatch(&ctx, ctx.stream, base, s.gate_type, x, ctx.d_gate, s.n_ff, s.n_embd);
    matvec_dispatch(&ctx, ctx.stream, base + s.gate_bytes, s.up_type, x, ctx.d_up, s.n_ff,
                    s.n_embd);
    swiglu(ctx, ctx.d_gate, ctx.d_up, s.n_ff);
    matvec_dispatch(&ctx, ctx.stream, base + s.gate_bytes + s.up_bytes, s.down_type, ctx.d_gate,
                    ctx.d_down, s.n_embd, s.n_ff);
    // s.weights[i] is read on the host when the launch is queued. This is why this path needs no
    // copy into d_expert_weights.
    launch_vec_scaled_add_inplace(&ctx, ctx.stream, ctx.d_ffn_out,
                                  static_cast<const float*>(ctx.d_down), s.weights[i], s.n_embd);
  }
}

// Runs every expert in each kernel through the device table d_expert_ptrs. All experts' rows are
// packed back to back in d_gate, d_up and d_down: count × n_ff rows, then count × n_embd.
void run_batched(GpuContext& ctx, const StagedExperts& s, const float* x) {
  const int32_t rpb = rows_per_block(ctx.family);
  const bool q4 = s.gate_type == kQ4_K && s.up_type == kQ4_K;
  const bool q6 = s.gate_type == kQ6_K && s.up_type == kQ6_K;
  // The fused gate/up kernels know no clamp: a clamped image takes the separate products.
  if (!clamped(ctx) && ((q4 && !setting_on(ctx.family, settings::kExpertNoFusedGateUpKey)) || q6)) {
    launch_expert_gate_up_silu(&ctx, ctx.stream, q4 ? kFusedQ4K : kFusedQ6K, ctx.d_expert_ptrs, x,
                               ctx.d_gate, s.count, s.n_ff, s.n_embd, s.gate_bytes, rpb);
  } else {
    // Gate and up are Q4_K or Q6_K here: Q5_K ones take the sequential path.
    launch_expert_matvec(&ctx, ctx.stream, s.gate_type == kQ4_K ? kKindQ4KShared : kKindQ6KShared,
                         static_cast<const uint64_t*>(ctx.d_expert_ptrs), x, ctx.d_gate, s.count,
                         s.n_ff, s.n_embd, uint64_t{0}, rpb);
    launch_expert_matvec(&ctx, ctx.stream, s.up_type == kQ4_K ? kKindQ4KShared : kKindQ6KShared,
                         static_cast<const uint64_t*>(ctx.d_expert_ptrs), x, ctx.d_up, s.count,
                         s.n_ff, s.n_embd, s.gate_bytes, rpb);
    swiglu(ctx, ctx.d_gate, ctx.d_up, s.count * s.n_ff);
  }
  // Either branch leaves the activated values in d_gate, which the down product reads as one input
  // per expert.
  launch_expert_matvec(&ctx, ctx.stream, down_kind(s.down_type),
                       static_cast<const uint64_t*>(ctx.d_expert_ptrs),
                       static_cast<const float*>(ctx.d_gate), ctx.d_down, s.count, s.n_embd, s.n_ff,
                       s.gate_bytes + s.up_bytes, rpb);
  copy_weights(ctx, s.weights, 0, s.count);
  launch_weighted_sum(&ctx, ctx.stream, static_cast<const float*>(ctx.d_down),
                      static_cast<const float*>(ctx.d_expert_weights), ctx.d_ffn_out, s.n_embd,
                      s.count);
}

// Accepted combinations are all three Q2_K, all three MXFP4 (only for the Ds4 family), or any mix
// of Q4_K, Q5_K and Q6_K. Every other mix, including Q2_K with a K-quant, is refused.
bool accepted_types(const GpuContext& ctx, const StagedExperts& s) {
  if (s.gate_type == kQ2_K && s.up_type == kQ2_K && s.down_type == kQ2_K) return true;
  if (s.gate_type == kMXFP4 && s.up_type == kMXFP4 && s.down_type == kMXFP4) {
    return ctx.family == Family::Ds4;
  }
  return k_quant(s.gate_type) && k_quant(s.up_type) && k_quant(s.down_type);
}

}  // namespace

// Searches the registered buffers one by one and matches only a buffer's exact start address,
// returning that buffer's device alias. Any other address comes back unchanged.
uint64_t translate_expert_address(const GpuContext& ctx, uint64_t address) {
  for (int32_t i = 0; i < ctx.registered_count; ++i) {
    if (reinterpret_cast<uint64_t>(ctx.registered_host[i]) == address) {
      return reinterpret_cast<uint64_t>(ctx.registered_device[i]);
    }
  }
  return address;
}

// Pins each of count host buffers of the given size and records its device alias. It is
// all-or-nothing: on any failure, earlier registrations are undone, the metadata arrays are freed
// and -1 is returned. A context that already holds registrations is refused.
int register_expert_buffers(GpuContext* ctx, void* const* host_buffers, int32_t count,
                            uint64_t bytes) {
  if (ctx == nullptr || host_buffers == nullptr || count <= 0 || bytes == 0 ||
      ctx->registered_host != nullptr) {
    return -1;
  }
  auto* host = new (std::nothrow) void*[static_cast<size_t>(count)]();
  auto* device = new (std::nothrow) void*[static_cast<size_t>(count)]();
  if (host == nullptr || device == nullptr) {
    std::fprintf(stderr, "GPU: failed to allocate registered-buffer metadata\n");
    delete[] host;
    delete[] device;
    return -1;
  }
  for (int32_t i = 0; i < count; ++i) {
    void* buffer = host_buffers[i];
    bool failed = false;
    if (buffer == nullptr) {
      std::fprintf(stderr, "GPU: expert-runtime buffer %d is null\n", i);
      failed = true;
    } else if (const hipError_t status = hipHostRegister(buffer, bytes, hipHostRegisterDefault);
               status != hipSuccess) {
      std::fprintf(stderr, "GPU: failed to register buffer %d: %s\n", i, hipGetErrorString(status));
      failed = true;
    } else {
      void* alias = nullptr;
      const hipError_t resolved = hipHostGetDevicePointer(&alias, buffer, 0);
      if (resolved != hipSuccess || alias == nullptr) {
        std::fprintf(
            stderr, "GPU: failed to resolve device alias for buffer %d: %s\n", i,
            resolved != hipSuccess ? hipGetErrorString(resolved) : "HIP returned a null pointer");
        // The buffer that just registered is undone here, because unregister_first below covers
        // only indices under i.
        hipHostUnregister(buffer);
        failed = true;
      }
      device[i] = alias;
    }
    if (failed) {
      unregister_first(host_buffers, i);
      delete[] host;
      delete[] device;
      return -1;
    }
    host[i] = buffer;
  }
  // The arrays are published only after every buffer succeeded, so a failed call leaves the
  // context with no registrations.
  ctx->registered_host = host;
  ctx->registered_device = device;
  ctx->registered_count = count;
  return 0;
}

// The steps are: check the request, place each expert's weights, upload the pointer table, run the
// path chosen by gate type, and queue the output copy. It returns 0 or -1, and everything before
// the optional sync is only queued on ctx->stream.
int run_staged_experts(GpuContext* ctx, const StagedExperts& s) {
  // These bounds keep the step within the buffers sized from the context: the pointer tables,
  // n_embd-sized outputs, n_ff-sized rows, and the 32 MiB per-expert cap.
  if (ctx == nullptr || s.count > kMaxStepExperts || s.count > ctx->n_experts_used ||
      s.n_embd > ctx->n_embd || s.expert_bytes > kMaxExpertBytes || s.n_ff > ctx->n_ff_expert) {
    return -1;
  }
  if (!accepted_types(*ctx, s) || ctx->d_ds4_h == nullptr) return -1;
  if (clamped(*ctx) && ctx->swiglu_clamped == nullptr) return -1;
  if (s.count < 1 || s.expert_addresses == nullptr || s.weights == nullptr) return -1;
  const float* x = ctx->d_ds4_h;
  const Family family = ctx->family;

  // Locate the weights.
  const bool staged = setting_on(family, settings::kExpertStageKey);
  // When staged, expert i occupies bytes [i × expert_bytes, (i+1) × expert_bytes) of
  // d_expert_staging; for example 3 MiB experts put i = 2 at 6 MiB. With the memset settings, the
  // slot holds zeroes (only its first 4 bytes with the tiny setting), not the weights.
  for (int32_t i = 0; i < s.count; ++i) {
    if (staged && ctx->d_expert_staging != nullptr) {
      char* destination = static_cast<char*>(ctx->d_expert_staging) + i * s.expert_bytes;
      if (setting_on(family, settings::kExpertStageMemsetKey)) {
        const bool tiny = setting_on(family, settings::kExpertStageMemsetTinyKey);
        hipMemsetAsync(destination, 0, tiny ? 4 : s.expert_bytes, ctx->stream);
      } else {
        hipMemcpyAsync(destination, reinterpret_cast<const void*>(s.expert_addresses[i]),
                       s.expert_bytes, hipMemcpyHostToDevice, ctx->stream);
      }
      ctx->h_expert_ptrs[i] = reinterpret_cast<uint64_t>(destination);
    } else {
      // Addresses are passed through translation, so a registered host buffer is replaced by its
      // device alias.
      ctx->h_expert_ptrs[i] = translate_expert_address(*ctx, s.expert_addresses[i]);
    }
  }
  // The batched and Q2_K kernels read d_expert_ptrs. With this setting on, they see whatever table
  // was uploaded before.
  if (!setting_on(family, settings::kExpertNoPtrUploadKey)) {
    hipMemcpyAsync(ctx->d_expert_ptrs, ctx->h_expert_ptrs,
                   static_cast<size_t>(s.count) * sizeof(uint64_t), hipMemcpyHostToDevice,
                   ctx->stream);
  }

  // Determined only to decide whether a sync failure is reported on standard error.
  const bool k_path = k_quant(s.gate_type);
  if (s.gate_type == kQ2_K) {
    if (ctx->d_glm_norm_q8 == nullptr || ctx->d_glm_gate_q8 == nullptr) return -1;
    run_q2k(*ctx, s, x);
  } else if (s.gate_type == kMXFP4) {
    if (ctx->d_mxfp4_input_q8 == nullptr || ctx->d_mxfp4_input_scales == nullptr ||
        ctx->d_mxfp4_mid_q8 == nullptr || ctx->d_mxfp4_mid_scales == nullptr ||
        ctx->mxfp4_experts == nullptr) {
      return -1;
    }
    // The routing weights are queued on the stream before the MXFP4 hook is called. A nonzero
    // result from the hook becomes -1.
    copy_weights(*ctx, s.weights, 0, s.count);
    if (ctx->mxfp4_experts(*ctx, s) != 0) return -1;
  } else if (setting_on(family, settings::kExpertStageOnlyKey)) {
    if (!setting_on(family, settings::kExpertStageOnlyNoZeroKey)) {
      hipMemsetAsync(ctx->d_ffn_out, 0, static_cast<size_t>(s.n_embd) * sizeof(float), ctx->stream);
    }
  } else {
    const bool q4_k_m = s.gate_type == kQ4_K && s.up_type == kQ4_K && s.down_type == kQ6_K;
    // The batched gate and up products have no Q5_K kernel for an input every expert shares.
    const bool q5_k_in = s.gate_type == kQ5_K || s.up_type == kQ5_K;
    // The sequential path is taken when forced by a setting, when gate or up is Q5_K, or for Q4_K
    // gate, Q4_K up and Q6_K down unless the fast setting is on. For example, Q4_K/Q4_K/Q6_K goes
    // sequential by default.
    if (setting_on(family, settings::kExpertSeqKey) || q5_k_in ||
        (q4_k_m && !setting_on(family, settings::kExpertFastQ4mKey))) {
      run_sequential(*ctx, s, x, staged);
    } else {
      run_batched(*ctx, s, x);
    }
  }

  // The copy is only queued. The host output holds the result only after a sync, either the one
  // below or one made by the caller.
  if (s.output != nullptr) {
    hipMemcpyAsync(s.output, ctx->d_ffn_out, static_cast<size_t>(s.n_embd) * sizeof(float),
                   hipMemcpyDeviceToHost, ctx->stream);
  }
  if (s.synchronize != 0) {
    const hipError_t status = hipStreamSynchronize(ctx->stream);
    if (status != hipSuccess) {
      if (k_path) std::fprintf(stderr, "GPU: stream sync failed: %s\n", hipGetErrorString(status));
      return -1;
    }
  }
  return 0;
}

// Runs Q2_K experts into slots [first, first + count) without combining them, so a routed set can
// be split into chunks before one combine_experts call. Weight types are not checked. The SiLU
// step here never applies the clamp.
int compute_experts(GpuContext* ctx, const uint64_t* expert_addresses, const float* weights,
                    int32_t first, int32_t count, int32_t n_embd, int32_t n_ff, uint64_t gate_bytes,
                    uint64_t up_bytes, int32_t quantize_input) {
  if (ctx == nullptr || expert_addresses == nullptr || weights == nullptr || first < 0 ||
      count < 1 || first + count > ctx->n_experts_used || first + count > kMaxStepExperts ||
      n_embd > ctx->n_embd || n_ff > ctx->n_ff_expert) {
    return -1;
  }
  for (int32_t i = 0; i < count; ++i) {
    // expert_addresses is indexed from 0 for this chunk, while the slots start at first.
    ctx->h_expert_ptrs[first + i] = translate_expert_address(*ctx, expert_addresses[i]);
  }
  hipMemcpyAsync(ctx->d_expert_ptrs + first, ctx->h_expert_ptrs + first,
                 static_cast<size_t>(count) * sizeof(uint64_t), hipMemcpyHostToDevice, ctx->stream);
  copy_weights(*ctx, weights, first, count);
  // The shared Q8_K input is rebuilt only on request, so later chunks can reuse the copy made by
  // the first one.
  if (quantize_input != 0) {
    launch_q8k_quantize_rows(ctx, ctx->stream, ctx->d_glm_norm_q8,
                             static_cast<const float*>(ctx->d_ds4_h), n_embd, int32_t{1});
  }
  const uint64_t* table = ctx->d_expert_ptrs + first;
  // A slot's rows start at first × n_ff floats in d_gate and d_up, and at first × n_embd in
  // d_down.
  float* gate = ctx->d_gate + static_cast<int64_t>(first) * n_ff;
  float* up = ctx->d_up + static_cast<int64_t>(first) * n_ff;
  // Each expert's quantized gate takes n_ff / 256 blocks of 292 bytes. For example, first = 2 and
  // n_ff = 1536 give 2 × 6 × 292 = 3504 bytes.
  void* gate_q8 = static_cast<char*>(ctx->d_glm_gate_q8) +
                  static_cast<int64_t>(first) * (n_ff / kQ8KBlockValues) * kQ8KBlockBytes;
  launch_q2k_matvec_dp4a_experts(ctx, ctx->stream, table, ctx->d_glm_norm_q8, gate, count, n_ff,
                                 n_embd, uint64_t{0}, 0);
  launch_q2k_matvec_dp4a_experts(ctx, ctx->stream, table, ctx->d_glm_norm_q8, up, count, n_ff,
                                 n_embd, gate_bytes, 0);
  launch_silu_mul(ctx, ctx->stream, gate, static_cast<const float*>(up), count * n_ff);
  launch_q8k_quantize_rows(ctx, ctx->stream, gate_q8, static_cast<const float*>(gate), n_ff, count);
  launch_q2k_matvec_dp4a_experts(ctx, ctx->stream, table, gate_q8,
                                 ctx->d_down + static_cast<int64_t>(first) * n_embd, count, n_embd,
                                 n_ff, gate_bytes + up_bytes, 1);
  return 0;
}

// Sums slots 0 to count-1 with the weights copied by compute_experts, using the context's n_embd.
// The chunks must therefore fill slots upward from 0.
void combine_experts(GpuContext* ctx, int32_t count) {
  if (ctx == nullptr || count < 1 || count > ctx->n_experts_used) return;
  launch_weighted_sum(ctx, ctx->stream, static_cast<const float*>(ctx->d_down),
                      static_cast<const float*>(ctx->d_expert_weights), ctx->d_ffn_out, ctx->n_embd,
                      count);
}

}  // namespace parvelin::shared_gpu
