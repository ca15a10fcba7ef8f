// One timed iteration (prefill, then greedy decoding with the cache counters read around each
// phase) and one measured case (warm-ups, measured iterations, statistics). Written against any
// engine with the facade's operations so that the timing rules can be exercised without a model.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bench/measurement.h"
#include "common/error.h"
#include "common/format.h"
#include "common/text.h"
#include "engine/prefill.h"
#include "engine/token.h"

namespace parvelin::bench {

struct CaseSettings {
  uint64_t generation_tokens = 0;
  uint64_t warmup_iterations = 0;
  uint64_t iterations = 0;
  bool stop_on_eos = false;
  bool show_output = false;
};

// Index of the largest finite logit, lowest index on ties; fails when none is finite.
Expected<TokenId> greedy_token(const std::vector<float>& logits);

namespace detail {

inline constexpr int64_t kPositionLimit = int64_t{1} << 31;

inline double elapsed_seconds(std::chrono::steady_clock::time_point start) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  if (ns < 0) ns = 0;
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

inline Expected<void> check_logits(const char* phase, size_t got, uint64_t vocab) {
  if (got != vocab) {
    return fail(std::string(phase) + " returned " + std::to_string(got) +
                " logits for vocabulary size " + std::to_string(vocab));
  }
  return {};
}

template <class R>
Unexpected<Error> engine_error(R&& result) {
  return {Error(std::forward<R>(result).error().message)};
}

template <class Engine>
Expected<void> restart(Engine& engine, size_t prompt_length) {
  if (auto r = engine.reset(); !r) return engine_error(std::move(r));
  if (auto r = engine.set_prompt_length(prompt_length); !r) return engine_error(std::move(r));
  return {};
}

}  // namespace detail

template <class Engine>
Expected<SampleRecord> run_iteration(Engine& engine, const std::vector<TokenId>& prompt,
                                     const std::vector<TokenId>& stop_tokens,
                                     uint64_t generation_tokens, bool stop_on_stop_token,
                                     bool decode_output, uint64_t iteration) {
  using Clock = std::chrono::steady_clock;
  const uint64_t vocab = engine.vocab_size();
  SampleRecord record;
  record.iteration = iteration;
  if (auto r = detail::restart(engine, prompt.size()); !r) return unexpected(std::move(r).error());
  CacheStats before = engine.cache_stats();
  auto start = Clock::now();
  auto batched = engine.prefill_at(prompt, 0);
  if (!batched) return detail::engine_error(std::move(batched));
  double prefill_seconds = detail::elapsed_seconds(start);
  auto run = finish_prefill<Error>(
      std::move(*batched), prompt.size(),
      [&]() -> Expected<void> {
        // Declined: the declined call is not part of the measurement.
        record.prefill_mode = PrefillMode::kSequentialFallback;
        if (auto r = detail::restart(engine, prompt.size()); !r) return r;
        before = engine.cache_stats();
        start = Clock::now();
        return {};
      },
      [&](size_t i) -> Expected<std::vector<float>> {
        if (static_cast<int64_t>(i) >= detail::kPositionLimit) {
          return fail("prompt position exceeds i32");
        }
        auto step = engine.forward(prompt[i], static_cast<int32_t>(i));
        if (!step) return detail::engine_error(std::move(step));
        if (auto r = detail::check_logits("sequential prefill", step->size(), vocab); !r) {
          return unexpected(std::move(r).error());
        }
        return std::move(*step);
      });
  if (!run) return unexpected(std::move(run).error());
  std::vector<float> logits = std::move(run->logits);
  if (run->path == PrefillPath::kTokenByToken) {
    prefill_seconds = detail::elapsed_seconds(start);
  } else if (auto r = detail::check_logits("prefill", logits.size(), vocab); !r) {
    return unexpected(std::move(r).error());
  }
  record.prefill = {prompt.size(), prefill_seconds,
                    tokens_per_second(prompt.size(), prefill_seconds),
                    cache_delta(before, engine.cache_stats())};
  if (generation_tokens == 0) return record;

  CacheStats gen_before = engine.cache_stats();
  start = Clock::now();
  std::vector<TokenId> generated;
  generated.reserve(generation_tokens);
  for (uint64_t k = 0;; ++k) {
    auto token = greedy_token(logits);
    if (!token) return unexpected(std::move(token).error());
    if (stop_on_stop_token &&
        std::find(stop_tokens.begin(), stop_tokens.end(), *token) != stop_tokens.end()) {
      record.stopped_on_token = *token;
      break;
    }
    generated.push_back(*token);
    const int64_t position = static_cast<int64_t>(prompt.size()) + static_cast<int64_t>(k);
    if (position >= detail::kPositionLimit) return fail("generation position exceeds i32");
    auto step = engine.forward(*token, static_cast<int32_t>(position));
    if (!step) return detail::engine_error(std::move(step));
    logits = std::move(*step);
    if (auto r = detail::check_logits("generation", logits.size(), vocab); !r) {
      return unexpected(std::move(r).error());
    }
    if (k + 1 == generation_tokens) break;
  }
  double seconds = detail::elapsed_seconds(start);
  CacheStats gen_after = engine.cache_stats();
  record.generation =
      PhaseMeasurement{generated.size(), seconds, tokens_per_second(generated.size(), seconds),
                       cache_delta(gen_before, gen_after)};
  if (decode_output) {
    std::string text;
    for (TokenId t : generated) text += engine.token_text(static_cast<int32_t>(t));
    // Tokens are bytes and the last one may end inside a character: the stored text is valid
    // UTF-8, so the printed output and the report show U+FFFD where a character was cut.
    record.output = lossy_utf8(text);
  }
  return record;
}

template <class Engine>
Expected<CaseReport> run_measured_case(Engine& engine, const std::vector<TokenId>& prompt,
                                       std::optional<uint64_t> requested_prompt_tokens,
                                       const std::vector<TokenId>& stop_tokens,
                                       const CaseSettings& settings, std::ostream& out,
                                       std::ostream& err) {
  if (prompt.empty()) return fail("cannot benchmark an empty prompt");
  if (settings.iterations == 0) return fail("benchmark requires at least one measured iteration");
  for (uint64_t w = 1; w <= settings.warmup_iterations; ++w) {
    err << "  warmup " << w << "/" << settings.warmup_iterations << " ...\n";
    auto r = run_iteration(engine, prompt, stop_tokens, settings.generation_tokens,
                           settings.stop_on_eos, false, 0);
    if (!r) return unexpected(std::move(r).error());
  }
  CaseReport report;
  for (uint64_t i = 1; i <= settings.iterations; ++i) {
    err << "  iteration " << i << "/" << settings.iterations << " ...\n";
    auto sample = run_iteration(engine, prompt, stop_tokens, settings.generation_tokens,
                                settings.stop_on_eos, settings.show_output, i);
    if (!sample) return unexpected(std::move(sample).error());
    err << "    prefill: " << fixed(sample->prefill.seconds, 3) << "s, "
        << fixed(sample->prefill.tokens_per_second, 1) << " tok/s ("
        << prefill_mode_progress(sample->prefill_mode) << ")\n";
    if (const auto& g = sample->generation) {
      err << "    generate: " << fixed(g->seconds, 3) << "s, " << fixed(g->tokens_per_second, 2)
          << " tok/s (" << g->tokens << " steps)\n";
    }
    if (sample->output) {
      out << "\n--- generated output (iteration " << i << ") ---\n" << *sample->output << "\n\n";
    }
    report.samples.push_back(std::move(*sample));
  }
  auto summary = summarize_case(report.samples);
  if (!summary) return unexpected(std::move(summary).error());
  report.requested_prompt_tokens = requested_prompt_tokens;
  report.actual_prompt_tokens = prompt.size();
  report.requested_generation_tokens = settings.generation_tokens;
  report.summary = *summary;
  return report;
}

}  // namespace parvelin::bench
