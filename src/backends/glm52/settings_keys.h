// The GLM-5.2 backend's short names of the run settings it reads from its settings overlay;
// each key is named once, with its kind, range and default, in settings/setting_keys.h.
#pragma once

#include "settings/setting_keys.h"

namespace parvelin::glm52 {

inline constexpr const char* kGlmRef = settings::kGlmRefKey;
inline constexpr const char* kGlmDbg = settings::kGlmDbgKey;
inline constexpr const char* kGlmNeox = settings::kGlmNeoxKey;
inline constexpr const char* kGlmIndexNeox = settings::kGlmIndexNeoxKey;
inline constexpr const char* kGlmDsa = settings::kGlmDsaKey;
inline constexpr const char* kGlmDecodeGroupedAttn = settings::kGlmDecodeGroupedAttnKey;
inline constexpr const char* kGlmStagedAttn = settings::kGlmStagedAttnKey;
inline constexpr const char* kGlmAttnOld = settings::kGlmAttnOldKey;
inline constexpr const char* kGlmDecodeQ8Dp4a = settings::kGlmDecodeQ8Dp4aKey;
inline constexpr const char* kGlmSkipExperts = settings::kGlmSkipExpertsKey;
inline constexpr const char* kGlmSkipShared = settings::kGlmSkipSharedKey;
inline constexpr const char* kGlmTrace = settings::kGlmTraceKey;
inline constexpr const char* kGlmTracePos = settings::kGlmTracePosKey;
inline constexpr const char* kGlmRouteTrace = settings::kGlmRouteTraceKey;
inline constexpr const char* kGlmDropShare = settings::kGlmDropShareKey;
inline constexpr const char* kGlmResidentOnly = settings::kGlmResidentOnlyKey;
inline constexpr const char* kGlmPhased = settings::kGlmPhasedKey;
inline constexpr const char* kGlmExpertOverlap = settings::kGlmExpertOverlapKey;
inline constexpr const char* kGlmKeepHostWeights = settings::kGlmKeepHostWeightsKey;
inline constexpr const char* kGlmPrefillHipblaslt = settings::kGlmPrefillHipblasltKey;
inline constexpr const char* kCarInPrompt = settings::kCarInPromptKey;
inline constexpr const char* kCarWeightProtect = settings::kCarWeightProtectKey;
inline constexpr const char* kDebug = settings::kDebugKey;
inline constexpr const char* kBackfill = settings::kBackfillKey;

}  // namespace parvelin::glm52
