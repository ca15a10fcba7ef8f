// The benchmark's report record: created once per run, filled as the run proceeds, written as one
// pretty JSON document, and marked failed at the stage where a run stops.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/measurement.h"
#include "bench/run_config.h"
#include "common/error.h"
#include "engine/backend.h"
#include "engine/runtime_info.h"

namespace parvelin::bench {

inline constexpr uint32_t kReportSchemaVersion = 6;

struct SmokeCheck {
  std::string name;
  bool thinking = false;
  std::string prompt;
  std::string expected;
  uint64_t max_generation_tokens = 0;
  std::optional<uint64_t> expected_nonempty_lines;
};

struct SmokeTestSettings {
  bool enabled = true;
  bool only = false;
  std::vector<SmokeCheck> checks;
};

// The two coherence checks, in suite order, from the command line.
SmokeTestSettings smoke_test_settings(const Args& args);

struct SmokeResult {
  std::string name;
  uint64_t prompt_tokens = 0;
  uint64_t max_generation_tokens = 0;
  bool thinking = false;
  uint64_t generated_tokens = 0;
  PrefillMode prefill_mode = PrefillMode::kModelNative;
  double prefill_seconds = 0.0;
  double generation_seconds = 0.0;
  std::optional<uint32_t> stopped_on_token;
  std::string expected;
  std::optional<uint64_t> expected_nonempty_lines;
  uint64_t actual_nonempty_lines = 0;
  bool marker_passed = false;
  bool structure_passed = false;
  std::string output;
  bool passed = false;
};

enum class FailureStage {
  kSmokePromptConstruction,
  kSmokeContextValidation,
  kSmokeExecution,
  kSmokePredicate,
  kMeasuredPromptConstruction,
  kMeasuredContextValidation,
  kMeasuredExecution,
};

const char* failure_stage_name(FailureStage stage);

struct FailureRecord {
  FailureStage stage = FailureStage::kSmokeExecution;
  std::string error;
  std::optional<std::string> smoke_check;
  std::optional<uint64_t> requested_prompt_tokens;
  std::optional<uint64_t> actual_prompt_tokens;
  uint64_t requested_generation_tokens = 0;
};

struct BenchmarkSettings {
  std::string prompt;
  std::vector<PromptTarget> prompt_targets;
  uint64_t generation_tokens = 0, warmup_iterations = 0, iterations = 0;
  bool raw_prompt = false, thinking = false, stop_on_eos = false;
  SmokeTestSettings smoke_test;
};

enum class ReportStatus { kCompleted, kFailed };

struct BenchReport {
  ReportStatus status = ReportStatus::kCompleted;
  std::optional<FailureRecord> failure;
  uint64_t created_unix_ms = 0;
  bool dry_run = false;
  std::filesystem::path model;
  std::string family, backend_id, architecture, quantization_profile;
  uint32_t gguf_version = 0;
  std::optional<uint32_t> pack_version;
  std::string model_fingerprint;
  BackendBuildInfo build;
  std::optional<RuntimeProbe> runtime;
  std::optional<std::string> runtime_error;
  std::optional<uint64_t> loaded_context_tokens;
  BenchSettings effective_config;
  BenchmarkSettings benchmark;
  std::vector<SmokeResult> smoke_tests;
  std::vector<CaseReport> cases;
};

// Milliseconds since the Unix epoch by the wall clock; 0 before the epoch.
uint64_t unix_millis_now();

// The whole document; fails only for a model path that is not UTF-8.
Expected<std::string> encode_json_report(const BenchReport& report);
// Encodes first, then creates or truncates the file in one write.
Expected<void> write_json_report(const std::filesystem::path& path, const BenchReport& report);
// Marks the report failed and writes it when a path is given, announcing it on err.
Expected<void> write_failed_report(const std::optional<std::filesystem::path>& path,
                                   BenchReport& report, FailureRecord failure, std::ostream& err);

// Appends the result; returns the abort message when the check did not pass.
std::optional<std::string> coherence_failure_message(std::vector<SmokeResult>& smoke_tests,
                                                     SmokeResult result);

FailureRecord smoke_failure_record(FailureStage stage, const SmokeCheck& check,
                                   std::optional<uint64_t> actual_prompt_tokens, std::string error);
FailureRecord smoke_predicate_failure(const SmokeCheck& check, uint64_t actual_prompt_tokens,
                                      const std::string& message);

// The message followed by ": <cause>" for each cause in order.
std::string error_chain_text(const Error& error);

}  // namespace parvelin::bench
