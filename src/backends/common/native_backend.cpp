/*
 * Adapts a native family's function table and opaque handle to the Backend interface. Every native
 * call runs inside a ScopedSettings holding this load's settings, and most calls are followed by a
 * read of the native last error. position_ and causal_valid_ enforce contiguous decoding: prefill
 * and forward must start exactly at position_, and success advances it. A native failure marks the
 * causal state invalid until reset() succeeds. load_native_backend loads the model and checks the
 * initial error status and vocab size, freeing the handle on any failure; probe_native_device
 * queries device runtime info without loading a model.
 */
#include "backends/common/native_backend.h"

#include <algorithm>
#include <cstring>

#include "settings/current_settings.h"

namespace parvelin::backends {
namespace {

// Buffers for native error text are zero-filled before each call, so a native side that writes
// nothing leaves an empty string.
constexpr size_t kErrorBuffer = 512;

EngineResult<void> fail(NativeErrorKind kind, std::string message) {
  return engine_fail(kind, std::move(message));
}

class NativeBackend final : public Backend {
 public:
  // family and descriptor are held by reference, so both must outlive the backend. The handle is
  // owned and freed in the destructor.
  NativeBackend(const NativeFamily& family, const BackendDescriptor& descriptor,
                LoadSettings settings, void* handle, uint64_t vocab)
      : family_(family),
        descriptor_(descriptor),
        settings_(std::move(settings)),
        handle_(handle),
        vocab_(vocab) {}

  ~NativeBackend() override {
    settings::ScopedSettings scope(&settings_.settings);
    family_.free(handle_);
  }

  const BackendDescriptor& descriptor() const override { return descriptor_; }
  uint64_t vocab_size() const override { return vocab_; }
  uint64_t context_size() const override { return family_.context_size(handle_); }

  EngineResult<void> reset() override {
    // The state is marked invalid first, so a reset that reports an error leaves it invalid.
    // Position and validity are restored only after a clean status check.
    causal_valid_ = false;
    {
      settings::ScopedSettings scope(&settings_.settings);
      if (family_.gpu_set_device(gpu()) == 0) family_.gpu_reset(gpu());
    }
    if (auto ok = check_native_status("reset"); !ok) return ok;
    position_ = 0;
    causal_valid_ = true;
    return {};
  }

  EngineResult<uint64_t> restore_prefix(uint64_t keep) override {
    // From an invalid state a reset is forced, and nothing of the prefix is kept.
    if (!causal_valid_) {
      if (auto ok = reset(); !ok) return unexpected(std::move(ok).error());
      return uint64_t{0};
    }
    if (keep > position_) {
      return engine_fail(NativeErrorKind::InvalidInput,
                         std::string("cannot retain ") + family_.name + " prefix " +
                             std::to_string(keep) + " beyond current position " +
                             std::to_string(position_));
    }
    // Keeping the whole current prefix is a no-op and makes no native call.
    if (keep == position_) return keep;
    const char* operation = family_.truncation_resets ? "logical prefix reset" : "prefix truncation";
    int truncated = 0;
    {
      settings::ScopedSettings scope(&settings_.settings);
      truncated = family_.gpu_truncate_prefix(gpu());
    }
    if (auto ok = check_native_status(operation); !ok) {
      causal_valid_ = false;
      return unexpected(std::move(ok).error());
    }
    if (truncated != 0) {
      causal_valid_ = false;
      return engine_fail(NativeErrorKind::ExecutionFailed,
                         std::string(family_.name) + " native " + operation + " failed");
    }
    // The returned value is the new position, and callers see how much was kept. For example, at
    // position 100 with keep 40, the result is 0 for a family whose truncation resets and 40
    // otherwise.
    position_ = family_.truncation_resets ? 0 : keep;
    return position_;
  }

  EngineResult<void> checkpoint_prefix() override { return {}; }

