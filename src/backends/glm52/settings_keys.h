// Names of the run settings the GLM-5.2 backend reads from its settings overlay.
#pragma once

#include "settings/setting_keys.h"

namespace parvelin::glm52 {

inline constexpr const char* kGlmRef = "DORV_GLM_REF";
inline constexpr const char* kGlmDbg = "DORV_GLM_DBG";
inline constexpr const char* kGlmNeox = "DORV_GLM_NEOX";
inline constexpr const char* kGlmIndexNeox = "DORV_GLM_INDEX_NEOX";
inline constexpr const char* kGlmDsa = "DORV_GLM_DSA";
inline constexpr const char* kGlmDecodeGroupedAttn = "DORV_GLM_DECODE_GROUPED_ATTN";
inline constexpr const char* kGlmStagedAttn = "DORV_GLM_STAGED_ATTN";
inline constexpr const char* kGlmAttnOld = "DORV_GLM_ATTN_OLD";
inline constexpr const char* kGlmDecodeQ8Dp4a = "DORV_GLM_DECODE_Q8_DP4A";
inline constexpr const char* kGlmSkipExperts = "DORV_GLM_SKIP_EXPERTS";
inline constexpr const char* kGlmSkipShared = "DORV_GLM_SKIP_SHARED";
inline constexpr const char* kGlmTrace = "DORV_GLM_TRACE";
inline constexpr const char* kGlmTracePos = "DORV_GLM_TRACE_POS";
inline constexpr const char* kGlmRouteTrace = "DORV_GLM_ROUTE_TRACE";
inline constexpr const char* kGlmDropShare = "DORV_GLM_DROP_SHARE";
inline constexpr const char* kGlmResidentOnly = "DORV_GLM_RESIDENT_ONLY";
inline constexpr const char* kGlmPhased = "DORV_GLM_PHASED";
inline constexpr const char* kGlmExpertOverlap = "DORV_GLM_EXPERT_OVERLAP";
inline constexpr const char* kGlmKeepHostWeights = "DORV_GLM_KEEP_HOST_WEIGHTS";
inline constexpr const char* kGlmPrefillHipblaslt = settings::kGlmPrefillHipblasltKey;
inline constexpr const char* kCarInPrompt = "DORV_CAR_IN_PROMPT";
inline constexpr const char* kCarWeightProtect = "DORV_CAR_WEIGHT_PROTECT";
inline constexpr const char* kDebug = "DORV_DEBUG";
inline constexpr const char* kBackfill = "DORV_BACKFILL";

}  // namespace parvelin::glm52
