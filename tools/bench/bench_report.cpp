#include "bench/bench_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <ostream>

#include "bench/json_layout.h"
#include "bench/text_forms.h"
#include "common/format.h"
#include "common/os_error.h"
#include "common/text.h"

namespace parvelin::bench {
namespace {

constexpr const char* kStageNames[] = {
    "smoke_prompt_construction", "smoke_context_validation",     "smoke_execution",
    "smoke_predicate",           "measured_prompt_construction", "measured_context_validation",
    "measured_execution",
};

std::string flag(bool b) { return b ? "true" : "false"; }

std::string optional_text(const std::optional<std::string>& text) {
  return text ? json_string(*text) : "null";
}

std::string failure_json(const FailureRecord& f, int level) {
  return JsonObject(level)
      .raw("stage", json_string(failure_stage_name(f.stage)))
      .raw("error", json_string(f.error))
      .raw("smoke_check", optional_text(f.smoke_check))
      .raw("requested_prompt_tokens", json_optional(f.requested_prompt_tokens))
      .raw("actual_prompt_tokens", json_optional(f.actual_prompt_tokens))
      .raw("requested_generation_tokens", std::to_string(f.requested_generation_tokens))
      .str();
}

std::string build_json(const BackendBuildInfo& b, int level) {
  return JsonObject(level)
      .raw("abi_version", std::to_string(b.abi_version))
      .raw("backend_id", json_string(b.backend_id))
      .raw("model_family", json_string(b.model_family))
      .raw("gpu_arch", json_string(b.gpu_arch))
      .raw("rocm_build", json_string(b.rocm_build))
      .str();
}

std::string runtime_json(const RuntimeProbe& r, int level) {
  return JsonObject(level)
      .raw("device_count", std::to_string(r.device_count))
      .raw("selected_device", std::to_string(r.selected_device))
      .raw("runtime_version", std::to_string(r.runtime_version))
      .raw("total_global_mem", std::to_string(r.total_global_mem))
      .raw("device_name", json_string(r.device_name))
      .raw("gpu_arch", json_string(r.gpu_arch))
      .str();
}

std::string effective_config_json(const BenchSettings& s, int level) {
  JsonObject env(level + 1);
  for (const auto& [name, value] : s.environment) env.raw(name, json_string(value));
  return JsonObject(level)
      .raw("preset", json_string(policy_name(s.preset)))
      .raw("environment", env.str())
      .str();
}

std::string smoke_check_json(const SmokeCheck& c, int level) {
  return JsonObject(level)
      .raw("name", json_string(c.name))
      .raw("thinking", flag(c.thinking))
      .raw("prompt", json_string(c.prompt))
      .raw("expected", json_string(c.expected))
      .raw("max_generation_tokens", std::to_string(c.max_generation_tokens))
      .raw("expected_nonempty_lines", json_optional(c.expected_nonempty_lines))
      .str();
}

std::string benchmark_json(const BenchmarkSettings& b, int level) {
  std::vector<std::string> targets, checks;
  for (const PromptTarget& t : b.prompt_targets) targets.push_back(json_optional(t.exact));
  for (const SmokeCheck& c : b.smoke_test.checks) checks.push_back(smoke_check_json(c, level + 3));
  std::string smoke = JsonObject(level + 1)
                          .raw("enabled", flag(b.smoke_test.enabled))
                          .raw("only", flag(b.smoke_test.only))
                          .raw("checks", json_array(checks, level + 2))
                          .str();
  return JsonObject(level)
      .raw("prompt", json_string(b.prompt))
      .raw("prompt_targets", json_array(targets, level + 1))
      .raw("generation_tokens", std::to_string(b.generation_tokens))
      .raw("warmup_iterations", std::to_string(b.warmup_iterations))
      .raw("iterations", std::to_string(b.iterations))
      .raw("raw_prompt", flag(b.raw_prompt))
      .raw("thinking", flag(b.thinking))
      .raw("stop_on_eos", flag(b.stop_on_eos))
      .raw("smoke_test", smoke)
      .str();
}

std::string smoke_result_json(const SmokeResult& r, int level) {
  return JsonObject(level)
      .raw("name", json_string(r.name))
      .raw("prompt_tokens", std::to_string(r.prompt_tokens))
      .raw("max_generation_tokens", std::to_string(r.max_generation_tokens))
      .raw("thinking", flag(r.thinking))
      .raw("generated_tokens", std::to_string(r.generated_tokens))
      .raw("prefill_mode", json_string(prefill_mode_json(r.prefill_mode)))
      .raw("prefill_seconds", json_number(r.prefill_seconds))
      .raw("generation_seconds", json_number(r.generation_seconds))
      .raw("stopped_on_token", json_optional(r.stopped_on_token))
      .raw("expected", json_string(r.expected))
      .raw("expected_nonempty_lines", json_optional(r.expected_nonempty_lines))
      .raw("actual_nonempty_lines", std::to_string(r.actual_nonempty_lines))
      .raw("marker_passed", flag(r.marker_passed))
      .raw("structure_passed", flag(r.structure_passed))
      .raw("output", json_string(r.output))
      .raw("passed", flag(r.passed))
      .str();
}

}  // namespace

const char* failure_stage_name(FailureStage stage) {
  return kStageNames[static_cast<size_t>(stage)];
}

SmokeTestSettings smoke_test_settings(const Args& a) {
  SmokeTestSettings s;
  s.enabled = !a.skip_smoke_test;
  s.only = a.smoke_only;
  s.checks.push_back({"reasoning-math", !a.smoke_no_thinking, a.smoke_prompt, a.smoke_expected,
                      a.smoke_max_tokens, std::nullopt});
  s.checks.push_back({"ocean-haiku", false, a.haiku_smoke_prompt, a.haiku_smoke_expected,
                      a.haiku_smoke_max_tokens, a.haiku_smoke_lines});
  return s;
}

uint64_t unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<uint64_t>(ms);
}

