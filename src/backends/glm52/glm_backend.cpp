#include "backends/glm52/glm_backend.h"

#include <cstring>

#include "backends/glm52/native_api.h"
#include "backends/shared_gpu/g52_gpu.h"
#include "settings/current_settings.h"

namespace parvelin::glm52 {
namespace {

constexpr size_t kErrorBuffer = 512;

EngineResult<void> fail(NativeErrorKind kind, std::string message) {
  return engine_fail(kind, std::move(message));
}

class GlmBackend final : public Backend {
 public:
  GlmBackend(const BackendDescriptor& descriptor, LoadSettings settings, GlmNativeHandle* handle,
             uint64_t vocab)
      : descriptor_(descriptor), settings_(std::move(settings)), handle_(handle), vocab_(vocab) {}

  ~GlmBackend() override {
    settings::ScopedSettings scope(&settings_.settings);
    glm52_native_free(handle_);
  }

  const BackendDescriptor& descriptor() const override { return descriptor_; }
  uint64_t vocab_size() const override { return vocab_; }
  uint64_t context_size() const override { return model().ctx_len; }

  EngineResult<void> reset() override {
    causal_valid_ = false;
    {
      settings::ScopedSettings scope(&settings_.settings);
      if (g52_gpu_set_device(gpu()) == 0) g52_gpu_reset(gpu());
    }
    if (auto ok = check_native_status("reset"); !ok) return ok;
    position_ = 0;
    causal_valid_ = true;
    return {};
  }

  EngineResult<uint64_t> restore_prefix(uint64_t keep) override {
    if (!causal_valid_) {
      if (auto ok = reset(); !ok) return unexpected(std::move(ok).error());
      return uint64_t{0};
    }
    if (keep > position_) {
      return engine_fail(NativeErrorKind::InvalidInput,
                         "cannot retain GLM prefix " + std::to_string(keep) +
                             " beyond current position " + std::to_string(position_));
    }
    if (keep == position_) return keep;
    int truncated = 0;
    {
      settings::ScopedSettings scope(&settings_.settings);
      truncated = g52_gpu_truncate_prefix(gpu());
    }
    if (auto ok = check_native_status("prefix truncation"); !ok) {
      causal_valid_ = false;
      return unexpected(std::move(ok).error());
    }
    if (truncated != 0) {
      causal_valid_ = false;
      return engine_fail(NativeErrorKind::ExecutionFailed, "GLM native prefix truncation failed");
    }
    position_ = keep;
    return keep;
  }

  EngineResult<void> checkpoint_prefix() override { return {}; }

  EngineResult<uint64_t> seed_cache(const std::vector<uint16_t>* ids,
                                    const std::vector<uint32_t>* offsets) override {
    int32_t seeded = 0;
    if (ids == nullptr && offsets == nullptr) {
      settings::ScopedSettings scope(&settings_.settings);
      seeded = glm52_native_seed(handle_, nullptr, nullptr, 0, 0);
    } else {
      if (ids == nullptr || offsets == nullptr || offsets->empty()) {
        return engine_fail(NativeErrorKind::ExecutionFailed,
                           "cache seed requires both expert ids and layer offsets");
      }
      if (offsets->size() - 1 > UINT32_MAX) {
        return engine_fail(NativeErrorKind::ExecutionFailed, "cache seed layer count exceeds u32");
      }
      if (ids->size() > UINT32_MAX) {
        return engine_fail(NativeErrorKind::ExecutionFailed, "cache seed entry count exceeds u32");
      }
      settings::ScopedSettings scope(&settings_.settings);
      seeded = glm52_native_seed(handle_, ids->data(), offsets->data(),
                                 static_cast<uint32_t>(offsets->size() - 1),
                                 static_cast<uint32_t>(ids->size()));
    }
    if (auto ok = check_native_status("cache seeding"); !ok) return unexpected(std::move(ok).error());
    if (seeded < 0) {
      return engine_fail(NativeErrorKind::ExecutionFailed, "GLM backend rejected the cache seed plan");
    }
    return static_cast<uint64_t>(seeded);
  }

  EngineResult<void> set_prompt_length(uint64_t length) override {
    if (length >= (uint64_t{1} << 31)) {
      return fail(NativeErrorKind::ExecutionFailed, "prompt length does not fit backend ABI");
    }
    model().expert_runtime->car().prompt_length = static_cast<int32_t>(length);
    return {};
  }

