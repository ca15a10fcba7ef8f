// A Qwen GPU context on the emulated device loaded from a test image the way the driver loads a
// model: every resident tensor uploaded under its name (norms and small vectors as f32, the LM
// head under its FAST name), every routed expert resident with the full expert table set. Plus a
// decode step that records what the tests compare: routing, residual norms and logits.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "backends/qwen35moe/gpu/q35_context.h"
#include "backends/qwen35moe/gpu/q35_gpu.h"
#include "backends/qwen35moe/gpu/q35_gpu_decode.h"
#include "backends/qwen35moe/image_contract.h"
#include "gpu_context_fixture.h"
#include "storage/expert_store.h"
#include "storage/mapped_gguf.h"

namespace parvelin::qwen35moe::testing {

struct GpuSettings {
  int32_t context_tokens = 64;
  bool gqa_split = false;
  int32_t split_min_ctx = 1;
  int32_t group8_min_ctx = 2048;
  bool f16_kv = false;
  bool direct_table = true;
};

inline bool uploaded_as_f32(const std::string& name) {
  for (const char* tail : {"norm.weight", ".ssm_conv1d.weight", ".ssm_dt.bias", ".ssm_a"}) {
    const std::string t = tail;
    if (name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0) {
      return true;
    }
  }
  return false;
}

// Owns a prepared, loaded context. `skip` names a tensor that is left out of the uploads.
class LoadedQwen {
 public:
  LoadedQwen(const std::string& image, const QwenShape& shape, const GpuSettings& settings,
             const std::string& skip = "")
      : shape_(shape), settings_(settings) {
    auto gguf = open_gguf_mapped(image);
    if (!gguf) throw std::runtime_error(gguf.error().message());
    ctx_ = create_qwen_gpu_context(0, shape);
    if (ctx_ == nullptr) throw std::runtime_error("no context");
    check(q35_gpu_prepare(ctx_, settings.context_tokens, 0, settings.gqa_split,
                          settings.split_min_ctx, settings.group8_min_ctx, settings.f16_kv),
          "prepare");
    std::vector<QwenTensorSpec> specs = qwen_global_tensor_specs(shape);
    for (uint32_t l = 0; l < shape.layers; ++l) {
      auto layer = qwen_layer_tensor_specs(shape, l);
      specs.insert(specs.end(), layer.begin(), layer.end());
    }
    for (const QwenTensorSpec& spec : specs) {
      if (spec.name == skip) continue;
      auto bytes = gguf->tensor_bytes(spec.name);
      if (!bytes) throw std::runtime_error(bytes.error().message());
      const bool head = spec.name == "output.weight";
      const bool shaped = spec.dims.size() == 2 && !head;
      check(q35_gpu_upload_resident(ctx_, head ? "output.weight.rocmfp4_fast" : spec.name.c_str(),
                                    bytes->data(), bytes->size(), uploaded_as_f32(spec.name),
                                    shaped ? static_cast<int32_t>(spec.dims[1]) : 0,
                                    shaped ? static_cast<int32_t>(spec.dims[0]) : 0),
            spec.name);
    }
    load_experts(*gguf);
  }
  ~LoadedQwen() {
    q35_gpu_destroy(ctx_);
    if (experts_ != nullptr) (void)hipFree(experts_);
  }
  LoadedQwen(const LoadedQwen&) = delete;
  LoadedQwen& operator=(const LoadedQwen&) = delete;

  QwenGpuContext* ctx() const { return ctx_; }
  uint64_t part_bytes() const { return shape_.expert_part_bytes(); }
  void* expert_address(uint32_t layer, int32_t id) const {
    return table_[layer * shape_.experts + id];
  }