  EngineResult<uint64_t> seed_cache(const std::vector<uint16_t>* ids,
                                    const std::vector<uint32_t>* offsets) override {
    int32_t seeded = 0;
    // With both pointers null the native side gets an empty seed plan; giving only one of them is
    // refused.
    if (ids == nullptr && offsets == nullptr) {
      settings::ScopedSettings scope(&settings_.settings);
      seeded = family_.seed(handle_, nullptr, nullptr, 0, 0);
    } else {
      if (ids == nullptr || offsets == nullptr || offsets->empty()) {
        return engine_fail(NativeErrorKind::ExecutionFailed,
                           "cache seed requires both expert ids and layer offsets");
      }
      // offsets holds one more entry than there are layers, so 62 offsets describe 61 layers. It
      // was checked non-empty above, so size() - 1 cannot wrap.
      if (offsets->size() - 1 > UINT32_MAX) {
        return engine_fail(NativeErrorKind::ExecutionFailed, "cache seed layer count exceeds u32");
      }
      if (ids->size() > UINT32_MAX) {
        return engine_fail(NativeErrorKind::ExecutionFailed, "cache seed entry count exceeds u32");
      }
      settings::ScopedSettings scope(&settings_.settings);
      seeded = family_.seed(handle_, ids->data(), offsets->data(),
                            static_cast<uint32_t>(offsets->size() - 1),
                            static_cast<uint32_t>(ids->size()));
    }
    // A native error status takes precedence over a negative seed count.
    if (auto ok = check_native_status("cache seeding"); !ok) return unexpected(std::move(ok).error());
    if (seeded < 0) {
      return engine_fail(NativeErrorKind::ExecutionFailed,
                         std::string(family_.name) + " backend rejected the cache seed plan");
    }
    return static_cast<uint64_t>(seeded);
  }

  EngineResult<void> set_prompt_length(uint64_t length) override {
    // Lengths below 2^31 fit the int32 field. This write makes no native status check.
    if (length >= (uint64_t{1} << 31)) {
      return fail(NativeErrorKind::ExecutionFailed, "prompt length does not fit backend ABI");
    }
    family_.runtime(handle_)->car().prompt_length = static_cast<int32_t>(length);
    return {};
  }

  EngineResult<PrefillLogits> prefill(const std::vector<TokenId>& tokens, int32_t start,
                                      std::optional<CancelFlags> cancel) override {
    // Checks run in a fixed order: an empty input, a cancellation already set, a non-contiguous
    // start, then position overflow.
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
    // When batched prefill is off, or the family asks for a fallback, an empty PrefillLogits is
    // returned and position_ stays unchanged.
    if (!settings_.batched_prefill) return PrefillLogits{};
    if (family_.prefill_needs_fallback != nullptr) {
      settings::ScopedSettings scope(&settings_.settings);
      if (family_.prefill_needs_fallback(handle_)) return PrefillLogits{};
    }
    if (tokens.size() > uint64_t{INT32_MAX}) {
      return engine_fail(NativeErrorKind::ExecutionFailed, "prompt length does not fit backend ABI");
    }
    const std::atomic<bool>* a = cancel ? cancel->cancelled : nullptr;
    const std::atomic<bool>* b = cancel ? cancel->shutting_down : nullptr;
    // A null first flag means no cancellation. Moving shutting_down into the first slot keeps it
    // from being ignored when only that flag is given.
    if (a == nullptr) std::swap(a, b);  // a null first flag means no cancellation
    const float* logits = nullptr;
    {
      settings::ScopedSettings scope(&settings_.settings);
      logits = family_.prefill(handle_, tokens.data(), static_cast<int32_t>(tokens.size()), start,
                               a, b);
    }
    if (auto ok = check_native_status("prefill"); !ok) {
      causal_valid_ = false;
      return unexpected(std::move(ok).error());
    }
    // A null result after a cancellation flag was set is reported as Cancelled; otherwise it is
    // ExecutionFailed. Either way the causal state becomes invalid.
    if (logits == nullptr) {
      causal_valid_ = false;
      if (cancel && cancel->any_set()) {
        return engine_fail(NativeErrorKind::Cancelled, "prefill was cancelled");
      }
      return engine_fail(NativeErrorKind::ExecutionFailed,
                         std::string(family_.name) + " native prefill failed");
    }
    position_ += tokens.size();
    // The native buffer's vocab_ floats are copied into the returned vector.
    return PrefillLogits{std::vector<float>(logits, logits + vocab_)};
  }

