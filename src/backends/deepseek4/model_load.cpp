/*
 * Builds a loaded DeepSeek-4 model from an image path in a fixed order: architecture and common
 * metadata, the context-length and clamp rules, hyper-parameter and image validation, global and
 * layer weights, the expert runtime and its row checks, then the GPU context, its buffers and the
 * upload. Every failure goes through fail, which prints one line and frees whatever part of the
 * model has been built. ds4_free_native_model takes the model apart, waiting for GPU work before
 * the expert runtime's leases are released. The probe, seeding and cache counters hand off to
 * shared backend helpers.
 */
#include "backends/deepseek4/model_load.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backends/common/native_services.h"
#include "backends/deepseek4/gpu/ds4_upload.h"
#include "backends/deepseek4/layer_tensors.h"
#include "backends/deepseek4/model_validate.h"
#include "backends/deepseek4/prefill_step.h"
#include "backends/deepseek4/swiglu_clamp.h"
#include "backends/glm52/tensor_fetch.h"
#include "backends/shared_gpu/ds4_gpu.h"
#include "settings/load_settings.h"
#include "settings/settings_c.h"

namespace parvelin::deepseek4 {
namespace {

constexpr const char* kArchitecture = kDs4Architecture;
constexpr uint32_t kMxfp4 = 39;
constexpr uint32_t kTile16Mxfp4Flag = 2;

// An empty line prints nothing, and the partial model is freed in either case.
std::unique_ptr<Ds4NativeModel> fail(std::unique_ptr<Ds4NativeModel> model,
                                     const std::string& line) {
  if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
  ds4_free_native_model(std::move(model));
  return nullptr;
}

// Eight zero-padded lower-case hex digits; the 16-byte buffer holds them with room to spare.
std::string hex8(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

// The first row fixes the accepted expert layout; the empty text when it is accepted.
std::string first_row_refusal(const StoreRowInfo& row) {
  // MXFP4 is accepted only when the gate, up and down types all use it and the layout flags are
  // exactly the tile16 flag.
  if (row.gate_type == kMxfp4) {
    if (row.up_type != kMxfp4 || row.down_type != kMxfp4 || row.layer_flags != kTile16Mxfp4Flag) {
      return "model: native MXFP4 experts require uniform dtype 39 and tile16 flag 0x" +
             hex8(kTile16Mxfp4Flag);
    }
    return {};
  }
  // A non-MXFP4 row must carry no layout flags at all.
  if (row.layer_flags != 0) return "model: unsupported expert layout flags 0x" + hex8(row.layer_flags);
  return {};
}

// Each row must match row 0 in gate type, up type and layout flags. The down type may differ from
// row to row, except that an MXFP4 layout requires MXFP4 down weights.
bool consistent(const StoreRowInfo& first, const StoreRowInfo& row) {
  if (row.gate_type != first.gate_type || row.up_type != first.up_type ||
      row.layer_flags != first.layer_flags) {
    return false;
  }
  return first.gate_type != kMxfp4 || row.down_type == kMxfp4;
}

}  // namespace

// The unique_ptr deleter of the GPU context.
void GpuContextFree::operator()(Ds4GpuContext* ctx) const { ds4_gpu_free(ctx); }

std::unique_ptr<Ds4NativeModel> ds4_load_native_model(const char* path, int32_t device) {
  // A null path or an image that cannot be opened gives null without a diagnostic line.
  if (path == nullptr) return nullptr;
  GgufContext* gguf = gguf_ctx_open(path);
  if (gguf == nullptr) return nullptr;
  auto model = std::make_unique<Ds4NativeModel>();
  // The model owns the handle from here, so every later fail closes it.
  model->gguf.reset(gguf);

  const char* arch = gguf_ctx_get_string(gguf, "general.architecture");
  if (arch == nullptr) return fail(std::move(model), "model: missing general.architecture");
  if (std::strcmp(arch, kArchitecture) != 0) {
    return fail(std::move(model), std::string("model: GGUF architecture '") + arch +
                                      "' does not match this build's model '" + kArchitecture +
                                      "' (rebuild with MODEL=" + arch + ")");
  }
  Ds4NativeModel& m = *model;
  m.kind = 1;
  backends::MetadataReader meta(gguf, kArchitecture);
  m.block_count = meta.u32("block_count", 0);
  m.n_embd = meta.u32("embedding_length", 0);
  m.head_count = meta.u32("attention.head_count", 0);
  m.head_count_kv = meta.u32("attention.head_count_kv", 0);
  m.expert_count = meta.u32("expert_count", 0);
  m.expert_used_count = meta.u32("expert_used_count", 0);
  m.rms_epsilon = meta.f32("attention.layer_norm_rms_epsilon", 0.0f);
  // The rope base is left for the validation to judge rather than being refused by the reader.
  m.rope_freq_base = meta.f32_left_to_validation("rope.freq_base", 0.0f);
  if (std::string refusal =
          glm52::read_context_length(gguf, meta.key("context_length"), 8192, m.ctx_len);
      !refusal.empty()) {
    return fail(std::move(model), refusal);
  }
  const char* ctx_size = settings_get_c(settings::kCtxSizeKey);
  // atoi gives 0 for text that is not a number, so such a setting counts as no override.
  const int wanted = ctx_size != nullptr ? std::atoi(ctx_size) : 0;
  // The override only lowers the context. A larger wanted size is ignored and the image's length
  // stays.
  if (wanted > 0 && static_cast<uint32_t>(wanted) < m.ctx_len) {
    std::fprintf(stderr, "model: ctx_len overridden %u -> %d\n", m.ctx_len, wanted);
    m.ctx_len = static_cast<uint32_t>(wanted);
  }
  // The GPU holds at most this many positions unless a context size is configured; the context
  // the backend reports must be the one it can decode, or a conversation fails part-way.
  if (wanted <= 0) m.ctx_len = std::min(m.ctx_len, kDs4DefaultContextCap);
  // One f32: the SwiGLU input limit of every expert (swiglu_clamp.h). Any other form of the
  // key is refused rather than read as no clamp.
  if (gguf_ctx_has_key(gguf, kSwigluClampKey)) {
    // The negated test also refuses NaN, which compares false; isinf refuses infinity.
    if (!gguf_ctx_try_get_f32(gguf, kSwigluClampKey, &m.swiglu_clamp) ||
        !(m.swiglu_clamp >= 0.0f) || std::isinf(m.swiglu_clamp)) {
      return fail(std::move(model), std::string("model: ") + kSwigluClampKey +
                                        " must be one finite f32 value of 0 or more");
    }
  }

  // Nothing is sized, copied or uploaded from the image before it has passed validation.
  const Ds4HyperParameters hyper_parameters = ds4_hyper_parameters(meta);
  // This reader also served the common keys above, so its refusal covers every key read so far.
  if (meta.refusal()) return fail(std::move(model), "model: " + *meta.refusal());
  if (backends::Refusal refusal =
          ds4_image_refusal(gguf, path, backends::common_shape(m), hyper_parameters)) {
    return fail(std::move(model), "model: " + *refusal);
  }

  m.token_embd = glm52::load_tensor_raw(gguf, "token_embd.weight");
  m.output_norm = glm52::load_tensor_f32(gguf, "output_norm.weight");
  m.output = glm52::load_tensor_raw(gguf, "output.weight");
  if (!m.token_embd.present() || m.output_norm.empty() || !m.output.present()) {
    return fail(std::move(model), "model: failed to load global weights");
  }
  // Taken from the image after the embedding has loaded, and needed before the layers, whose
  // token-to-expert table is shaped by it.
  m.vocab_size = glm52::image_vocab_size(gguf, m.n_embd);
  // load_ds4_layers requires the layer table to be sized to the layer count.
  m.layers.resize(m.block_count);

  if (load_ds4_layers(&m, gguf) != 0) {
    return fail(std::move(model),
                std::string("model: ") + kArchitecture + " adapter weight load failed");
  }

  auto runtime = runtime::ExpertRuntime::open_expert_source(path);
  if (!runtime) {
    return fail(std::move(model), std::string("model: expert runtime open(") + path +
                                      ") failed: " + runtime.error().message);
  }
  m.expert_runtime = std::move(*runtime);
  runtime::ExpertRuntime& rt = *m.expert_runtime;
  if (rt.moe_rows() == 0) {
    return fail(std::move(model), "model: expert runtime contains no MoE layers");
  }
  // Row 0 fixes the gate and up types, sizes, stride and flags for the whole model; every later
  // row is compared with it.
  auto row0 = rt.store_row(0);
  if (!row0) {
    return fail(std::move(model), "model: expert runtime layer 0 failed: " + row0.error().message);
  }
  if (std::string refusal = first_row_refusal(*row0); !refusal.empty()) {
    return fail(std::move(model), refusal);
  }
  m.expert_gate_type = row0->gate_type;
  m.expert_up_type = row0->up_type;
  m.expert_gate_bytes = row0->aux_24;
  m.expert_up_bytes = row0->aux_32;
  m.expert_stride = row0->expert_stride;
  m.expert_layout_flags = row0->layer_flags;
  m.moe_row_count = rt.moe_rows();
  // Row 0 is checked again here, against itself, before its down type is recorded like the others.
  for (uint32_t r = 0; r < rt.moe_rows(); ++r) {
    auto row = rt.store_row(r);
    if (!row) {
      return fail(std::move(model), "model: expert runtime layer " + std::to_string(r) +
                                        " failed: " + row.error().message);
    }
    // Range check before the row is used as an index into the layer table.
    if (row->logical_layer >= m.block_count) {
      return fail(std::move(model), "model: expert store row " + std::to_string(r) +
                                        " has out-of-range model_layer " +
                                        std::to_string(row->logical_layer));
    }
    if (!consistent(*row0, *row)) {
      return fail(std::move(model), "model: expert store row " + std::to_string(r) +
                                        " has inconsistent dtype/layout");
    }
    // Down type and size are kept per logical layer. If two rows name the same layer, the later
    // row overwrites the earlier one.
    m.layers[row->logical_layer].expert_down_type = row->down_type;
    m.layers[row->logical_layer].expert_down_bytes = row->aux_40;
  }

  m.gpu.reset(ds4_gpu_init(device));
  if (!m.gpu) return fail(std::move(model), "model: GPU initialization failed");
  const auto staging = rt.staging_ptrs();
  // The count is narrowed to int32_t for the register call, so an empty set or one past INT32_MAX
  // is refused first.
  if (staging.empty() || staging.size() > INT32_MAX) {
    return fail(std::move(model), "model: expert runtime returned an invalid staging-buffer set");
  }
  if (ds4_gpu_register_expert_buffers(m.gpu.get(), staging.data(),
                                      static_cast<int32_t>(staging.size()),
                                      rt.expert_stride()) != 0) {
    return fail(std::move(model), "model: failed to register expert-runtime buffers");
  }
  if (const char* v = settings_get_c(settings::kCacheMbKey)) {
    // atoi gives 0 for text that is not a number, and that 0 is passed on as the target.
    ds4_gpu_set_cache_target_mb(m.gpu.get(), std::atoi(v));
  }
  // The runtime is attached to the context before the upload.
  ds4_gpu_set_expert_runtime(m.gpu.get(), &rt);
  if (ds4_gpu_upload(m.gpu.get(), &m) != 0) {
    return fail(std::move(model), "model: GPU upload failed");
  }
  // A format the batched prefill cannot run does not fail the load: it only turns the batched
  // prefill off.
  if (const auto unrun = ds4_prefill_unrun_format(m, int32_t(m.block_count))) {
    m.batched_prefill_off = true;
    std::fprintf(stderr, "GPU: DS4 batched prefill off: %s; prompts run token by token\n",
                 unrun->c_str());
  }
  m.hidden_scratch.assign(m.n_embd, 0.0f);
  std::fprintf(stderr, "Model ready: %s, %u layers, ctx=%u, experts=%u/%u\n", kArchitecture,
               m.block_count, m.ctx_len, m.expert_used_count, m.expert_count);
  return model;
}

void ds4_free_native_model(std::unique_ptr<Ds4NativeModel> model) {
  if (!model) return;
  // Only when both exist: the device is made current and queued work finished before the runtime's
  // held leases are released and the runtime is detached from the context.
  if (model->gpu && model->expert_runtime) {
    ds4_gpu_set_device(model->gpu.get());
    ds4_gpu_sync(model->gpu.get());
    model->expert_runtime->release_held_leases();
    ds4_gpu_set_expert_runtime(model->gpu.get(), nullptr);
  }
  free_ds4_layers(model.get());
  model->token_embd.release();
  model->output_norm.clear();
  model->output.release();
  model->layers.clear();
  // The GPU context goes before the expert runtime it was given, and the image handle goes last.
  model->gpu.reset();
  model->expert_runtime.reset();
  model->hidden_scratch.clear();
  model->gguf.reset();
}

int ds4_runtime_probe(int32_t device, RuntimeInfo* info, char* error, size_t length) {
  return backends::native_runtime_probe(device, info, error, length, ds4_gpu_device_arch);
}

int32_t ds4_gpu_seed(Ds4NativeModel* model, const uint16_t* ids, const uint32_t* offsets,
                     uint32_t layer_count, uint32_t entry_count) {
  // A null model gives -1; otherwise the model's runtime and context go to the shared seeding
  // helper.
  if (model == nullptr) return -1;
  return backends::seed_native_cache(model->expert_runtime.get(), model->gpu.get(),
                                     ds4_gpu_set_device, ids, offsets, layer_count, entry_count,
                                     "ds4_gpu_seed");
}

void ds4_cache_stats(const Ds4NativeModel* model, uint64_t* hits, uint64_t* misses,
                     uint64_t* car_substitutions, uint64_t* car_avoided) {
  // A null model passes a null runtime on to the shared counter helper.
  backends::native_cache_stats(model != nullptr ? model->expert_runtime.get() : nullptr, hits,
                               misses, car_substitutions, car_avoided);
}

}  // namespace parvelin::deepseek4
