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

// Debug output of the GLM-5.2 and DeepSeek-4 drivers: 0 none, higher levels print more.
inline constexpr const char* kDebugKey = "DORV_DEBUG";
// GLM-5.2's host routing: a route whose share of the routing weight reaches this is never
// substituted by cache-aware routing (0: none is protected).
inline constexpr const char* kCarWeightProtectKey = "DORV_CAR_WEIGHT_PROTECT";
// The GLM-5.2 driver's choices of decode kernels, its CPU reference, trace output and host routing
// (DORV_GLM_DROP_SHARE: the routing-weight share below which a missing expert is dropped). Flags
// with an empty default count as set when present at all.
inline constexpr const char* kGlmRefKey = "DORV_GLM_REF";
inline constexpr const char* kGlmDbgKey = "DORV_GLM_DBG";
inline constexpr const char* kGlmNeoxKey = "DORV_GLM_NEOX";
inline constexpr const char* kGlmIndexNeoxKey = "DORV_GLM_INDEX_NEOX";
inline constexpr const char* kGlmDsaKey = "DORV_GLM_DSA";
inline constexpr const char* kGlmDecodeGroupedAttnKey = "DORV_GLM_DECODE_GROUPED_ATTN";
inline constexpr const char* kGlmStagedAttnKey = "DORV_GLM_STAGED_ATTN";
inline constexpr const char* kGlmAttnOldKey = "DORV_GLM_ATTN_OLD";
inline constexpr const char* kGlmDecodeQ8Dp4aKey = "DORV_GLM_DECODE_Q8_DP4A";
inline constexpr const char* kGlmSkipExpertsKey = "DORV_GLM_SKIP_EXPERTS";
inline constexpr const char* kGlmSkipSharedKey = "DORV_GLM_SKIP_SHARED";
inline constexpr const char* kGlmTraceKey = "DORV_GLM_TRACE";
inline constexpr const char* kGlmTracePosKey = "DORV_GLM_TRACE_POS";
inline constexpr const char* kGlmRouteTraceKey = "DORV_GLM_ROUTE_TRACE";
inline constexpr const char* kGlmDropShareKey = "DORV_GLM_DROP_SHARE";
inline constexpr const char* kGlmResidentOnlyKey = "DORV_GLM_RESIDENT_ONLY";
inline constexpr const char* kGlmPhasedKey = "DORV_GLM_PHASED";
inline constexpr const char* kGlmExpertOverlapKey = "DORV_GLM_EXPERT_OVERLAP";
inline constexpr const char* kGlmKeepHostWeightsKey = "DORV_GLM_KEEP_HOST_WEIGHTS";
inline constexpr const char* kGlmF32WeightsKey = "DORV_GLM_F32_WEIGHTS";
// The DeepSeek-4 driver's choices of kernels and libraries and its debugging limits; a window or
// layer count absent keeps the model's own. DORV_DS4_GPU_LOGITS: "serial", or a number that is
// not 0 for the parallel output head.
inline constexpr const char* kDs4AttnWindowKey = "DORV_DS4_ATTN_WINDOW";
inline constexpr const char* kDs4MaxLayerKey = "DORV_DS4_MAX_LAYER";
inline constexpr const char* kDs4AttnOnlyKey = "DORV_DS4_ATTN_ONLY";
inline constexpr const char* kDs4DebugRouteKey = "DORV_DS4_DEBUG_ROUTE";
inline constexpr const char* kDs4SkipRoutedKey = "DORV_DS4_SKIP_ROUTED";
inline constexpr const char* kDs4SkipSharedKey = "DORV_DS4_SKIP_SHARED";
inline constexpr const char* kDs4GpuLogitsKey = "DORV_DS4_GPU_LOGITS";
inline constexpr const char* kDs4CompAttnKey = "DORV_DS4_COMP_ATTN";
inline constexpr const char* kDs4IndexerKey = "DORV_DS4_INDEXER";
inline constexpr const char* kDs4IndexerUploadKey = "DORV_DS4_INDEXER_UPLOAD";
inline constexpr const char* kDs4FuseCompProjKey = "DORV_DS4_FUSE_COMP_PROJ";
inline constexpr const char* kDs4OutQ8Key = "DORV_DS4_OUT_Q8";
inline constexpr const char* kDs4FuseOutAKey = "DORV_DS4_FUSE_OUT_A";
inline constexpr const char* kDs4FuseSharedGateUpKey = "DORV_DS4_FUSE_SHARED_GATE_UP";
inline constexpr const char* kDs4F16HipblasKey = "DORV_DS4_F16_HIPBLAS";
inline constexpr const char* kDs4PrefillF16GemmKey = "DORV_DS4_PREFILL_F16_GEMM";
inline constexpr const char* kDs4PrefillF16OutAKey = "DORV_DS4_PREFILL_F16_OUT_A";
inline constexpr const char* kDs4PrefillF16SharedKey = "DORV_DS4_PREFILL_F16_SHARED";
inline constexpr const char* kDs4PrewarmHipblasKey = "DORV_DS4_PREWARM_HIPBLAS";
inline constexpr const char* kDs4IdxBatchKey = "DORV_DS4_IDX_BATCH";
// The shared expert launches of GLM-5.2 and DeepSeek-4: rows per block (1, 2, 4, 8 or 16) and
// staging and kernel choices.
inline constexpr const char* kExpertRpbKey = "DORV_EXPERT_RPB";
inline constexpr const char* kExpertFastQ4mKey = "DORV_EXPERT_FAST_Q4M";
inline constexpr const char* kExpertNoFusedGateUpKey = "DORV_EXPERT_NO_FUSED_GATE_UP";
inline constexpr const char* kExpertNoPtrUploadKey = "DORV_EXPERT_NO_PTR_UPLOAD";
inline constexpr const char* kExpertSeqKey = "DORV_EXPERT_SEQ";
inline constexpr const char* kExpertStageKey = "DORV_EXPERT_STAGE";
inline constexpr const char* kExpertStageMemsetKey = "DORV_EXPERT_STAGE_MEMSET";
inline constexpr const char* kExpertStageMemsetTinyKey = "DORV_EXPERT_STAGE_MEMSET_TINY";
inline constexpr const char* kExpertStageOnlyKey = "DORV_EXPERT_STAGE_ONLY";
inline constexpr const char* kExpertStageOnlyNoZeroKey = "DORV_EXPERT_STAGE_ONLY_NO_ZERO";
inline constexpr const char* kF32MatvecSingleKey = "DORV_F32_MATVEC_SINGLE";
inline constexpr const char* kQkMatvecSingleKey = "DORV_QK_MATVEC_SINGLE";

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

