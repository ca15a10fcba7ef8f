/*
 * Turns raw per-iteration measurements into summary statistics. summarize_case splits each
 * SampleRecord into its prefill phase and, where present, its generation phase. summarize_phase
 * pools a phase's cache counters with saturation and passes its seconds and rates to
 * summarize_values, which computes mean, median, extremes and population standard deviation. An
 * error from an inner call becomes the outer result unchanged.
 */
#include "bench/measurement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace parvelin::bench {
namespace {

// Clamps at the uint64_t maximum instead of wrapping, e.g. max - 1 plus 5 gives max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Ascending in the total order of doubles, so -0.0 sorts before +0.0.
bool total_less(double a, double b) {
  // Equal values differ only in sign when both are zeros; only -0.0 against +0.0 returns true.
  if (a == b) return std::signbit(a) && !std::signbit(b);
  return a < b;
}

}  // namespace

const char* prefill_mode_json(PrefillMode mode) {
  return mode == PrefillMode::kModelNative ? "model-native" : "sequential-fallback";
}

const char* prefill_mode_progress(PrefillMode mode) {
  return mode == PrefillMode::kModelNative ? "ModelNative" : "SequentialFallback";
}

CacheStats cache_delta(const CacheStats& before, const CacheStats& after) {
  return {saturating_sub(after.hits, before.hits), saturating_sub(after.misses, before.misses),
          saturating_sub(after.car_substitutions, before.car_substitutions),
          saturating_sub(after.car_nvme_avoided, before.car_nvme_avoided)};
}

// A non-positive or NaN duration fails the comparison and yields 0 rather than infinity or NaN.
double tokens_per_second(uint64_t tokens, double seconds) {
  return seconds > 0.0 ? static_cast<double>(tokens) / seconds : 0.0;
}

Expected<SampleStats> summarize_values(const std::vector<double>& values) {
  if (values.empty()) return fail("cannot summarize an empty sample set");
  for (double v : values) {
    // Rejecting NaN here also keeps the sort comparator away from values it cannot order.
    if (!std::isfinite(v)) return fail("cannot summarize non-finite benchmark values");
  }
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end(), total_less);
  const size_t n = sorted.size();
  // Starting from -0.0 keeps a sum of only negative zeros at -0.0, where a +0.0 start would give
  // +0.0.
  double sum = -0.0;
  for (double v : sorted) sum += v;
  SampleStats s;
  s.mean = sum / static_cast<double>(n);
  // Even counts average the two middle values: {1, 2, 3, 4} gives (2 + 3) * 0.5 = 2.5.
  s.median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
  s.min = sorted.front();
  s.max = sorted.back();
  double squares = -0.0;
  for (double v : sorted) squares += (v - s.mean) * (v - s.mean);
  // Population deviation, divided by n: {2, 4} has mean 3, squares 2, stddev sqrt(2 / 2) = 1.
  s.stddev = std::sqrt(squares / static_cast<double>(n));
  return s;
}

Expected<PhaseSummary> summarize_phase(const std::vector<PhaseMeasurement>& phases) {
  std::vector<double> seconds, rates;
  PhaseSummary summary;
  for (const PhaseMeasurement& p : phases) {
    seconds.push_back(p.seconds);
    rates.push_back(p.tokens_per_second);
    CacheStats& t = summary.total_cache;
    t.hits = saturating_add(t.hits, p.cache.hits);
    t.misses = saturating_add(t.misses, p.cache.misses);
    t.car_substitutions = saturating_add(t.car_substitutions, p.cache.car_substitutions);
    t.car_nvme_avoided = saturating_add(t.car_nvme_avoided, p.cache.car_nvme_avoided);
  }
  // An empty phase list fails here with the empty-sample error.
  auto s = summarize_values(seconds);
  if (!s) return unexpected(std::move(s).error());
  auto r = summarize_values(rates);
  if (!r) return unexpected(std::move(r).error());
  summary.seconds = *s;
  summary.tokens_per_second = *r;
  uint64_t total = saturating_add(summary.total_cache.hits, summary.total_cache.misses);
  // Pooled over all samples, not an average of per-sample rates: 3 hits and 1 miss give 75.0; no
  // lookups give 0.
  summary.aggregate_hit_rate_percent = total == 0 ? 0.0
                                                  : static_cast<double>(summary.total_cache.hits) *
                                                        100.0 / static_cast<double>(total);
  return summary;
}

Expected<CaseSummary> summarize_case(const std::vector<SampleRecord>& samples) {
  if (samples.empty()) return fail("cannot summarize zero benchmark samples");
  std::vector<PhaseMeasurement> prefill, generation;
  for (const SampleRecord& s : samples) {
    prefill.push_back(s.prefill);
    // Generation is summarised only over samples that have it, so it may cover fewer than
    // sample_count.
    if (s.generation) generation.push_back(*s.generation);
  }
  CaseSummary summary;
  auto p = summarize_phase(prefill);
  if (!p) return unexpected(std::move(p).error());
  summary.prefill = *p;
  if (!generation.empty()) {
    auto g = summarize_phase(generation);
    if (!g) return unexpected(std::move(g).error());
    summary.generation = *g;
  }
  summary.sample_count = samples.size();
  return summary;
}

}  // namespace parvelin::bench
