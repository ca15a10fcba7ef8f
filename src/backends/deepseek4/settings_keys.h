// Names of the run settings the DeepSeek-4 backend reads from its settings overlay.
#pragma once

namespace parvelin::deepseek4 {

inline constexpr const char* kDs4AttnWindow = "DORV_DS4_ATTN_WINDOW";
inline constexpr const char* kDs4MaxLayer = "DORV_DS4_MAX_LAYER";
inline constexpr const char* kDs4AttnOnly = "DORV_DS4_ATTN_ONLY";
inline constexpr const char* kDs4DebugRoute = "DORV_DS4_DEBUG_ROUTE";
inline constexpr const char* kDs4SkipRouted = "DORV_DS4_SKIP_ROUTED";
inline constexpr const char* kDs4SkipShared = "DORV_DS4_SKIP_SHARED";
inline constexpr const char* kDs4GpuLogits = "DORV_DS4_GPU_LOGITS";
inline constexpr const char* kDs4CompAttn = "DORV_DS4_COMP_ATTN";
inline constexpr const char* kDs4Indexer = "DORV_DS4_INDEXER";
inline constexpr const char* kDs4IndexerUpload = "DORV_DS4_INDEXER_UPLOAD";
inline constexpr const char* kDs4FuseCompProj = "DORV_DS4_FUSE_COMP_PROJ";
inline constexpr const char* kDs4OutQ8 = "DORV_DS4_OUT_Q8";
inline constexpr const char* kDs4FuseOutA = "DORV_DS4_FUSE_OUT_A";
inline constexpr const char* kDs4FuseSharedGateUp = "DORV_DS4_FUSE_SHARED_GATE_UP";
inline constexpr const char* kDs4PrefillF16Gemm = "DORV_DS4_PREFILL_F16_GEMM";
inline constexpr const char* kDs4PrefillF16OutA = "DORV_DS4_PREFILL_F16_OUT_A";
inline constexpr const char* kDs4PrefillF16Shared = "DORV_DS4_PREFILL_F16_SHARED";
inline constexpr const char* kDs4PrewarmHipblas = "DORV_DS4_PREWARM_HIPBLAS";
inline constexpr const char* kDs4IdxBatch = "DORV_DS4_IDX_BATCH";
inline constexpr const char* kCarInPrompt = "DORV_CAR_IN_PROMPT";
inline constexpr const char* kDebug = "DORV_DEBUG";

}  // namespace parvelin::deepseek4