  // One decode token; routing per layer into `ids` ([layer][k]), the residual norm after each
  // layer into `norms`, the logits into `logits`. Without the direct table the experts are
  // handed over by address with the router's own weights, and the probabilities are fetched too.
  void decode(int32_t token, int32_t position, std::vector<int32_t>& ids,
              std::vector<double>& norms, std::vector<float>& logits) {
    const uint32_t k = shape_.experts_used;
    ids.assign(shape_.layers * k, -1);
    norms.assign(shape_.layers, 0.0);
    logits.assign(shape_.vocab, 0.0f);
    check(q35_gpu_embed(ctx_, static_cast<uint32_t>(token), position), "embed");
    for (uint32_t l = 0; l < shape_.layers; ++l) {
      int32_t* layer_ids = ids.data() + l * k;
      if (settings_.direct_table) {
        check(q35_gpu_layer_route(ctx_, l, position, layer_ids, nullptr), "route");
        check(q35_gpu_layer_experts(ctx_, l, nullptr, nullptr, part_bytes(), part_bytes()),
              "experts");
      } else {
        std::vector<float> probabilities(shape_.experts);
        check(q35_gpu_layer_route(ctx_, l, position, layer_ids, probabilities.data()), "route");
        std::vector<void*> addresses(k);
        for (uint32_t i = 0; i < k; ++i) addresses[i] = expert_address(l, layer_ids[i]);
        // The router's own weights, as a host that keeps the choice hands them back.
        std::vector<float> weights(k);
        (void)hipMemcpy(weights.data(), ctx_->selected_weights.get(), k * sizeof(float),
                        hipMemcpyDeviceToHost);
        check(q35_gpu_layer_experts(ctx_, l, addresses.data(), weights.data(), part_bytes(),
                                    part_bytes()),
              "experts");
      }
      norms[l] = residual_norm();
    }
    check(q35_gpu_logits(ctx_, logits.data(), static_cast<int32_t>(shape_.vocab)), "logits");
  }

  double residual_norm() {
    check(q35_gpu_synchronize(ctx_), "synchronize");
    std::vector<float> residual(shape_.embedding);
    (void)hipMemcpy(residual.data(), ctx_->residual_stream.get(), residual.size() * 4,
                    hipMemcpyDeviceToHost);
    double sum = 0;
    for (float v : residual) sum += double{v} * v;
    return std::sqrt(sum);
  }

  // The last-arriving attention counters (empty without the split path).
  std::vector<uint32_t> arrival_counters() {
    std::vector<uint32_t> counters;
    if (ctx_->last_arriving_gqa_counters == nullptr) return counters;
    counters.resize(shape_.heads);
    (void)hipMemcpy(counters.data(), ctx_->last_arriving_gqa_counters.get(), counters.size() * 4,
                    hipMemcpyDeviceToHost);
    return counters;
  }

 private:
  void check(int32_t status, const std::string& what) {
    if (status != 0) throw std::runtime_error(what + ": " + take_error(ctx_));
  }

  // Copies every layer's experts to one device buffer and hands their addresses over.
  void load_experts(const MappedGguf& gguf) {
    auto store = ExpertStore::parse(gguf.bytes());
    if (!store) throw std::runtime_error(store.error().message());
    const uint64_t stride = shape_.expert_stride();
    const uint64_t layer_bytes = stride * shape_.experts;
    if (hipMalloc(&experts_, layer_bytes * shape_.layers) != hipSuccess) {
      throw std::runtime_error("expert memory");
    }
    auto* base = static_cast<uint8_t*>(experts_);
    for (uint32_t l = 0; l < shape_.layers; ++l) {
      const SlabRow& row = store->rows[l];
      (void)hipMemcpy(base + l * layer_bytes, gguf.bytes().data() + row.data_offset, layer_bytes,
                      hipMemcpyHostToDevice);
      for (uint32_t e = 0; e < shape_.experts; ++e) {
        table_.push_back(base + l * layer_bytes + e * stride);
      }
    }
    if (settings_.direct_table) {
      check(q35_gpu_set_expert_table(ctx_, table_.data(), static_cast<int32_t>(table_.size())),
            "expert table");
    }
  }

  QwenShape shape_;
  GpuSettings settings_;
  QwenGpuContext* ctx_ = nullptr;
  void* experts_ = nullptr;
  std::vector<void*> table_;
};

}  // namespace parvelin::qwen35moe::testing