  EngineResult<std::vector<float>> forward(TokenId token, int32_t position) override {
    // The position must equal position_ and be non-negative, so the later cast to uint32 never
    // sees a negative value.
    if (auto ok = check_causal_position("forward", position); !ok) {
      return unexpected(std::move(ok).error());
    }
    if (position_ == UINT64_MAX) {
      return engine_fail(NativeErrorKind::InvalidInput, "forward position overflow");
    }
    const float* logits = nullptr;
    {
      settings::ScopedSettings scope(&settings_.settings);
      logits = family_.forward(handle_, token, static_cast<uint32_t>(position));
    }
    if (auto ok = check_native_status("forward"); !ok) {
      causal_valid_ = false;
      return unexpected(std::move(ok).error());
    }
    if (logits == nullptr) {
      causal_valid_ = false;
      return engine_fail(NativeErrorKind::ExecutionFailed,
                         std::string(family_.name) + " backend forward at position " +
                             std::to_string(position) + " failed");
    }
    ++position_;
    return std::vector<float>(logits, logits + vocab_);
  }

  // Counters come straight from the native side, with no error-status check.
  CacheStats cache_stats() const override {
    CacheStats s;
    settings::ScopedSettings scope(&settings_.settings);
    family_.stats(handle_, &s.hits, &s.misses, &s.car_substitutions, &s.car_nvme_avoided);
    return s;
  }

  EngineResult<void> enable_expert_frequency() override {
    settings::ScopedSettings scope(&settings_.settings);
    if (gpu() != nullptr) family_.gpu_freq_enable(gpu());
    return {};
  }

  EngineResult<std::pair<uint32_t, uint32_t>> expert_frequency_shape() const override {
    int32_t rows = 0, experts = 0;
    settings::ScopedSettings scope(&settings_.settings);
    family_.gpu_freq_dims(gpu(), &rows, &experts);
    // Negative dimensions reported by the native side are clamped to 0.
    return std::pair<uint32_t, uint32_t>(static_cast<uint32_t>(std::max(rows, 0)),
                                         static_cast<uint32_t>(std::max(experts, 0)));
  }

  EngineResult<std::vector<uint32_t>> expert_frequency() const override {
    settings::ScopedSettings scope(&settings_.settings);
    int32_t rows = 0, experts = 0;
    family_.gpu_freq_dims(gpu(), &rows, &experts);
    // The product is computed in 64 bits from clamped dims: 60 rows × 256 experts copies 15,360
    // counts.
    const uint64_t count = uint64_t(std::max(rows, 0)) * uint64_t(std::max(experts, 0));
    if (count == 0) {
      return engine_fail(NativeErrorKind::ExecutionFailed,
                         std::string(family_.name) +
                             " backend reported no expert frequency dimensions");
    }
    const uint32_t* counts = family_.gpu_freq_counts(gpu());
    if (counts == nullptr) {
      return engine_fail(NativeErrorKind::ExecutionFailed,
                         std::string(family_.name) + " backend has no expert frequency data");
    }
    return std::vector<uint32_t>(counts, counts + count);
  }

 private:
  // May be null; enable_expert_frequency checks this before using it.
  NativeGpu* gpu() const { return family_.gpu(handle_); }

  // An empty native message falls back to the numeric status code.
  EngineResult<void> check_native_status(const char* operation) const {
    char text[kErrorBuffer] = {};
    int32_t code = 0;
    {
      settings::ScopedSettings scope(&settings_.settings);
      code = family_.gpu_last_error(gpu(), text, sizeof text);
    }
    if (code == 0) return {};
    const std::string prefix = std::string(family_.name) + " backend " + operation + " failed";
    if (text[0] == '\0') {
      return fail(NativeErrorKind::ExecutionFailed,
                  prefix + " with native status " + std::to_string(code));
    }
    return fail(NativeErrorKind::ExecutionFailed, prefix + ": " + text);
  }

