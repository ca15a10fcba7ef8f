// The DeepSeek-4 backend's short names of the run settings it reads from its settings overlay;
// each key is named once, with its kind, range and default, in settings/setting_keys.h.
#pragma once

#include "settings/setting_keys.h"

namespace parvelin::deepseek4 {

inline constexpr const char* kDs4AttnWindow = settings::kDs4AttnWindowKey;
inline constexpr const char* kDs4MaxLayer = settings::kDs4MaxLayerKey;
inline constexpr const char* kDs4AttnOnly = settings::kDs4AttnOnlyKey;
inline constexpr const char* kDs4DebugRoute = settings::kDs4DebugRouteKey;
inline constexpr const char* kDs4SkipRouted = settings::kDs4SkipRoutedKey;
inline constexpr const char* kDs4SkipShared = settings::kDs4SkipSharedKey;
inline constexpr const char* kDs4GpuLogits = settings::kDs4GpuLogitsKey;
inline constexpr const char* kDs4CompAttn = settings::kDs4CompAttnKey;
inline constexpr const char* kDs4Indexer = settings::kDs4IndexerKey;
inline constexpr const char* kDs4IndexerUpload = settings::kDs4IndexerUploadKey;
inline constexpr const char* kDs4FuseCompProj = settings::kDs4FuseCompProjKey;
inline constexpr const char* kDs4OutQ8 = settings::kDs4OutQ8Key;
inline constexpr const char* kDs4FuseOutA = settings::kDs4FuseOutAKey;
inline constexpr const char* kDs4FuseSharedGateUp = settings::kDs4FuseSharedGateUpKey;
inline constexpr const char* kDs4PrefillF16Gemm = settings::kDs4PrefillF16GemmKey;
inline constexpr const char* kDs4PrefillF16OutA = settings::kDs4PrefillF16OutAKey;
inline constexpr const char* kDs4PrefillF16Shared = settings::kDs4PrefillF16SharedKey;
inline constexpr const char* kDs4PrewarmHipblas = settings::kDs4PrewarmHipblasKey;
inline constexpr const char* kDs4IdxBatch = settings::kDs4IdxBatchKey;
inline constexpr const char* kCarInPrompt = settings::kCarInPromptKey;
inline constexpr const char* kDebug = settings::kDebugKey;

}  // namespace parvelin::deepseek4
