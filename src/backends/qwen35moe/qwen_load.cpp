// Load: settings, device probe, image contract, expert source, GPU context, resident uploads,
// then the expert placement. Every failure returns at once; once the GPU context exists it is
// destroyed before the error is returned.
#include <algorithm>
#include <memory>
#include <string>

#include "backends/qwen35moe/qwen_backend.h"
#include "backends/qwen35moe/qwen_gpu_error.h"
#include "backends/qwen35moe/qwen_placement.h"
#include "backends/qwen35moe/qwen_settings.h"
#include "backends/qwen35moe/runtime_probe.h"
#include "settings/current_settings.h"

namespace parvelin::qwen35moe {
namespace {

// Used when settings give no context size; the result is still capped at shape.context.
constexpr uint32_t kDefaultContextTokens = 8192;
// Largest int32_t, the bound for tensor dimensions passed to the GPU table as int32_t.
constexpr uint64_t kI32Max = 2147483647;

// Binds the table to the deleter, so the context is destroyed through the same table that created
// it on every early return.
struct ContextDestroyer {
  const QwenGpuTable* table;
  void operator()(QwenGpuContext* ctx) const { table->destroy(ctx); }
};
using OwnedContext = std::unique_ptr<QwenGpuContext, ContextDestroyer>;

// Uploads one tensor under upload_name. With with_shape and exactly two dims, dims[1] becomes rows
// and dims[0] the row length, and each must fit int32_t; in every other case both are sent as 0. A
// missing tensor or unreadable bytes give InvalidInput, and a failed upload carries the GPU's
// pending text.
EngineResult<void> upload_resident_tensor(const QwenGpuTable& gpu, QwenGpuContext* ctx,
                                          const QwenImage& image, const std::string& name,
                                          const std::string& upload_name, bool f16,
                                          bool with_shape) {
  const TensorInfo* info = image.gguf.file.tensor_info(name);
  if (info == nullptr) {
    return engine_fail(NativeErrorKind::InvalidInput, "missing tensor '" + name + "'");
  }
  auto bytes = image.gguf.tensor_bytes(name);
  if (!bytes) return engine_fail(NativeErrorKind::InvalidInput, bytes.error().message());
  int32_t rows = 0;
  int32_t row_length = 0;
  if (with_shape && info->dims.size() == 2) {
    if (info->dims[1] > kI32Max) {
      return engine_fail(NativeErrorKind::ResourceExhausted, "tensor rows exceed i32");
    }
    if (info->dims[0] > kI32Max) {
      return engine_fail(NativeErrorKind::ResourceExhausted, "tensor columns exceed i32");
    }
    rows = static_cast<int32_t>(info->dims[1]);
    row_length = static_cast<int32_t>(info->dims[0]);
  }
  if (gpu.upload_resident(ctx, upload_name.c_str(), bytes->data(), bytes->size(), f16 ? 1 : 0,
                          rows, row_length) != 0) {
    return unexpected(qwen_gpu_error(gpu, ctx, "uploading '" + name + "' as '" + upload_name + "'"));
  }
  return {};
}

// Upload order is the embedding, the output norm and the LM head, then per layer the common
// tensors plus either the full-attention or the linear set. The first failure stops the sequence;
// tensors already uploaded stay in the context, which the caller then destroys.
EngineResult<void> upload_resident_tensors(const QwenGpuTable& gpu, QwenGpuContext* ctx,
                                           const QwenImage& image, const QwenShape& shape) {
  auto up = [&](const std::string& name, bool f16) {
    return upload_resident_tensor(gpu, ctx, image, name, name, f16, true);
  };
  if (auto ok = up("token_embd.weight", false); !ok) return ok;
  if (auto ok = up("output_norm.weight", true); !ok) return ok;
  const TensorInfo* head = image.gguf.file.tensor_info("output.weight");
  if (head == nullptr) {
    return engine_fail(NativeErrorKind::InvalidInput, "missing tensor 'output.weight'");
  }
  // The LM head must be ROCmFP4_FAST. It goes under its own upload name with with_shape false, so
  // rows and row_length are 0.
  if (head->ggml_type != GgmlType::ROCmFP4_FAST) {
    return engine_fail(NativeErrorKind::InvalidInput,
                       "Qwen LM head uses " + std::string(ggml_type_name(head->ggml_type)) +
                           "; ROCmFP4_FAST is required");
  }
  if (auto ok = upload_resident_tensor(gpu, ctx, image, "output.weight",
                                       "output.weight.rocmfp4_fast", false, false);
      !ok) {
    return ok;
  }
  // Each row is {suffix, f16 flag}; "1" uploads as f16 and anything else does not.
  static const char* const kCommon[][2] = {
      {"attn_norm.weight", "1"},          {"post_attention_norm.weight", "1"},
      {"ffn_gate_inp.weight", "0"},       {"ffn_gate_inp_shexp.weight", "0"},
      {"ffn_gate_shexp.weight", "0"},     {"ffn_up_shexp.weight", "0"},
      {"ffn_down_shexp.weight", "0"}};
  static const char* const kLinear[][2] = {
      {"attn_qkv.weight", "0"},   {"attn_gate.weight", "0"},   {"ssm_beta.weight", "0"},
      {"ssm_alpha.weight", "0"},  {"ssm_out.weight", "0"},     {"ssm_conv1d.weight", "1"},
      {"ssm_dt.bias", "1"},       {"ssm_a", "1"},              {"ssm_norm.weight", "1"}};
  static const char* const kFull[][2] = {
      {"attn_q.weight", "0"},      {"attn_k.weight", "0"},      {"attn_v.weight", "0"},
      {"attn_output.weight", "0"}, {"attn_q_norm.weight", "1"}, {"attn_k_norm.weight", "1"}};
  for (uint32_t layer = 0; layer < shape.layers; ++layer) {
    // Example: layer 3 gives names such as "blk.3.attn_norm.weight".
    const std::string prefix = "blk." + std::to_string(layer) + ".";
    auto upload_all = [&](const auto& table) -> EngineResult<void> {
      for (const auto& [suffix, f16] : table) {
        if (auto ok = up(prefix + suffix, f16[0] == '1'); !ok) return ok;
      }
      return {};
    };
    if (auto ok = upload_all(kCommon); !ok) return ok;
    // is_full_attention picks which of the two per-layer sets a layer needs; a layer gets exactly
    // one of them.
    if (auto ok = shape.is_full_attention(layer) ? upload_all(kFull) : upload_all(kLinear); !ok) {
      return ok;
    }
  }
  return {};
}

}  // namespace

const BackendDescriptor& qwen_descriptor() {
  // Built once on first call and shared by every caller.
  static const BackendDescriptor descriptor{
      .backend_id = "qwen35moe-rocmfp4-rocm",
      .model_family = "qwen35moe",
      .architecture = "qwen35moe",
      .quantization_profile = "qwen35moe-rocmfp4-runtime-v1",
      .gguf_versions = {3},
      .pack_versions = {1},
      .asset_profile = "qwen35moe-rocmfp4-runtime-v1",
      .display_name = "Qwen/Qwen3.6-35B-A3B",
      .frequency_file = "qwen35moe.freq",
      .requires_compatibility_record = false,
  };
  return descriptor;
}

// Each early return before ctx is created leaves no GPU state behind; after creation, OwnedContext
// destroys the context on failure.
EngineResult<std::unique_ptr<Backend>> load_qwen_backend(const std::string& model_path,
                                                         const LoadSettings& load_settings,
                                                         const QwenBackendConfig& config) {
  const QwenShape& shape = config.shape;
  const QwenGpuTable& gpu = *config.gpu;
  // Works on an overlay copy; the caller's settings are not changed.
  LoadSettings settings = LoadSettings(load_settings).to_overlay();
  auto own = read_qwen_settings(settings.settings, shape);
  if (!own) return unexpected(std::move(own).error());

  auto probe = qwen_runtime_probe(settings.device, gpu.probe);
  if (!probe) return unexpected(std::move(probe).error());

  auto image = validate_qwen_gguf(model_path, shape);
  if (!image) return engine_fail(NativeErrorKind::InvalidInput, image.error().message());

  std::unique_ptr<runtime::ExpertRuntime> expert_runtime;
  {
    // The overlay settings are current only while the expert source opens, and the scope ends at
    // the closing brace.
    settings::ScopedSettings scope(&settings.settings);
    auto opened = runtime::ExpertRuntime::open_expert_source(model_path);
    if (!opened) return engine_fail(NativeErrorKind::InvalidInput, opened.error().message);
    expert_runtime = std::move(*opened);
  }
  // Row 0 supplies the expert stride and aux values used below. Reading it fails before any GPU
  // context exists.
  auto row = expert_runtime->store_row(0);
  if (!row) return engine_fail(NativeErrorKind::InvalidInput, row.error().message);

  OwnedContext ctx(gpu.create(settings.device, shape), ContextDestroyer{&gpu});
  if (ctx == nullptr) {
    return engine_fail(NativeErrorKind::ResourceExhausted,
                       "Qwen backend could not create its HIP stream");
  }
  // Example: no setting gives min(8192, shape.context); a request of 32768 with shape.context
  // 16384 gives 16384.
  const uint32_t context_tokens =
      std::min(settings.context_size.value_or(kDefaultContextTokens), shape.context);
  // Booleans cross the table as 1 or 0 int32_t flags.
  if (gpu.prepare(ctx.get(), static_cast<int32_t>(context_tokens), own->prefix_checkpoints,
                  own->gqa_split ? 1 : 0, own->split_min_ctx, own->group8_min_ctx,
                  own->f16_kv ? 1 : 0) != 0) {
    return unexpected(qwen_gpu_error(gpu, ctx.get(), "GPU preparation"));
  }
  if (auto ok = upload_resident_tensors(gpu, ctx.get(), *image, shape); !ok) {
    return unexpected(std::move(ok).error());
  }
  auto placed = place_experts(PlacementInput{gpu, ctx.get(), shape, settings, *expert_runtime,
                                             row->expert_stride, image->resident_bytes,
                                             probe->total_global_mem});
  if (!placed) return unexpected(std::move(placed).error());

  // ctx.release() passes ownership to the backend, so the destroyer no longer frees it when this
  // function returns.
  auto backend = std::make_unique<QwenBackend>(config, std::move(settings), std::move(*image),
                                               std::move(expert_runtime), ctx.release());
  // Marks all experts resident exactly when the cache holds every expert per layer, the case in
  // which place_experts leased the full table.
  backend->set_placement(row->expert_stride, row->aux_24, row->aux_32, context_tokens,
                         placed->slots_per_layer == shape.experts);
  return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace parvelin::qwen35moe