  EngineResult<PrefillLogits> prefill(const std::vector<TokenId>& tokens, int32_t start,
                                      std::optional<CancelFlags> cancel) override {
    if (tokens.empty()) {
      return engine_fail(NativeErrorKind::InvalidInput, "cannot prefill an empty token sequence");
    }
    if (cancel && cancel->any_set()) {
      return engine_fail(NativeErrorKind::Cancelled, "prefill was cancelled");
    }
    if (auto ok = check_causal_position("prefill", start); !ok) {
      return unexpected(std::move(ok).error());
    }
    if (position_ + tokens.size() < position_) {
      return engine_fail(NativeErrorKind::InvalidInput, "prefill position overflow");
    }
    if (!settings_.batched_prefill) return PrefillLogits{};
    if (tokens.size() > uint64_t{INT32_MAX}) {
      return engine_fail(NativeErrorKind::ExecutionFailed, "prompt length does not fit backend ABI");
    }
    const std::atomic<bool>* a = cancel ? cancel->cancelled : nullptr;
    const std::atomic<bool>* b = cancel ? cancel->shutting_down : nullptr;
    if (a == nullptr) std::swap(a, b);  // a null first flag means no cancellation
    const float* logits = nullptr;
    {
      settings::ScopedSettings scope(&settings_.settings);
      logits = glm52_native_prefill(handle_, tokens.data(), static_cast<int32_t>(tokens.size()),
                                    start, a, b);
    }
    if (auto ok = check_native_status("prefill"); !ok) {
      causal_valid_ = false;
      return unexpected(std::move(ok).error());
    }
    if (logits == nullptr) {
      causal_valid_ = false;
      if (cancel && cancel->any_set()) {
        return engine_fail(NativeErrorKind::Cancelled, "prefill was cancelled");
      }
      return engine_fail(NativeErrorKind::ExecutionFailed, "GLM native prefill failed");
    }
    position_ += tokens.size();
    return PrefillLogits{std::vector<float>(logits, logits + vocab_)};
  }

  EngineResult<std::vector<float>> forward(TokenId token, int32_t position) override {
    if (auto ok = check_causal_position("forward", position); !ok) {
      return unexpected(std::move(ok).error());
    }
    if (position_ == UINT64_MAX) {
      return engine_fail(NativeErrorKind::InvalidInput, "forward position overflow");
    }
    const float* logits = nullptr;
    {
      settings::ScopedSettings scope(&settings_.settings);
      logits = glm52_native_forward(handle_, token, static_cast<uint32_t>(position));
    }
    if (auto ok = check_native_status("forward"); !ok) {
      causal_valid_ = false;
      return unexpected(std::move(ok).error());
    }
    if (logits == nullptr) {
      causal_valid_ = false;
      return engine_fail(NativeErrorKind::ExecutionFailed,
                         "GLM backend forward at position " + std::to_string(position) + " failed");
    }
    ++position_;
    return std::vector<float>(logits, logits + vocab_);
  }

  CacheStats cache_stats() const override {
    CacheStats s;
    settings::ScopedSettings scope(&settings_.settings);
    glm52_native_stats(handle_, &s.hits, &s.misses, &s.car_substitutions, &s.car_nvme_avoided);
    return s;
  }

  EngineResult<void> enable_expert_frequency() override {
    settings::ScopedSettings scope(&settings_.settings);
    if (gpu() != nullptr) g52_gpu_freq_enable(gpu());
    return {};
  }

  EngineResult<std::pair<uint32_t, uint32_t>> expert_frequency_shape() const override {
    int32_t rows = 0, experts = 0;
    settings::ScopedSettings scope(&settings_.settings);
    g52_gpu_freq_dims(gpu(), &rows, &experts);
    return std::pair<uint32_t, uint32_t>(static_cast<uint32_t>(std::max(rows, 0)),
                                         static_cast<uint32_t>(std::max(experts, 0)));
  }

  EngineResult<std::vector<uint32_t>> expert_frequency() const override {
    settings::ScopedSettings scope(&settings_.settings);
    int32_t rows = 0, experts = 0;
    g52_gpu_freq_dims(gpu(), &rows, &experts);
    const uint64_t count = uint64_t(std::max(rows, 0)) * uint64_t(std::max(experts, 0));
    if (count == 0) {
      return engine_fail(NativeErrorKind::ExecutionFailed,
                         "GLM backend reported no expert frequency dimensions");
    }
    const uint32_t* counts = g52_gpu_freq_counts(gpu());
    if (counts == nullptr) {
      return engine_fail(NativeErrorKind::ExecutionFailed, "GLM backend has no expert frequency data");
    }
    return std::vector<uint32_t>(counts, counts + count);
  }

