// Every setting a run can carry, named once: presets, the settings map, the backends, the runtime
// underneath them and the programs all name a setting through these constants. The table beside
// them records each key's kind of value, the range its readers accept and the value they assume
// when the key is absent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace parvelin::settings {

inline constexpr const char* kDeviceKey = "DORV_DEVICE";
inline constexpr const char* kCacheMbKey = "DORV_CACHE_MB";
inline constexpr const char* kCacheReserveMbKey = "DORV_CACHE_RESERVE_MB";
inline constexpr const char* kCtxSizeKey = "DORV_CTX_SIZE";
inline constexpr const char* kCarThresholdKey = "DORV_CAR_THRESHOLD";
inline constexpr const char* kCarWarmupKey = "DORV_CAR_WARMUP";
inline constexpr const char* kCarInPromptKey = "DORV_CAR_IN_PROMPT";
inline constexpr const char* kCarMetricKey = "DORV_CAR_METRIC";
inline constexpr const char* kCarDampenKey = "DORV_CAR_DAMPEN";
inline constexpr const char* kCarRefreshKey = "DORV_CAR_REFRESH";
inline constexpr const char* kBatchedPrefillKey = "DORV_BATCHED_PREFILL";
inline constexpr const char* kPrefillApproximateKey = "DORV_PREFILL_APPROXIMATE";
inline constexpr const char* kPrefillWeightProtectKey = "DORV_PREFILL_WEIGHT_PROTECT";
inline constexpr const char* kPrefillChunkKey = "DORV_PREFILL_CHUNK";
inline constexpr const char* kPrefillProtectExpertsKey = "DORV_PREFILL_PROTECT_EXPERTS";
inline constexpr const char* kPrefillProfileKey = "DORV_PREFILL_PROFILE";
// The GLM-5.2 batched prefill's choices of kernels and libraries; each is on unless set to 0
// (DORV_GLM_ROPE_SPLIT: present at all selects the NeoX rotary pairing of the prefill).
inline constexpr const char* kGlmPrefillHipblasltKey = "DORV_GLM_PREFILL_HIPBLASLT";
inline constexpr const char* kGlmPrefillHipblasltTuneKey = "DORV_GLM_PREFILL_HIPBLASLT_TUNE";
inline constexpr const char* kGlmPrefillQ8Dp4aKey = "DORV_GLM_PREFILL_Q8_DP4A";
inline constexpr const char* kGlmPrefillBatchedAttnKey = "DORV_GLM_PREFILL_BATCHED_ATTN";
inline constexpr const char* kGlmPrefillBatchedDsaKey = "DORV_GLM_PREFILL_BATCHED_DSA";
inline constexpr const char* kGlmPrefillAbsorbBlasKey = "DORV_GLM_PREFILL_ABSORB_BLAS";
inline constexpr const char* kGlmPrefillQ2GroupedDp4aKey = "DORV_GLM_PREFILL_Q2_GROUPED_DP4A";
inline constexpr const char* kGlmPrefillQ2Dp4aKey = "DORV_GLM_PREFILL_Q2_DP4A";
inline constexpr const char* kGlmRopeSplitKey = "DORV_GLM_ROPE_SPLIT";
inline constexpr const char* kBackfillKey = "DORV_BACKFILL";
inline constexpr const char* kNextLayerBackfillKey = "DORV_NEXT_LAYER_BACKFILL";
inline constexpr const char* kNextLayerBackfillH2dGibsKey = "DORV_NEXT_LAYER_BACKFILL_H2D_GIBS";
inline constexpr const char* kNextLayerBackfillScaleKey = "DORV_NEXT_LAYER_BACKFILL_SCALE";
inline constexpr const char* kFreqProfileKey = "DORV_FREQ_PROFILE";
inline constexpr const char* kCacheSeedAllKey = "DORV_CACHE_SEED_ALL";
inline constexpr const char* kExpertPreloadRamKey = "DORV_EXPERT_PRELOAD_RAM";
inline constexpr const char* kDs4PrefillWindowKey = "DORV_DS4_PREFILL_WINDOW";
inline constexpr const char* kDs4PrefillWindowKKey = "DORV_DS4_PREFILL_WINDOW_K";
inline constexpr const char* kDs4PrefillWindowLayersKey = "DORV_DS4_PREFILL_WINDOW_LAYERS";
// The older name of the window's layer count, read when the newer one is absent.
inline constexpr const char* kDs4PrefillWindowWKey = "DORV_DS4_PREFILL_WINDOW_W";
inline constexpr const char* kParvelinDirectKey = "DORV_PARVELIN_DIRECT";
inline constexpr const char* kParvelinInflightKey = "DORV_PARVELIN_INFLIGHT";
inline constexpr const char* kPrefixCheckpointsKey = "DORV_PREFIX_CHECKPOINTS";
inline constexpr const char* kQwenGqaSplitKey = "DORV_QWEN_GQA_SPLIT";
// Defaults to the value of DORV_QWEN_GQA_SPLIT.
inline constexpr const char* kQwenGqaF16KvKey = "DORV_QWEN_GQA_F16_KV";
inline constexpr const char* kQwenGqaSplitMinCtxKey = "DORV_QWEN_GQA_SPLIT_MIN_CTX";
// Defaults to 2048 with the F16 key/value cache, else 1024.
inline constexpr const char* kQwenGqaGroup8MinCtxKey = "DORV_QWEN_GQA_GROUP8_MIN_CTX";

