#include "bench/driver.h"

#include <iostream>

#include "bench/bench_report.h"
#include "bench/case_report.h"
#include "bench/coherence.h"
#include "bench/measured_run.h"
#include "bench/prompts.h"
#include "bench/run_config.h"
#include "bench/text_forms.h"
#include "common/error_report.h"
#include "common/format.h"
#include "common/os_error.h"
#include "common/text.h"
#include "engine/backend_registry.h"
#include "engine/open_model.h"
#include "launch/preflight_files.h"
#include "settings/setting_keys.h"

namespace parvelin::bench {
namespace {

const char* on_off(bool b) { return b ? "on" : "off"; }

std::string lines_debug(const std::optional<uint64_t>& lines) {
  return lines ? "Some(" + std::to_string(*lines) + ")" : "None";
}

std::string capitalised(Policy p) {
  std::string name(policy_name(p));
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

std::string targets_text(const std::vector<PromptTarget>& targets) {
  std::string text;
  for (const PromptTarget& t : targets) {
    if (!text.empty()) text += ",";
    text += t.exact ? std::to_string(*t.exact) : "natural";
  }
  return text;
}

void print_banner(const BenchReport& r, const Args& a) {
  std::ostream& e = std::cerr;
  e << "PARVELIN benchmark\n"
    << "  family:  " << r.family << "\n"
    << "  model:   " << path_text(r.model) << "\n"
    << "  linkage: embedded ROCm runtime\n"
    << "  build:   ABI " << r.build.abi_version << ", GPU " << r.build.gpu_arch << ", ROCm "
    << r.build.rocm_build << "\n";
  if (r.runtime) {
    const RuntimeProbe& p = *r.runtime;
    e << "  runtime: " << p.device_name << " (" << p.gpu_arch << ", device " << p.selected_device
      << "/" << p.device_count << ", "
      << fixed(static_cast<double>(p.total_global_mem) / 1073741824.0, 1) << " GiB, version "
      << p.runtime_version << ")\n";
  } else {
    e << "  runtime: unavailable (" << r.runtime_error.value_or("") << ")\n";
  }
  e << "  measured: prompt=[" << targets_text(r.benchmark.prompt_targets)
    << "], generation=" << a.generation_tokens << ", warmup=" << a.warmup_iterations
    << ", iterations=" << a.iterations << ", thinking=" << on_off(a.thinking) << "\n";
  const SmokeTestSettings& s = r.benchmark.smoke_test;
  if (s.enabled) {
    e << "  smoke:   " << s.checks.size() << " check(s)" << (s.only ? ", smoke-only" : "") << "\n";
    for (const SmokeCheck& c : s.checks) {
      e << "    " << c.name << ": expect " << debug_quote(c.expected) << ", max "
        << c.max_generation_tokens << " steps, thinking=" << on_off(c.thinking)
        << ", lines=" << lines_debug(c.expected_nonempty_lines) << "\n";
    }
  } else {
    e << "  smoke:   disabled\n";
  }
  e << "  preset:  " << capitalised(r.effective_config.preset) << "\n";
  for (const auto& [name, value] : r.effective_config.environment) {
    e << "    " << name << "=" << value << "\n";
  }
}

// Records the failure, writes the failed report when asked, and picks the error the run ends with.
Error stage_failure(const Args& a, BenchReport& report, FailureRecord record, Error error) {
  auto written = write_failed_report(a.json, report, std::move(record), std::cerr);
  return written ? std::move(error) : std::move(written).error();
}

FailureRecord measured_record(FailureStage stage, const Args& a, const PromptTarget& t,
                              std::optional<uint64_t> actual, const Error& error) {
  return FailureRecord{stage,  error_chain_text(error), std::nullopt, t.exact,
                       actual, a.generation_tokens};
}

Expected<void> run_coherence_suite(const Args& a, BenchReport& report, NativeEngine& engine,
                                   const model::ModelFamily& family,
                                   const std::vector<TokenId>& stops, uint64_t context) {
  for (const SmokeCheck& check : report.benchmark.smoke_test.checks) {
    auto prompt =
        build_sized_prompt(engine, family, check.prompt, PromptTarget{}, false, check.thinking);
    if (!prompt) {
      Error e = std::move(prompt).error();
      return unexpected(
          stage_failure(a, report,
                        smoke_failure_record(FailureStage::kSmokePromptConstruction, check,
                                             std::nullopt, error_chain_text(e)),
                        e));
    }
    const uint64_t n = prompt->size();
    if (auto fits = check_sequence_fits(context, n, check.max_generation_tokens); !fits) {
      Error e = std::move(fits).error();
      return unexpected(stage_failure(a, report,
                                      smoke_failure_record(FailureStage::kSmokeContextValidation,
                                                           check, n, error_chain_text(e)),
                                      e));
    }
    std::cerr << "\n== coherence check " << check.name << ": " << n << " prompt tokens, up to "
              << check.max_generation_tokens << " decode steps, thinking=" << on_off(check.thinking)
              << " ==\n";
    auto result = run_coherence_check(engine, *prompt, stops, check.max_generation_tokens, check);
    if (!result) {
      Error e = std::move(result).error();
      return unexpected(stage_failure(
          a, report,
          smoke_failure_record(FailureStage::kSmokeExecution, check, n, error_chain_text(e)), e));
    }
    // Only trailing white space is dropped from the shown text.
    std::string_view trimmed = trim(result->output);
    std::string_view shown =
        trimmed.empty() ? std::string_view()
                        : std::string_view(result->output)
                              .substr(0, trimmed.data() + trimmed.size() - result->output.data());
    std::cout << "\n--- " << check.name << " output ---\n"
              << shown << "\n--- end " << check.name << " output ---\n";
    if (result->passed) {
      std::cerr << "coherence check " << debug_quote(check.name) << " passed in "
                << result->generated_tokens << " generated token(s) ("
                << result->actual_nonempty_lines << " non-empty line(s))\n";
    }
    if (auto message = coherence_failure_message(report.smoke_tests, std::move(*result))) {
      return unexpected(
          stage_failure(a, report, smoke_predicate_failure(check, n, *message), Error(*message)));
    }
  }
  return {};
}

Expected<void> run_cases(const Args& a, BenchReport& report, NativeEngine& engine,
                         const model::ModelFamily& family, const std::vector<TokenId>& stops,
                         uint64_t context) {
  CaseSettings settings{a.generation_tokens, a.warmup_iterations, a.iterations, a.stop_on_eos,
                        a.show_output};
  for (const PromptTarget& target : report.benchmark.prompt_targets) {
    auto prompt = build_sized_prompt(engine, family, report.benchmark.prompt, target, a.raw_prompt,
                                     a.thinking);
    if (!prompt) {
      Error e = std::move(prompt).error();
      return unexpected(stage_failure(
          a, report,
          measured_record(FailureStage::kMeasuredPromptConstruction, a, target, std::nullopt, e),
          e));
    }
    const uint64_t n = prompt->size();
    if (auto fits = check_sequence_fits(context, n, a.generation_tokens); !fits) {
      Error e = std::move(fits).error();
      return unexpected(stage_failure(
          a, report, measured_record(FailureStage::kMeasuredContextValidation, a, target, n, e),
          e));
    }
    std::cerr << "\n== measured case: prompt=" << n << " tokens, generation=" << a.generation_tokens
              << " steps, thinking=" << on_off(a.thinking) << " ==\n";
    auto c =
        run_measured_case(engine, *prompt, target.exact, stops, settings, std::cout, std::cerr);
    if (!c) {
      Error e = std::move(c).error();
      return unexpected(stage_failure(
          a, report, measured_record(FailureStage::kMeasuredExecution, a, target, n, e), e));
    }
    report.cases.push_back(std::move(*c));
  }
  return {};
}

}  // namespace

Expected<void> bench_main(const Args& a, BackendRegistry registry) {
  if (auto r = validate_bench_args(a); !r) return r;
  auto prompt = read_prompt_text(a);
  if (!prompt) return unexpected(std::move(prompt).error());
  std::error_code ec;
  std::filesystem::path model = std::filesystem::canonical(a.model, ec);
  if (ec) {
    return unexpected(
        Error("resolving model path " + path_text(a.model), Error(os_error_text(ec.value()))));
  }
  auto resolved = select_model_backend(registry, model);
  if (!resolved) return unexpected(std::move(resolved).error());
  const BackendSelection selection = resolved->selection;
  const GgufIdentity& identity = selection.identity();
  const model::ModelFamily& family = resolved->family;
  const BackendDescriptor& descriptor = selection.descriptor();
  auto build = selection.build_info();
  if (!build) return fail(build.error().message);
  auto settings = resolve_bench_settings(a, descriptor, prompt->size());
  if (!settings) return unexpected(std::move(settings).error());

  BenchReport report;
  auto probe = selection.probe(load_settings_from_map(*settings).device);
  if (probe) {
    report.runtime = *probe;
  } else {
    report.runtime_error = probe.error().message;
  }
  report.created_unix_ms = unix_millis_now();
  report.dry_run = a.dry_run;
  report.model = model;
  report.family = std::string(family.name());
  report.backend_id = descriptor.backend_id;
  report.architecture = descriptor.selector().architecture;
  report.quantization_profile = descriptor.selector().quantization_profile;
  report.gguf_version = identity.gguf_version;
  report.pack_version = identity.pack_version;
  report.model_fingerprint = identity.fingerprint;
  report.build = *build;
  report.effective_config = *settings;
  report.benchmark = BenchmarkSettings{
      *prompt,      prompt_targets(a), a.generation_tokens, a.warmup_iterations,   a.iterations,
      a.raw_prompt, a.thinking,        a.stop_on_eos,       smoke_test_settings(a)};
  print_banner(report, a);
  if (a.dry_run) {
    if (a.json) {
      if (auto w = write_json_report(*a.json, report); !w) return w;
    }
    std::cout << "dry run complete; model was not loaded\n";
    return {};
  }
  if (report.runtime_error)
    return fail("native runtime preflight failed: " + *report.runtime_error);

  LoadSettings load = load_settings_from_map(report.effective_config);
  std::optional<FrequencyProfile> profile;
  if (auto it = report.effective_config.environment.find(settings::kFreqProfileKey);
      it != report.effective_config.environment.end()) {
    auto read = launch::read_frequency_profile_file(it->second);
    if (!read) return unexpected(std::move(read).error());
    profile = std::move(*read);
  }
  auto engine = open_model(model.string(), selection, load, profile, false);
  if (!engine) return fail(engine.error().message);
  if (engine->descriptor().backend_id != descriptor.backend_id) {
    return fail("loaded backend " + engine->descriptor().backend_id +
                " does not match resolved backend " + descriptor.backend_id);
  }
  const uint64_t context = engine->context_size();
  std::cerr << "  loaded engine context: " << context << " tokens\n";
  report.loaded_context_tokens = context;
  const SpecialTokenIds& special = engine->tokenizer().special();
  const std::vector<TokenId> stops = collect_stop_tokens(*engine, family, special.eos, special.eot);

  if (report.benchmark.smoke_test.enabled) {
    if (auto r = run_coherence_suite(a, report, *engine, family, stops, context); !r) return r;
  } else {
    std::cerr << "\ncoherence suite skipped by --skip-smoke-test\n";
  }
  if (a.smoke_only) {
    if (a.json) {
      if (auto w = write_json_report(*a.json, report); !w) return w;
      std::cerr << "wrote smoke-test report to " << path_text(*a.json) << "\n";
    }
    std::cout << "smoke-only run complete; performance benchmarks were not started\n";
    return {};
  }
  if (auto r = run_cases(a, report, *engine, family, stops, context); !r) return r;
  print_summary_table(family.name(), report.cases, std::cout);
  if (a.json) {
    if (auto w = write_json_report(*a.json, report); !w) return w;
    std::cerr << "wrote benchmark report to " << path_text(*a.json) << "\n";
  }
  return {};
}

int program_main(int argc, const char* const* argv, BackendRegistry registry) {
  Args args = parse_bench_process_args(argc, argv);
  try {
    auto result = bench_main(args, registry);
    if (!result) {
      std::cerr << error_report_text(result.error());
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace parvelin::bench
