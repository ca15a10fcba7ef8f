// Records of measured runs: one timed phase, one iteration's sample, and the statistics over a
// case's measured samples.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/backend.h"

namespace parvelin::bench {

// How the prompt reached the model: one batched prefill, or token by token after the engine
// declined batched prefill.
enum class PrefillMode { kModelNative, kSequentialFallback };

const char* prefill_mode_json(PrefillMode mode);      // "model-native"
const char* prefill_mode_progress(PrefillMode mode);  // "ModelNative"

struct PhaseMeasurement {
  uint64_t tokens = 0;
  double seconds = 0.0;
  double tokens_per_second = 0.0;
  CacheStats cache;
};

struct SampleRecord {
  uint64_t iteration = 0;  // 1-based for measured iterations, 0 otherwise
  PrefillMode prefill_mode = PrefillMode::kModelNative;
  PhaseMeasurement prefill;
  std::optional<PhaseMeasurement> generation;
  std::optional<uint32_t> stopped_on_token;
  std::optional<std::string> output;
};

struct SampleStats {
  double mean = 0.0, median = 0.0, min = 0.0, max = 0.0, stddev = 0.0;
};

struct PhaseSummary {
  SampleStats seconds;
  SampleStats tokens_per_second;
  CacheStats total_cache;
  double aggregate_hit_rate_percent = 0.0;
};

struct CaseSummary {
  uint64_t sample_count = 0;
  PhaseSummary prefill;
  std::optional<PhaseSummary> generation;
};

struct CaseReport {
  std::optional<uint64_t> requested_prompt_tokens;
  uint64_t actual_prompt_tokens = 0;
  uint64_t requested_generation_tokens = 0;
  std::vector<SampleRecord> samples;
  CaseSummary summary;
};

// Counter-by-counter after - before, 0 where a counter went down.
CacheStats cache_delta(const CacheStats& before, const CacheStats& after);
// tokens / seconds, 0 when no time elapsed.
double tokens_per_second(uint64_t tokens, double seconds);

Expected<SampleStats> summarize_values(const std::vector<double>& values);
Expected<PhaseSummary> summarize_phase(const std::vector<PhaseMeasurement>& phases);
Expected<CaseSummary> summarize_case(const std::vector<SampleRecord>& samples);

}  // namespace parvelin::bench
