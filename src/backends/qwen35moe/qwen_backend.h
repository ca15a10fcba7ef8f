// One loaded Qwen3.5-MoE model behind the backend interface: the image kept mapped, the expert
// runtime and its cache, the GPU context reached through the GPU table, and the host state of
// the decode position. A step that fails after it began to change the GPU state poisons the
// instance until a reset.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backends/qwen35moe/image_contract.h"
#include "backends/qwen35moe/qwen_gpu_table.h"
#include "backends/qwen35moe/shape.h"
#include "engine/backend.h"
#include "runtime/expert_runtime.h"

namespace parvelin::qwen35moe {

// Where the backend takes its shape and its GPU entries from. The registry's entry uses the
// production values only.
struct QwenBackendConfig {
  QwenShape shape = kQwenShape;
  const QwenGpuTable* gpu = &qwen_gpu_table();
};

const BackendDescriptor& qwen_descriptor();

EngineResult<std::unique_ptr<Backend>> load_qwen_backend(const std::string& model_path,
                                                         const LoadSettings& settings,
                                                         const QwenBackendConfig& config = {});

inline constexpr uint64_t kGpuErrorBytes = 512;

class QwenBackend final : public Backend {
 public:
  QwenBackend(const QwenBackendConfig& config, LoadSettings settings, QwenImage image,
              std::unique_ptr<runtime::ExpertRuntime> runtime, QwenGpuContext* gpu);
  ~QwenBackend() override;
  QwenBackend(const QwenBackend&) = delete;
  QwenBackend& operator=(const QwenBackend&) = delete;

  const BackendDescriptor& descriptor() const override { return qwen_descriptor(); }
  uint64_t vocab_size() const override { return shape_.vocab; }
  uint64_t context_size() const override { return context_size_; }
  EngineResult<void> reset() override;
  EngineResult<uint64_t> restore_prefix(uint64_t keep) override;
  EngineResult<void> checkpoint_prefix() override;
  EngineResult<uint64_t> seed_cache(const std::vector<uint16_t>* expert_ids,
                                    const std::vector<uint32_t>* layer_offsets) override;
  EngineResult<void> set_prompt_length(uint64_t length) override;
  EngineResult<PrefillLogits> prefill(const std::vector<TokenId>& tokens, int32_t start_position,
                                      std::optional<CancelFlags> cancel) override;
  EngineResult<std::vector<float>> forward(TokenId token, int32_t position) override;
  CacheStats cache_stats() const override;
  EngineResult<void> enable_expert_frequency() override;
  EngineResult<std::pair<uint32_t, uint32_t>> expert_frequency_shape() const override;
  EngineResult<std::vector<uint32_t>> expert_frequency() const override;

  // Set by load once the placement is known.
  void set_placement(uint64_t expert_stride, uint64_t gate_bytes, uint64_t up_bytes,
                     uint64_t context_size, bool all_resident);

  int32_t position() const { return position_; }
  bool poisoned() const { return poisoned_; }
  bool all_resident() const { return all_resident_; }
  uint64_t resident_expert_uses() const { return resident_expert_uses_; }
  runtime::ExpertRuntime& runtime() { return *runtime_; }

 private:
  // "Qwen backend <what> failed[: <GPU text>]", ExecutionFailed.
  NativeEngineError gpu_error(std::string_view what) const;
  // Waits for both streams after a failed step; the result is of no further use.
  void drain() const;
  // The refusals every step makes before it touches anything: a poisoned session, and a token
  // that is not the next one of the recurrent state.
  EngineResult<void> check_step_start(int32_t position) const;
  void release_expert_leases();
  // Whether cache-aware routing applies to the token at `position`.
  bool car_applies(int32_t position);
  // One layer's routed experts through the cache, with CAR when `car_on`.
  EngineResult<void> streamed_experts(uint32_t layer, std::vector<int32_t>& ids,
                                      std::vector<float>& affinities, bool car_on);
  EngineResult<std::vector<float>> decode_token(TokenId token, int32_t position, bool car_on);
  void count_frequency(uint32_t layer, const std::vector<int32_t>& ids);
  EngineResult<void> gpu_reset();
  // The prefill with every expert resident: one call does the whole pass.
  EngineResult<std::vector<float>> prefill_resident(const std::vector<TokenId>& tokens,
                                                    int32_t start_position);
  // The prefill with streamed experts: per layer the GPU routes all tokens, the host places the
  // layer's experts (cache slots, or a miss slab read straight from the image), the GPU runs
  // them.
  EngineResult<std::vector<float>> prefill_partial(const std::vector<TokenId>& tokens,
                                                   int32_t start_position);
  // Places one routed layer's experts in `table`: cache leases for the resident ones, the miss
  // slab for the rest.
  EngineResult<void> place_prefill_experts(uint32_t layer, std::span<const int32_t> ids,
                                           std::span<const uint8_t> residency,
                                           std::vector<void*>& table);
  // Drains, releases the leases and poisons the instance; returns `error`.
  NativeEngineError abort_prefill(NativeEngineError error);

  QwenShape shape_;
  const QwenGpuTable& gpu_table_;
  LoadSettings settings_;
  QwenImage image_;
  std::unique_ptr<runtime::ExpertRuntime> runtime_;
  std::optional<std::vector<uint32_t>> expert_frequency_;
  QwenGpuContext* gpu_ = nullptr;
  uint64_t expert_stride_ = 0;
  uint64_t gate_bytes_ = 0;
  uint64_t up_bytes_ = 0;
  uint64_t context_size_ = 0;
  uint64_t resident_expert_uses_ = 0;
  uint64_t prefill_miss_uploads_ = 0;
  uint64_t prefill_route_substitutions_ = 0;
  int32_t position_ = 0;
  bool all_resident_ = false;
  bool poisoned_ = false;
};

}  // namespace parvelin::qwen35moe
