// Coherence checks: let the loaded model answer a chat prompt greedily and judge the text by a
// marker and, for some checks, an exact count of non-empty lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_report.h"
#include "bench/measured_run.h"

namespace parvelin::bench {

struct CoherenceJudgement {
  bool marker_passed = false;
  uint64_t actual_nonempty_lines = 0;
  bool structure_passed = false;
};

// A marker of ASCII digits must appear as a whole run of digits; any other marker is found
// case-insensitively anywhere in the text.
bool marker_present(std::string_view marker, std::string_view output);
uint64_t count_nonempty_lines(std::string_view output);
// Full Unicode lower-case mapping, final sigma included.
std::string unicode_lowercase(std::string_view text);

CoherenceJudgement judge_coherence(const SmokeCheck& check, std::string_view output);

template <class Engine>
Expected<SmokeResult> run_coherence_check(Engine& engine, const std::vector<TokenId>& prompt,
                                          const std::vector<TokenId>& stop_tokens,
                                          uint64_t max_generation_tokens, const SmokeCheck& check) {
  if (max_generation_tokens == 0) return fail("smoke test requires at least one generation token");
  auto sample = run_iteration(engine, prompt, stop_tokens, max_generation_tokens, true, true, 0);
  if (!sample) return unexpected(std::move(sample).error());
  if (!sample->generation) return fail("smoke test did not run generation");
  std::string output = sample->output.value_or("");
  CoherenceJudgement j = judge_coherence(check, output);
  SmokeResult r;
  r.name = check.name;
  r.prompt_tokens = prompt.size();
  r.max_generation_tokens = max_generation_tokens;
  r.thinking = check.thinking;
  r.generated_tokens = sample->generation->tokens;
  r.prefill_mode = sample->prefill_mode;
  r.prefill_seconds = sample->prefill.seconds;
  r.generation_seconds = sample->generation->seconds;
  r.stopped_on_token = sample->stopped_on_token;
  r.expected = check.expected;
  r.expected_nonempty_lines = check.expected_nonempty_lines;
  r.actual_nonempty_lines = j.actual_nonempty_lines;
  r.marker_passed = j.marker_passed;
  r.structure_passed = j.structure_passed;
  r.output = std::move(output);
  r.passed = j.marker_passed && j.structure_passed;
  return r;
}

}  // namespace parvelin::bench