Expected<std::string> encode_json_report(const BenchReport& r) {
  if (!is_valid_utf8(r.model.native())) return fail("path contains invalid UTF-8 characters");
  std::vector<std::string> smoke, cases;
  for (const SmokeResult& s : r.smoke_tests) smoke.push_back(smoke_result_json(s, 2));
  for (const CaseReport& c : r.cases) cases.push_back(case_report_json(c, 2));
  return JsonObject(0)
      .raw("schema_version", std::to_string(kReportSchemaVersion))
      .raw("status", json_string(r.status == ReportStatus::kCompleted ? "completed" : "failed"))
      .raw("failure", r.failure ? failure_json(*r.failure, 1) : "null")
      .raw("tool_version", json_string(kBenchVersion))
      .raw("created_unix_ms", std::to_string(r.created_unix_ms))
      .raw("dry_run", flag(r.dry_run))
      .raw("model", json_string(r.model.native()))
      .raw("runtime_linkage", json_string("embedded"))
      .raw("family", json_string(r.family))
      .raw("backend_id", json_string(r.backend_id))
      .raw("architecture", json_string(r.architecture))
      .raw("quantization_profile", json_string(r.quantization_profile))
      .raw("gguf_version", std::to_string(r.gguf_version))
      .raw("pack_version", json_optional(r.pack_version))
      .raw("model_fingerprint", json_string(r.model_fingerprint))
      .raw("build", build_json(r.build, 1))
      .raw("runtime", r.runtime ? runtime_json(*r.runtime, 1) : "null")
      .raw("runtime_error", optional_text(r.runtime_error))
      .raw("loaded_context_tokens", json_optional(r.loaded_context_tokens))
      .raw("effective_config", effective_config_json(r.effective_config, 1))
      .raw("benchmark", benchmark_json(r.benchmark, 1))
      .raw("smoke_tests", json_array(smoke, 1))
      .raw("cases", json_array(cases, 1))
      .str();
}

Expected<void> write_json_report(const std::filesystem::path& path, const BenchReport& report) {
  auto document = encode_json_report(report);
  if (!document) return unexpected(std::move(document).error());
  auto os_failure = [&path](int err) {
    return unexpected(Error("writing " + path_text(path), Error(os_error_text(err))));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return os_failure(errno);
  for (size_t done = 0; done < document->size();) {
    ssize_t n = ::write(fd, document->data() + done, document->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return os_failure(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return os_failure(errno);
  return {};
}

Expected<void> write_failed_report(const std::optional<std::filesystem::path>& path,
                                   BenchReport& report, FailureRecord failure, std::ostream& err) {
  report.status = ReportStatus::kFailed;
  report.failure = std::move(failure);
  if (!path) return {};
  if (auto written = write_json_report(*path, report); !written) return written;
  err << "wrote failed benchmark report to " << path_text(*path) << "\n";
  return {};
}

std::optional<std::string> coherence_failure_message(std::vector<SmokeResult>& smoke_tests,
                                                     SmokeResult result) {
  std::optional<std::string> message;
  if (!result.passed) {
    std::string lines = result.expected_nonempty_lines
                            ? "Some(" + std::to_string(*result.expected_nonempty_lines) + ")"
                            : "None";
    message = "coherence check " + result.name + " failed: marker " + result.expected +
              " passed=" + flag(result.marker_passed) + ", expected lines " + lines +
              ", actual lines " + std::to_string(result.actual_nonempty_lines) +
              "; aborting before benchmarks";
  }
  smoke_tests.push_back(std::move(result));
  return message;
}

FailureRecord smoke_failure_record(FailureStage stage, const SmokeCheck& check,
                                   std::optional<uint64_t> actual_prompt_tokens,
                                   std::string error) {
  return FailureRecord{stage,        std::move(error),     check.name,
                       std::nullopt, actual_prompt_tokens, check.max_generation_tokens};
}

FailureRecord smoke_predicate_failure(const SmokeCheck& check, uint64_t actual_prompt_tokens,
                                      const std::string& message) {
  return smoke_failure_record(FailureStage::kSmokePredicate, check, actual_prompt_tokens, message);
}

std::string error_chain_text(const Error& error) {
  std::string text = error.message();
  for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    text += ": " + cause->message();
  }
  return text;
}

}  // namespace parvelin::bench