enum class SettingKind {
  kInteger,  // [+-]digits
  kFloat,    // a decimal number
  kFlag,     // "1" or "0" as written by the programs
  kChoice,   // one of a few words
  kPath,     // a file path
};

struct SettingKey {
  std::string_view name;
  SettingKind kind;
  // Accepted range of a number; absent where the readers accept any value of the kind.
  std::optional<double> min;
  std::optional<double> max;
  // What readers assume when the key is absent; empty when absence has its own meaning.
  std::string_view default_text;
};

inline constexpr double kInt32Max = 2147483647.0;

inline constexpr std::array<SettingKey, 43> kSettingKeys = {{
    {kDeviceKey, SettingKind::kInteger, 0.0, kInt32Max, "0"},
    {kCacheMbKey, SettingKind::kInteger, 0.0, kInt32Max, ""},
    {kCacheReserveMbKey, SettingKind::kInteger, 0.0, std::nullopt, ""},
    {kCtxSizeKey, SettingKind::kInteger, 1.0, kInt32Max, ""},
    {kCarThresholdKey, SettingKind::kFloat, 0.0, 1.0, "1"},
    {kCarWarmupKey, SettingKind::kInteger, 0.0, kInt32Max, "0"},
    {kCarInPromptKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kCarMetricKey, SettingKind::kChoice, std::nullopt, std::nullopt, ""},
    {kCarDampenKey, SettingKind::kInteger, std::nullopt, std::nullopt, "0"},
    {kCarRefreshKey, SettingKind::kChoice, std::nullopt, std::nullopt, ""},
    {kBatchedPrefillKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kPrefillApproximateKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kPrefillWeightProtectKey, SettingKind::kFloat, 0.0, 1.0, "0.3"},
    {kPrefillChunkKey, SettingKind::kInteger, 1.0, std::nullopt, "2048"},
    {kPrefillProtectExpertsKey, SettingKind::kInteger, 0.0, std::nullopt, "4"},
    {kPrefillProfileKey, SettingKind::kFlag, std::nullopt, std::nullopt, ""},
    {kGlmPrefillHipblasltKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kGlmPrefillHipblasltTuneKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kGlmPrefillQ8Dp4aKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kGlmPrefillBatchedAttnKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kGlmPrefillBatchedDsaKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kGlmPrefillAbsorbBlasKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kGlmPrefillQ2GroupedDp4aKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kGlmPrefillQ2Dp4aKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kGlmRopeSplitKey, SettingKind::kFlag, std::nullopt, std::nullopt, ""},
    {kBackfillKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kNextLayerBackfillKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kNextLayerBackfillH2dGibsKey, SettingKind::kFloat, 0.0, std::nullopt, "52"},
    {kNextLayerBackfillScaleKey, SettingKind::kFloat, 0.0, std::nullopt, "1"},
    {kFreqProfileKey, SettingKind::kPath, std::nullopt, std::nullopt, ""},
    {kCacheSeedAllKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kExpertPreloadRamKey, SettingKind::kChoice, std::nullopt, std::nullopt, "0"},
    {kDs4PrefillWindowKey, SettingKind::kFlag, std::nullopt, std::nullopt, ""},
    {kDs4PrefillWindowKKey, SettingKind::kInteger, 1.0, 4294967295.0, ""},
    {kDs4PrefillWindowLayersKey, SettingKind::kInteger, 1.0, 4294967295.0, ""},
    {kDs4PrefillWindowWKey, SettingKind::kInteger, 1.0, 4294967295.0, ""},
    {kParvelinDirectKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kParvelinInflightKey, SettingKind::kInteger, 1.0, std::nullopt, "32"},
    {kPrefixCheckpointsKey, SettingKind::kInteger, 0.0, 16.0, "2"},
    {kQwenGqaSplitKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kQwenGqaF16KvKey, SettingKind::kFlag, std::nullopt, std::nullopt, ""},
    {kQwenGqaSplitMinCtxKey, SettingKind::kInteger, 1.0, 262144.0, "1"},
    {kQwenGqaGroup8MinCtxKey, SettingKind::kInteger, 1.0, 262144.0, ""},
}};

// The table's record of a key; null for a name that is not a setting of this system.
constexpr const SettingKey* find_setting_key(std::string_view name) {
  for (const SettingKey& key : kSettingKeys) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

}  // namespace parvelin::settings
