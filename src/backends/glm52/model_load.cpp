/*
 * Loads a GLM-5.2 image into a GlmNativeModel and tears it down again. glm52_load_native_model
 * opens the GGUF and checks its architecture string. It then reads the common metadata and context
 * length, and runs glm_image_refusal before anything is sized or copied. Only after that does it
 * fetch the global weights, the per-layer dense weights (load_glm_weights) and the expert-store
 * layout from the expert runtime, and finally bring up the GPU context and upload. Every failure
 * after the GGUF opens goes through fail, so a half-built model is released by
 * glm52_free_native_model. The remaining functions hand probing, cache seeding and cache
 * statistics to shared backend helpers.
 */
#include "backends/glm52/model_load.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "backends/common/native_services.h"
#include "backends/glm52/arch_keys.h"
#include "backends/glm52/gpu/glm_gpu.h"
#include "backends/glm52/model_validate.h"
#include "backends/glm52/native_api.h"
#include "backends/glm52/setting_read.h"
#include "backends/glm52/tensor_fetch.h"
#include "backends/shared_gpu/g52_gpu.h"
#include "gpu/hip.h"
#include "settings/load_settings.h"

namespace parvelin::glm52 {
namespace {

// The value general.architecture must equal; it is also the key prefix given to MetadataReader.
constexpr const char* kArchitecture = kGlmArchitecture;

// The load fails: the message (when there is one) is printed, everything built is released.
std::unique_ptr<GlmNativeModel> fail(std::unique_ptr<GlmNativeModel> model,
                                     const std::string& line) {
  // An empty line prints nothing, but the model is still freed.
  if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
  // Freeing through glm52_free_native_model applies its sync-then-release order even to a partly
  // built model; returning nullptr lets each caller write `return fail(...)`.
  glm52_free_native_model(std::move(model));
  return nullptr;
}

// Fetches one decode layer in table order; the text of the first missing group, or none. A
// model without a shared expert has no shared-expert tensors to fetch.
std::optional<std::string> load_layer(GgufContext* gguf, uint32_t i, bool shared_expert,
                                      GlmLayerWeights& w) {
  const std::string n = std::to_string(i);
  w.attn_norm = load_layer_f32(gguf, i, "attn_norm.weight");
  w.ffn_norm = load_layer_f32(gguf, i, "ffn_norm.weight");
  // Norms are checked first, so a layer missing both norms and attention reports only the norms.
  if (w.attn_norm.empty() || w.ffn_norm.empty()) return "glm: missing norms for layer " + n;
  w.attn_q_a = load_layer_raw(gguf, i, "attn_q_a.weight");
  w.attn_q_a_norm = load_layer_f32(gguf, i, "attn_q_a_norm.weight");
  w.attn_q_b = load_layer_raw(gguf, i, "attn_q_b.weight");
  w.attn_kv_a_mqa = load_layer_raw(gguf, i, "attn_kv_a_mqa.weight");
  w.attn_kv_a_norm = load_layer_f32(gguf, i, "attn_kv_a_norm.weight");
  w.attn_k_b = load_layer_raw(gguf, i, "attn_k_b.weight");
  w.attn_v_b = load_layer_raw(gguf, i, "attn_v_b.weight");
  w.attn_output = load_layer_raw(gguf, i, "attn_output.weight");
  // Every layer, dense or MoE, needs the full MLA set; a RawTensor is absent when its bytes are
  // empty, an F32Tensor when the vector is empty.
  if (!w.attn_q_a.present() || w.attn_q_a_norm.empty() || !w.attn_q_b.present() ||
      !w.attn_kv_a_mqa.present() || w.attn_kv_a_norm.empty() || !w.attn_k_b.present() ||
      !w.attn_v_b.present() || !w.attn_output.present()) {
    return "glm: missing MLA attention weights for layer " + n;
  }
  // Indexer tensors use the optional loaders, so their absence never fails the layer.
  w.indexer_attn_q_b = load_layer_raw_optional(gguf, i, "indexer.attn_q_b.weight");
  w.indexer_attn_k = load_layer_raw_optional(gguf, i, "indexer.attn_k.weight");
  w.indexer_proj = load_layer_raw_optional(gguf, i, "indexer.proj.weight");
  w.indexer_k_norm = load_layer_f32_optional(gguf, i, "indexer.k_norm.weight");
  w.indexer_k_norm_bias = load_layer_f32_optional(gguf, i, "indexer.k_norm.bias");
  // The indexer counts only when all five parts are present; with any one missing the others stay
  // fetched, but has_indexer is false for this layer.
  w.has_indexer = w.indexer_attn_q_b.present() && w.indexer_attn_k.present() &&
                  w.indexer_proj.present() && !w.indexer_k_norm.empty() &&
                  !w.indexer_k_norm_bias.empty();
  // is_dense is set by the caller before this call; a dense layer returns here and never fetches
  // router or shared-expert tensors.
  if (w.is_dense) {
    w.ffn_gate = load_layer_raw(gguf, i, "ffn_gate.weight");
    w.ffn_up = load_layer_raw(gguf, i, "ffn_up.weight");
    w.ffn_down = load_layer_raw(gguf, i, "ffn_down.weight");
    if (!w.ffn_gate.present() || !w.ffn_up.present() || !w.ffn_down.present()) {
      return "glm: missing dense MLP for layer " + n;
    }
    return std::nullopt;
  }
  // The router is required, while its bias exp_probs_b is optional and may stay empty.
  w.ffn_gate_inp = load_layer_f32(gguf, i, "ffn_gate_inp.weight");
  w.exp_probs_b = load_layer_f32_optional(gguf, i, "exp_probs_b.bias");
  // Without a shared expert these three stay empty and the check below skips them.
  if (shared_expert) {
    w.ffn_gate_shexp = load_layer_raw(gguf, i, "ffn_gate_shexp.weight");
    w.ffn_up_shexp = load_layer_raw(gguf, i, "ffn_up_shexp.weight");
    w.ffn_down_shexp = load_layer_raw(gguf, i, "ffn_down_shexp.weight");
  }
  if (w.ffn_gate_inp.empty() ||
      (shared_expert &&
       (!w.ffn_gate_shexp.present() || !w.ffn_up_shexp.present() || !w.ffn_down_shexp.present()))) {
    return "glm: missing router/shared-expert for layer " + n;
  }
  return std::nullopt;
}

// Keeps only the message of a runtime error for the load's output lines.
std::string runtime_text(const runtime::RuntimeError& e) { return e.message; }

}  // namespace

// The header only declares this deleter over a forward-declared context; the gpu member of
// GlmNativeModel frees through g52_gpu_free.
void GpuContextFree::operator()(GlmGpuContext* ctx) const { g52_gpu_free(ctx); }

int load_glm_weights(GlmNativeModel& model) {
  GgufContext* gguf = model.gguf.get();
  model.arch_model = std::make_unique<GlmArchModel>();
  GlmArchModel& a = *model.arch_model;
  // Reads the architecture keys straight from the GGUF again, filling a fresh GlmArchModel that
  // the model keeps.
  read_glm_arch(gguf, model.block_count, a);
  model.head_dim = a.qkh;
  model.n_ff_expert = a.mi;
  // Shared-expert width is expert width times shared count: with mi 2048 and one shared expert it
  // is 2048; a count of 0 gives 0 and has_shared_expert false.
  model.n_shared = a.mi * a.expert_shared_count;
  model.n_rot = a.rope_dims;
  model.routed_scale = a.expert_weights_scale;
  model.has_shared_expert = a.expert_shared_count != 0;
  // One weight record per decode layer; blocks beyond n_decode_layers get none.
  a.layers.resize(a.n_decode_layers);
  for (uint32_t i = 0; i < a.n_decode_layers; ++i) {
    // The first leading_dense_count layers are dense: with 3, layers 0 to 2 are dense and layer 3
    // onward are MoE.
    a.layers[i].is_dense = i < a.leading_dense_count;
    if (auto missing = load_layer(gguf, i, model.has_shared_expert, a.layers[i])) {
      std::fprintf(stderr, "%s\n", missing->c_str());
      // Dropping arch_model discards the layers already fetched; the caller then fails the whole
      // load.
      model.arch_model.reset();
      return -1;
    }
  }
  uint32_t indexer_layers = 0;
  // Counts only the layers that received all five indexer tensors.
  for (const GlmLayerWeights& w : a.layers) indexer_layers += w.has_indexer ? 1 : 0;
  std::fprintf(stderr,
               "GLM 5.2 loaded (CPU non-expert weights): arch glm-dsa, %u decode layers (%u dense "
               "prefix, +%u nextn skipped), hidden %u, %u heads, q_lora %u, kv_lora %u, qk "
               "%u(=%u+%u), v_head %u, dense_inter %u, moe_inter %u, %u/%u experts +%u shared, "
               "sigmoid router scale %.2f%s, DSA %u full-indexer layers (%u heads x %u dim, "
               "top-%u)\n",
               a.n_decode_layers, a.leading_dense_count, a.nextn_predict_layers, model.n_embd,
               model.head_count, a.glm_q_lora, a.kvl, a.qkh, a.qk_nope, a.rope_dims, a.vh,
               a.dense_ffn, a.mi, model.expert_used_count, model.expert_count,
               a.expert_shared_count, static_cast<double>(a.expert_weights_scale),
               a.expert_weights_norm ? " (norm)" : "", indexer_layers, a.ih, a.ik,
               a.glm_idx_topk);
  return 0;
}

std::unique_ptr<GlmNativeModel> glm52_load_native_model(const char* path, int32_t device) {
  if (path == nullptr) return nullptr;
  GgufContext* gguf = gguf_ctx_open(path);
  if (gguf == nullptr) return nullptr;
  auto model = std::make_unique<GlmNativeModel>();
  model->gguf.reset(gguf);

  const char* arch = gguf_ctx_get_string(gguf, "general.architecture");
  if (arch == nullptr) return fail(std::move(model), "model: missing general.architecture");
  if (std::strcmp(arch, kArchitecture) != 0) {
    return fail(std::move(model), std::string("model: GGUF architecture '") + arch +
                                      "' does not match this build's model '" + kArchitecture +
                                      "' (rebuild with MODEL=" + arch + ")");
  }
  model->kind = 2;
  backends::MetadataReader meta(gguf, kArchitecture);
  model->block_count = meta.u32("block_count", 0);
  model->n_embd = meta.u32("embedding_length", 0);
  model->head_count = meta.u32("attention.head_count", 0);
  model->head_count_kv = meta.u32("attention.head_count_kv", 0);
  model->expert_count = meta.u32("expert_count", 0);
  model->expert_used_count = meta.u32("expert_used_count", 0);
  model->rms_epsilon = meta.f32("attention.layer_norm_rms_epsilon", 0.0f);
  model->rope_freq_base = meta.f32_left_to_validation("rope.freq_base", 0.0f);

  // A non-empty returned text is a refusal; otherwise ctx_len is filled, with 8192 passed as the
  // third argument.
  if (std::string refusal =
          read_context_length(gguf, meta.key("context_length"), 8192, model->ctx_len);
      !refusal.empty()) {
    return fail(std::move(model), refusal);
  }
  // The setting can only shrink the context. With ctx_len 8192, "4096" gives 4096, while "16384",
  // "0" or non-numeric text (atoi gives 0) leave it unchanged.
  if (const char* v = setting_text(settings::kCtxSizeKey)) {
    const int wanted = std::atoi(v);
    if (wanted > 0 && static_cast<uint32_t>(wanted) < model->ctx_len) {
      std::fprintf(stderr, "model: ctx_len overridden %u -> %d\n", model->ctx_len, wanted);
      model->ctx_len = static_cast<uint32_t>(wanted);
    }
  }

  // Nothing is sized, copied or uploaded from the image before it has passed validation.
  GlmArchModel keys;
  // keys is a throwaway record read through meta, so bad or unread keys are gathered in
  // meta.refusal() and reported before the image checks run.
  read_glm_arch(meta, model->block_count, keys);
  if (meta.refusal()) return fail(std::move(model), "model: " + *meta.refusal());
  // Checks hyper-parameter ranges, tensor types and shapes, and expert-store rows against the open
  // GGUF and the mapped file at path.
  if (backends::Refusal refusal =
          glm_image_refusal(gguf, path, backends::common_shape(*model), keys)) {
    return fail(std::move(model), "model: " + *refusal);
  }

  // The validation leaves missing tensors to the load, so a missing global tensor is reported
  // here.
  model->token_embd = load_tensor_raw(gguf, "token_embd.weight");
  model->output_norm = load_tensor_f32(gguf, "output_norm.weight");
  model->output = load_tensor_raw(gguf, "output.weight");
  if (!model->token_embd.present() || model->output_norm.empty() || !model->output.present()) {
    return fail(std::move(model), "model: failed to load global weights");
  }
  model->vocab_size = image_vocab_size(gguf, model->n_embd);
  // One expert record per block; a block without an expert-store row keeps zeros.
  model->layers.resize(model->block_count);

  if (load_glm_weights(*model) != 0) {
    return fail(std::move(model), std::string("model: ") + kArchitecture +
                                      " adapter weight load failed");
  }

  auto runtime = runtime::ExpertRuntime::open_expert_source(path);
  if (!runtime) {
    return fail(std::move(model), std::string("model: expert runtime open(") + path +
                                      ") failed: " + runtime_text(runtime.error()));
  }
  model->expert_runtime = std::move(*runtime);
  runtime::ExpertRuntime& rt = *model->expert_runtime;
  // A runtime with no rows would leave nothing to read row 0 from.
  if (rt.moe_rows() == 0) return fail(std::move(model), "model: expert runtime contains no MoE layers");
  // Row 0's gate and up types, sizes and stride become the model-wide values; the loop below reads
  // every row again, including row 0.
  auto row0 = rt.store_row(0);
  if (!row0) {
    return fail(std::move(model),
                "model: expert runtime layer 0 failed: " + runtime_text(row0.error()));
  }
  model->expert_gate_type = row0->gate_type;
  model->expert_up_type = row0->up_type;
  model->expert_gate_bytes = row0->aux_24;
  model->expert_up_bytes = row0->aux_32;
  model->expert_stride = row0->expert_stride;
  model->moe_row_count = rt.moe_rows();
  for (uint32_t r = 0; r < rt.moe_rows(); ++r) {
    auto row = rt.store_row(r);
    if (!row) {
      return fail(std::move(model), "model: expert runtime layer " + std::to_string(r) +
                                        " failed: " + runtime_text(row.error()));
    }
    // layers has block_count entries, so the row's layer is bounded before it indexes the vector.
    if (row->logical_layer >= model->block_count) {
      return fail(std::move(model), "model: expert store row " + std::to_string(r) +
                                        " has out-of-range model_layer " +
                                        std::to_string(row->logical_layer));
    }
    // Only the down part's type and size are kept per layer.
    model->layers[row->logical_layer] = GlmLayerExperts{row->down_type, row->aux_40};
  }

  // The GPU comes up only after every host weight and the expert layout are in place.
  model->gpu.reset(g52_gpu_init(device));
  if (!model->gpu) return fail(std::move(model), "model: GPU initialization failed");
  if (std::string refusal = g52_gpu_context_refusal(model->gpu.get(), *model); !refusal.empty()) {
    return fail(std::move(model), refusal);
  }
  const auto staging = rt.staging_ptrs();
  // The count is passed as int32_t, so an empty set or one larger than INT32_MAX is refused before
  // the cast.
  if (staging.empty() || staging.size() > INT32_MAX) {
    return fail(std::move(model), "model: expert runtime returned an invalid staging-buffer set");
  }
  if (g52_gpu_register_expert_buffers(model->gpu.get(), staging.data(),
                                      static_cast<int32_t>(staging.size()),
                                      rt.expert_stride()) != 0) {
    return fail(std::move(model), "model: failed to register expert-runtime buffers");
  }
  if (const char* v = setting_text(settings::kCacheMbKey)) {
    // atoi gives 0 for non-numeric text, which is passed on as is.
    g52_gpu_set_cache_target_mb(model->gpu.get(), std::atoi(v));
  }
  // The GPU context keeps a pointer to rt, which lives in model->expert_runtime; the free resets
  // gpu before expert_runtime.
  g52_gpu_set_expert_runtime(model->gpu.get(), &rt);
  if (g52_gpu_glm_upload(model->gpu.get(), model.get()) != 0) {
    return fail(std::move(model), "model: GPU upload failed");
  }
  // A returned reason turns batched prefill off for this model; the load still succeeds.
  if (const auto unrun = glm52_prefill_unrun_form(*model)) {
    model->batched_prefill_off = true;
    std::fprintf(stderr, "GPU: GLM batched prefill off: %s; prompts run token by token\n",
                 unrun->c_str());
  }
  // A zeroed host buffer of one hidden vector, n_embd floats.
  model->hidden_scratch.assign(model->n_embd, 0.0f);
  std::fprintf(stderr, "Model ready: %s, %u layers, ctx=%u, experts=%u/%u\n", kArchitecture,
               model->block_count, model->ctx_len, model->expert_used_count,
               model->expert_count);
  return model;
}

void glm52_free_native_model(std::unique_ptr<GlmNativeModel> model) {
  // A null model is a no-op, so fail and the handle free may pass one.
  if (!model) return;
  // Sets the device and waits for the GPU to finish before the runtime releases its held leases;
  // when either part was never built, this step is skipped.
  if (model->gpu && model->expert_runtime) {
    g52_gpu_set_device(model->gpu.get());
    g52_gpu_sync(model->gpu.get());
    model->expert_runtime->release_held_leases();
  }
  // Host copies go first; gpu is reset before expert_runtime, and the GGUF context is closed last.
  model->arch_model.reset();
  model->token_embd.release();
  model->output_norm.clear();
  model->output.release();
  model->layers.clear();
  model->gpu.reset();
  model->expert_runtime.reset();
  model->hidden_scratch.clear();
  model->gguf.reset();
}

int glm52_runtime_probe(int32_t device, RuntimeInfo* info, char* error, size_t length) {
  // g52_gpu_device_arch is the callback the shared probe uses.
  return backends::native_runtime_probe(device, info, error, length, g52_gpu_device_arch);
}

int32_t g52_gpu_seed(GlmNativeModel* model, const uint16_t* ids, const uint32_t* offsets,
                     uint32_t layer_count, uint32_t entry_count) {
  // A null model gives -1; otherwise a null runtime or GPU is passed to the shared seeder,
  // labelled "g52_gpu_seed" for its messages.
  if (model == nullptr) return -1;
  return backends::seed_native_cache(model->expert_runtime.get(), model->gpu.get(),
                                     g52_gpu_set_device, ids, offsets, layer_count, entry_count,
                                     "g52_gpu_seed");
}

void glm52_cache_stats(const GlmNativeModel* model, uint64_t* hits, uint64_t* misses,
                       uint64_t* car_substitutions, uint64_t* car_avoided) {
  // A null model passes a null runtime to the shared statistics helper.
  backends::native_cache_stats(model != nullptr ? model->expert_runtime.get() : nullptr, hits,
                               misses, car_substitutions, car_avoided);
}

}  // namespace parvelin::glm52