  // Invalid state is reported first, then a negative position, then a position that is not exactly
  // position_.
  EngineResult<void> check_causal_position(const char* operation, int32_t requested) const {
    if (!causal_valid_) {
      return fail(NativeErrorKind::ExecutionFailed,
                  std::string("cannot ") + operation + " with invalid " + family_.name +
                      " causal state; reset is required");
    }
    if (requested < 0) {
      return fail(NativeErrorKind::InvalidInput,
                  std::string("negative ") + family_.name + " " + operation + " position");
    }
    if (uint64_t(requested) != position_) {
      return fail(NativeErrorKind::InvalidInput,
                  std::string("non-contiguous ") + family_.name + " " + operation + " position " +
                      std::to_string(requested) + "; expected " + std::to_string(position_));
    }
    return {};
  }

  const NativeFamily& family_;
  const BackendDescriptor& descriptor_;
  LoadSettings settings_;
  void* handle_;
  uint64_t vocab_;
  // The next position the native state expects. prefill and forward only advance it after success.
  uint64_t position_ = 0;
  // Becomes false when a native call fails partway. Only reset() makes it true again.
  bool causal_valid_ = true;
};

}  // namespace

EngineResult<std::unique_ptr<Backend>> load_native_backend(const NativeFamily& family,
                                                           const BackendDescriptor& descriptor,
                                                           const std::string& model_path,
                                                           const LoadSettings& given) {
  // The given settings are copied and turned into an overlay, and that copy is moved into the
  // backend on success.
  LoadSettings settings = LoadSettings(given).to_overlay();
  // A NUL byte inside the path would silently cut short the C string handed to the native loader.
  if (model_path.find('\0') != std::string::npos) {
    return engine_fail(NativeErrorKind::ExecutionFailed, "model path contains NUL");
  }
  const std::string name = family.name;
  void* handle = nullptr;
  {
    settings::ScopedSettings scope(&settings.settings);
    handle = family.load(model_path.c_str(), settings.device);
  }
  if (handle == nullptr) {
    return engine_fail(NativeErrorKind::ExecutionFailed,
                       name + " backend failed to load model (see runtime diagnostics)");
  }
  // Frees the handle under the same settings scope on each failure path after a successful load.
  auto release = [&] {
    settings::ScopedSettings scope(&settings.settings);
    family.free(handle);
  };
  char text[kErrorBuffer] = {};
  int32_t code = 0;
  {
    settings::ScopedSettings scope(&settings.settings);
    code = family.gpu_last_error(family.gpu(handle), text, sizeof text);
  }
  if (code != 0) {
    release();
    return engine_fail(NativeErrorKind::ExecutionFailed,
                       name + " backend initialization failed: " + text);
  }
  const uint64_t vocab = family.vocab_size(handle);
  // A vocab of 0 would make every logits copy empty, so it is refused here.
  if (vocab == 0) {
    release();
    return engine_fail(NativeErrorKind::ExecutionFailed,
                       name + " backend reported invalid vocab size 0");
  }
  return std::unique_ptr<Backend>(
      std::make_unique<NativeBackend>(family, descriptor, std::move(settings), handle, vocab));
}

EngineResult<RuntimeProbe> probe_native_device(const NativeFamily& family, int32_t device_index) {
  RuntimeInfo info{};
  // struct_size is set to this side's RuntimeInfo size before the native probe fills the struct.
  info.struct_size = sizeof(RuntimeInfo);
  char text[kErrorBuffer] = {};
  // Any non-zero probe result is a failure, with the native message appended when one was written.
  if (family.probe(device_index, &info, text, sizeof text) != 0) {
    const std::string failed = std::string(family.name) + " backend runtime probe failed";
    return engine_fail(NativeErrorKind::ExecutionFailed,
                       text[0] != '\0' ? failed + ": " + text : failed);
  }
  return runtime_probe_from_info(info);
}

}  // namespace parvelin::backends