inline constexpr std::array<SettingKey, 97> kSettingKeys = {{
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
    {kDebugKey, SettingKind::kInteger, std::nullopt, std::nullopt, "0"},
    {kCarWeightProtectKey, SettingKind::kFloat, std::nullopt, std::nullopt, "0.35"},
    {kGlmRefKey, SettingKind::kFlag, std::nullopt, std::nullopt, ""},
    {kGlmDbgKey, SettingKind::kFlag, std::nullopt, std::nullopt, ""},
    {kGlmNeoxKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kGlmIndexNeoxKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kGlmDsaKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kGlmDecodeGroupedAttnKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kGlmStagedAttnKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kGlmAttnOldKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kGlmDecodeQ8Dp4aKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kGlmSkipExpertsKey, SettingKind::kFlag, std::nullopt, std::nullopt, ""},
    {kGlmSkipSharedKey, SettingKind::kFlag, std::nullopt, std::nullopt, ""},
    {kGlmTraceKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kGlmTracePosKey, SettingKind::kInteger, std::nullopt, std::nullopt, ""},
    {kGlmRouteTraceKey, SettingKind::kFlag, std::nullopt, std::nullopt, ""},
    {kGlmDropShareKey, SettingKind::kFloat, std::nullopt, std::nullopt, "0"},
    {kGlmResidentOnlyKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kGlmPhasedKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kGlmExpertOverlapKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kGlmKeepHostWeightsKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kGlmF32WeightsKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kDs4AttnWindowKey, SettingKind::kInteger, 0.0, kInt32Max, ""},
    {kDs4MaxLayerKey, SettingKind::kInteger, 1.0, std::nullopt, ""},
    {kDs4AttnOnlyKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kDs4DebugRouteKey, SettingKind::kFlag, std::nullopt, std::nullopt, ""},
    {kDs4SkipRoutedKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kDs4SkipSharedKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kDs4GpuLogitsKey, SettingKind::kChoice, std::nullopt, std::nullopt, "0"},
    {kDs4CompAttnKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kDs4IndexerKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kDs4IndexerUploadKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kDs4FuseCompProjKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kDs4OutQ8Key, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kDs4FuseOutAKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kDs4FuseSharedGateUpKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kDs4F16HipblasKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kDs4PrefillF16GemmKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kDs4PrefillF16OutAKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kDs4PrefillF16SharedKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kDs4PrewarmHipblasKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kDs4IdxBatchKey, SettingKind::kFlag, std::nullopt, std::nullopt, "1"},
    {kExpertRpbKey, SettingKind::kInteger, 1.0, 16.0, "8"},
    {kExpertFastQ4mKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kExpertNoFusedGateUpKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kExpertNoPtrUploadKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kExpertSeqKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kExpertStageKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kExpertStageMemsetKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kExpertStageMemsetTinyKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kExpertStageOnlyKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kExpertStageOnlyNoZeroKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kF32MatvecSingleKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
    {kQkMatvecSingleKey, SettingKind::kFlag, std::nullopt, std::nullopt, "0"},
}};

// The table's record of a key; null for a name that is not a setting of this system.
constexpr const SettingKey* find_setting_key(std::string_view name) {
  for (const SettingKey& key : kSettingKeys) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

}  // namespace parvelin::settings