 private:
  GlmNativeModel& model() const { return *handle_->model; }
  GlmGpuContext* gpu() const { return handle_->model->gpu.get(); }

  EngineResult<void> check_native_status(const char* operation) const {
    char text[kErrorBuffer] = {};
    int32_t code = 0;
    {
      settings::ScopedSettings scope(&settings_.settings);
      code = g52_gpu_last_error(gpu(), text, sizeof text);
    }
    if (code == 0) return {};
    if (text[0] == '\0') {
      return fail(NativeErrorKind::ExecutionFailed, std::string("GLM backend ") + operation +
                                                        " failed with native status " +
                                                        std::to_string(code));
    }
    return fail(NativeErrorKind::ExecutionFailed,
                std::string("GLM backend ") + operation + " failed: " + text);
  }

  EngineResult<void> check_causal_position(const char* operation, int32_t requested) const {
    if (!causal_valid_) {
      return fail(NativeErrorKind::ExecutionFailed, std::string("cannot ") + operation +
                                                        " with invalid GLM causal state; reset "
                                                        "is required");
    }
    if (requested < 0) {
      return fail(NativeErrorKind::InvalidInput, std::string("negative GLM ") + operation +
                                                     " position");
    }
    if (uint64_t(requested) != position_) {
      return fail(NativeErrorKind::InvalidInput,
                  std::string("non-contiguous GLM ") + operation + " position " +
                      std::to_string(requested) + "; expected " + std::to_string(position_));
    }
    return {};
  }

  const BackendDescriptor& descriptor_;
  LoadSettings settings_;
  GlmNativeHandle* handle_;
  uint64_t vocab_;
  uint64_t position_ = 0;
  bool causal_valid_ = true;
};

}  // namespace

EngineResult<std::unique_ptr<Backend>> load_glm_backend(const BackendDescriptor& descriptor,
                                                        const std::string& model_path,
                                                        const LoadSettings& given) {
  LoadSettings settings = LoadSettings(given).to_overlay();
  if (model_path.find('\0') != std::string::npos) {
    return engine_fail(NativeErrorKind::ExecutionFailed, "model path contains NUL");
  }
  GlmNativeHandle* handle = nullptr;
  {
    settings::ScopedSettings scope(&settings.settings);
    handle = glm52_native_load(model_path.c_str(), settings.device);
  }
  if (handle == nullptr) {
    return engine_fail(NativeErrorKind::ExecutionFailed,
                       "GLM backend failed to load model (see runtime diagnostics)");
  }
  auto release = [&] {
    settings::ScopedSettings scope(&settings.settings);
    glm52_native_free(handle);
  };
  char text[kErrorBuffer] = {};
  int32_t code = 0;
  {
    settings::ScopedSettings scope(&settings.settings);
    code = g52_gpu_last_error(handle->model->gpu.get(), text, sizeof text);
  }
  if (code != 0) {
    release();
    return engine_fail(NativeErrorKind::ExecutionFailed,
                       std::string("GLM backend initialization failed: ") + text);
  }
  const uint64_t vocab = handle->model->vocab_size;
  if (vocab == 0) {
    release();
    return engine_fail(NativeErrorKind::ExecutionFailed, "GLM backend reported invalid vocab size 0");
  }
  return std::unique_ptr<Backend>(
      std::make_unique<GlmBackend>(descriptor, std::move(settings), handle, vocab));
}

EngineResult<RuntimeProbe> probe_glm_device(int32_t device_index) {
  RuntimeInfo info{};
  info.struct_size = sizeof(RuntimeInfo);
  char text[kErrorBuffer] = {};
  if (glm52_native_probe(device_index, &info, text, sizeof text) != 0) {
    return engine_fail(NativeErrorKind::ExecutionFailed,
                       text[0] != '\0' ? std::string("GLM backend runtime probe failed: ") + text
                                       : std::string("GLM backend runtime probe failed"));
  }
  return runtime_probe_from_info(info);
}

}  // namespace parvelin::glm52
