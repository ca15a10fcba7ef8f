/*
 * Parses the parvelin-bench command line with CLI11 into an Args value. Options are bound to the
 * texts and numbers of a Raw struct, and validators check decimal integers, comma lists, UTF-8 and
 * NAME=VALUE overrides during the parse. bench_args_from_matches then converts Raw into Args and
 * uses the kept Options handles to tell options that were given from defaults. parse_bench_args
 * surrounds CLI11's parse with a scan for options whose value looks like another option, run
 * before it, and a check for repeated options, run after it. Help, version and usage errors come
 * back as an ArgsExit status, which parse_bench_process_args turns into a process exit.
 */
#include "bench/bench_args.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <type_traits>

#include "common/parse_decimal.h"
#include "common/text.h"
#include "launch/shared_options.h"

namespace parvelin::bench {
namespace {

// Indexed by Policy's numeric value: the cast in bench_args_from_matches, policy_name and the
// parallel description array in long_help all rely on this order.
constexpr std::string_view kPolicyNames[] = {"balanced", "exact", "fast", "demo"};
constexpr std::string_view kPolicyDescriptions[] = {
    "The backend's balanced policy", "Exact routing and exact prefill",
    "The backend's fastest policy", "Compatibility policy currently matching balanced"};

constexpr const char* kAbout =
    "Benchmark PARVELIN model-native prefill and autoregressive generation";
constexpr const char* kLongAbout =
    "Benchmark PARVELIN model-native prefill and autoregressive generation.\n"
    "The binary probes the model image and selects its embedded DeepSeek V4, GLM 5.2,\n"
    "or Qwen3.6 MoE backend and quantization profile at runtime.";

template <class T>
CLI::Validator decimal() {
  // This is a transform, not just a check: on success the text is rewritten to std::to_string of
  // the parsed value, so CLI11's own conversion into T sees that canonical form. An empty return
  // means accepted.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto value = parse_decimal<T>(text);
        if (!value) return "invalid value '" + text + "': expected a decimal integer";
        text = std::to_string(*value);
        return {};
      },
      "");
}

const CLI::Validator kPromptTokens(
    [](std::string& text) -> std::string {
      // Checks each piece between commas; "128,512" checks "128", then "512", and is accepted.
      // bench_args_from_matches repeats this split and relies on every piece having passed here.
      size_t start = 0;
      while (true) {
        size_t comma = text.find(',', start);
        std::string_view piece = std::string_view(text).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!parse_decimal<uint64_t>(piece)) {
          return "invalid value '" + text + "': expected unsigned integers separated by ','";
        }
        if (comma == std::string::npos) return {};
        start = comma + 1;
      }
    },
    "");

const CLI::Validator kNonEmptyPath(
    [](std::string& text) -> std::string {
      // Rejects a value given as the empty string, such as --json "".
      return text.empty() ? std::string("a value is required but none was supplied") : "";
    },
    "");

const CLI::Validator kUtf8Text(
    [](std::string& text) -> std::string {
      return is_valid_utf8(text) ? std::string() : "invalid UTF-8 was detected in '" + text + "'";
    },
    "");

const CLI::Validator kEnvValue(
    [](std::string& text) -> std::string {
      if (!is_valid_utf8(text)) return "invalid UTF-8 was detected";
      // The same parse that bench_args_from_matches later dereferences, so any value accepted here
      // converts there.
      auto pair = parse_env_override(text);
      if (!pair) return "invalid value '" + text + "' for '--env <EXTRA_ENV>': " + pair.error();
      return {};
    },
    "");

// Texts bound to the parser; converted into Args after a successful parse.
struct Raw {
  // These initial values are what Args receives when an option is absent; the default_str texts in
  // add_bench_args only show them in help and have to match them.
  std::string model, preset{"balanced"}, prompt, prompt_file, json,
      smoke_prompt{kReasoningSmokePrompt}, smoke_expected{"374"},
      haiku_smoke_prompt{kHaikuSmokePrompt}, haiku_smoke_expected{"ocean"}, freq_profile;
  std::vector<std::string> prompt_tokens, env;
  // A zero in cache_mb, cache_reserve_mb or ctx_size is only the initial value; these reach Args
  // through launch::given together with their Options handle.
  uint64_t generation_tokens = 128, max_tokens = 0, warmup_iterations = 1, iterations = 3,
           smoke_max_tokens = 640, haiku_smoke_max_tokens = 96, haiku_smoke_lines = 3, cache_mb = 0,
           cache_reserve_mb = 0, ctx_size = 0;
  int32_t device = 0;
  bool natural_prompt = false, raw_prompt = false, thinking = false, stop_on_eos = false,
       show_output = false, dry_run = false, skip_smoke_test = false, smoke_only = false,
       smoke_no_thinking = false, no_freq_profile = false;
};

struct Options {
  // Handles kept so that the conversion can ask count() whether an option was given instead of
  // comparing against defaults.
  CLI::Option *prompt, *prompt_file, *generation_tokens, *max_tokens, *json, *cache_mb,
      *cache_reserve_mb, *ctx_size, *device, *freq_profile;
};

template <class T>
CLI::Option* number(CLI::App& app, const char* name, T& field, const char* value_name,
                    const char* help) {
  // A numeric option whose text is canonicalised by decimal<T> before CLI11 stores it in field.
  return app.add_option(name, field, help)->type_name(value_name)->transform(decimal<T>());
}

template <class T>
CLI::Option* number(CLI::App& app, const launch::SharedOption& option, T& field, const char* help) {
  return launch::add_shared_option(app, option, field, help)->transform(decimal<T>());
}

CLI::Option* text(CLI::App& app, const char* name, std::string& field, const char* value_name,
                  const char* help) {
  // A free-text option whose value has to be valid UTF-8.
  return app.add_option(name, field, help)->type_name(value_name)->check(kUtf8Text);
}

CLI::Option* path(CLI::App& app, const char* name, std::string& field, const char* value_name,
                  const char* help) {
  // A path option whose value has to be non-empty.
  return app.add_option(name, field, help)->type_name(value_name)->check(kNonEmptyPath);
}

// Only registers options; values land in r while app parses.
Options add_bench_args(CLI::App& app, Raw& r) {
  Options o{};
  launch::add_shared_option(app, launch::kModelOption, r.model, launch::kModelHelp)
      ->check(kNonEmptyPath)
      ->required();
  launch::add_shared_option(app, launch::kPresetOption, r.preset, "Runtime policy to benchmark")
      ->check(CLI::IsMember({"balanced", "exact", "fast", "demo"}))
      ->default_str("balanced");
  o.prompt = text(app, "--prompt", r.prompt, "PROMPT",
                  "Ordinary prompt text; repeated as needed to reach --prompt-tokens");
  o.prompt_file = path(app, "--prompt-file", r.prompt_file, "PROMPT_FILE",
                       "Read ordinary prompt text from a UTF-8 file");
  o.prompt->excludes(o.prompt_file);
  auto* tokens =
      app.add_option("--prompt-tokens", r.prompt_tokens,
                     "Exact prompt lengths to benchmark. Repeat or use comma-separated values")
          ->type_name("PROMPT_TOKENS")
          ->check(kPromptTokens)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
          ->expected(1)
          ->allow_extra_args(false);
  app.add_flag("--natural-prompt", r.natural_prompt,
               "Use the prompt's natural token count instead of sizing it to an exact length")
      ->excludes(tokens);
  o.generation_tokens =
      number(app, "--generation-tokens", r.generation_tokens, "GENERATION_TOKENS",
             "Decode steps per measured iteration. Zero runs a prefill-only benchmark")
          ->default_str("128");
  // The empty group hides --max-tokens from help; it is an alias of --generation-tokens and takes
  // precedence in the conversion when given.
  o.max_tokens = number(app, "--max-tokens", r.max_tokens, "GENERATION_TOKENS", "")->group("");
  number(app, "--warmup-iterations", r.warmup_iterations, "WARMUP_ITERATIONS",
         "Unmeasured iterations before each prompt-length case")
      ->default_str("1");
  number(app, "--iterations", r.iterations, "ITERATIONS",
         "Measured iterations for each prompt-length case")
      ->default_str("3");
  auto* raw = app.add_flag("--raw-prompt", r.raw_prompt,
                           "Tokenize the prompt without a model-family chat wrapper");
  app.add_flag(
         "--thinking", r.thinking,
         "Enable thinking in the model-family chat template; benchmark default is non-thinking")
      ->excludes(raw);
  app.add_flag(
      "--stop-on-eos", r.stop_on_eos,
      "Stop generation at EOS/role tokens. By default exactly N decode steps are measured");
  app.add_flag("--show-output", r.show_output,
               "Decode and print generated text after each measured iteration");
  o.json = path(app, "--json", r.json, "JSON",
                "Write the complete report, including raw samples, as JSON");
  app.add_flag("--dry-run", r.dry_run,
               "Resolve the engine, family, policy, and paths without allocating the model");
  auto* skip = app.add_flag("--skip-smoke-test", r.skip_smoke_test,
                            "Skip the fail-fast coherence check that normally runs before warmups");
  app.add_flag("--smoke-only", r.smoke_only,
               "Run only the coherence check, then exit without performance benchmarks")
      ->excludes(skip);
  text(app, "--smoke-prompt", r.smoke_prompt, "SMOKE_PROMPT",
       "Prompt used by the fail-fast coherence check")
      ->default_str(kReasoningSmokePrompt);
  text(app, "--smoke-expected", r.smoke_expected, "SMOKE_EXPECTED",
       "Expected answer marker; numeric values must appear as a complete integer")
      ->default_str("374");
  number(app, "--smoke-max-tokens", r.smoke_max_tokens, "SMOKE_MAX_TOKENS",
         "Maximum decode steps allowed for the coherence check")
      ->default_str("640");
  app.add_flag("--smoke-no-thinking", r.smoke_no_thinking,
               "Disable visible reasoning for the coherence check");
  text(app, "--haiku-smoke-prompt", r.haiku_smoke_prompt, "HAIKU_SMOKE_PROMPT",
       "Prompt used by the no-thinking Haiku coherence check")
      ->default_str(kHaikuSmokePrompt);
  text(app, "--haiku-smoke-expected", r.haiku_smoke_expected, "HAIKU_SMOKE_EXPECTED",
       "Text marker required in the generated Haiku")
      ->default_str("ocean");
  number(app, "--haiku-smoke-max-tokens", r.haiku_smoke_max_tokens, "HAIKU_SMOKE_MAX_TOKENS",
         "Maximum decode steps allowed for the Haiku check")
      ->default_str("96");
  number(app, "--haiku-smoke-lines", r.haiku_smoke_lines, "HAIKU_SMOKE_LINES",
         "Required number of non-empty Haiku output lines")
      ->default_str("3");
  o.cache_mb = number(app, launch::kCacheMbOption, r.cache_mb,
                      "Override the family preset's unified expert cache size in MiB");
  o.cache_reserve_mb =
      number(app, launch::kCacheReserveMbOption, r.cache_reserve_mb, launch::kCacheReserveMbHelp);
  o.ctx_size = number(app, "--ctx-size", r.ctx_size, "CTX_SIZE",
                      "Override the allocated model context size");
  o.device = number(app, launch::kDeviceOption, r.device, "Select the ROCm device ordinal");
  o.freq_profile = launch::add_shared_option(app, launch::kFreqProfileOption, r.freq_profile,
                                             "Expert frequency profile used to seed the cache")
                       ->check(kNonEmptyPath);
  launch::add_no_freq_profile_flag(app, r.no_freq_profile)->excludes(o.freq_profile);
  app.add_option("--env", r.env,
                 "Set an advanced backend setting (repeatable), for example --env "
                 "DORV_PREFILL_PROFILE=1")
      ->type_name("EXTRA_ENV")
      ->check(kEnvValue)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->expected(1)
      ->allow_extra_args(false);
  return o;
}

Args bench_args_from_matches(const Raw& r, const Options& o) {
  // Runs only after a successful parse, so the validators back the dereferenced parse_decimal and
  // parse_env_override results below.
  Args a;
  a.model = r.model;
  for (size_t i = 0; i < std::size(kPolicyNames); ++i) {
    // The names are distinct, so at most one index matches.
    if (kPolicyNames[i] == r.preset) a.preset = static_cast<Policy>(i);
  }
  // count(), not emptiness, decides: an explicit --prompt "" still sets a.prompt, since empty text
  // is valid UTF-8.
  if (o.prompt->count() > 0) a.prompt = r.prompt;
  if (o.prompt_file->count() > 0) a.prompt_file = std::filesystem::path(r.prompt_file);
  for (const auto& value : r.prompt_tokens) {
    size_t start = 0;
    while (true) {
      size_t comma = value.find(',', start);
      // --prompt-tokens 128,512 --prompt-tokens 1024 gives 128, 512 and 1024 in that order.
      a.prompt_tokens.push_back(*parse_decimal<uint64_t>(std::string_view(value).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  a.natural_prompt = r.natural_prompt;
  // With --max-tokens 64, the result is 64 rather than the default 128; repeated_option has
  // already rejected giving both options.
  a.generation_tokens = o.max_tokens->count() > 0 ? r.max_tokens : r.generation_tokens;
  a.warmup_iterations = r.warmup_iterations;
  a.iterations = r.iterations;
  a.raw_prompt = r.raw_prompt;
  a.thinking = r.thinking;
  a.stop_on_eos = r.stop_on_eos;
  a.show_output = r.show_output;
  if (o.json->count() > 0) a.json = std::filesystem::path(r.json);
  a.dry_run = r.dry_run;
  a.skip_smoke_test = r.skip_smoke_test;
  a.smoke_only = r.smoke_only;
  a.smoke_prompt = r.smoke_prompt;
  a.smoke_expected = r.smoke_expected;
  a.smoke_max_tokens = r.smoke_max_tokens;
  a.smoke_no_thinking = r.smoke_no_thinking;
  a.haiku_smoke_prompt = r.haiku_smoke_prompt;
  a.haiku_smoke_expected = r.haiku_smoke_expected;
  a.haiku_smoke_max_tokens = r.haiku_smoke_max_tokens;
  a.haiku_smoke_lines = r.haiku_smoke_lines;
  a.cache_mb = launch::given(o.cache_mb, r.cache_mb);
  a.cache_reserve_mb = launch::given(o.cache_reserve_mb, r.cache_reserve_mb);
  a.ctx_size = launch::given(o.ctx_size, r.ctx_size);
  a.device = launch::given(o.device, r.device);
  if (o.freq_profile->count() > 0) a.freq_profile = std::filesystem::path(r.freq_profile);
  a.no_freq_profile = r.no_freq_profile;
  for (const auto& value : r.env) a.extra_env.push_back(*parse_env_override(value));
  return a;
}

// Only --prompt-tokens and --env may repeat; --generation-tokens and its alias count as one.
std::optional<std::string> repeated_option(const CLI::App& app, const Options& o) {
  // Scans every registered option, the help and version flags included, for a count above one.
  for (const CLI::Option* option : app.get_options()) {
    const std::string& name = option->get_name();
    if (name == "--prompt-tokens" || name == "--env") continue;
    if (option->count() > 1) return option->get_name();
  }
  // --generation-tokens 8 --max-tokens 16 counts 2 and is reported under the public name.
  if (o.generation_tokens->count() + o.max_tokens->count() > 1) return "--generation-tokens";
  return std::nullopt;
}

std::string long_help(CLI::App& app) {
  // The long description is set only while the help is rendered and then restored, so -h keeps the
  // short one.
  app.description(kLongAbout);
  std::string help = app.help();
  app.description(kAbout);
  help += "\nPossible values for --preset:\n";
  for (size_t i = 0; i < std::size(kPolicyNames); ++i) {
    help +=
        "  - " + std::string(kPolicyNames[i]) + ": " + std::string(kPolicyDescriptions[i]) + "\n";
  }
  return help;
}

// An argument that begins with "-" is never the value of the option before it.
std::optional<std::string> option_missing_value(CLI::App& app,
                                                const std::vector<std::string>& argv) {
  // Runs on raw argv before CLI11 parses, starting after the program name and stopping at "--",
  // after which every argument is positional.
  for (size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--") break;
    // Only long options are checked, and only when the next argument is non-empty and starts with
    // '-'.
    if (argv[i].rfind("--", 0) != 0 || argv[i + 1].empty() || argv[i + 1][0] != '-') continue;
    const CLI::Option* option = app.get_option_no_throw(argv[i]);
    // --prompt -x reports --prompt, which needs a value; --dry-run -h passes, since a flag expects
    // none.
    if (option != nullptr && option->get_items_expected_min() > 0) return argv[i];
  }
  return std::nullopt;
}

void usage_error(std::ostream& err, const std::string& message) {
  launch::print_usage_error(err, message, "parvelin-bench [OPTIONS] --model <MODEL>");
}

}  // namespace

// The policy has to be one of the four values that kPolicyNames covers.
std::string_view policy_name(Policy policy) { return kPolicyNames[static_cast<size_t>(policy)]; }

Result<std::pair<std::string, std::string>, std::string> parse_env_override(
    std::string_view value) {
  // Splits at the first '=': "A=B=C" gives name "A" and value "B=C"; "A=" gives an empty value,
  // which is accepted, while "=B" fails on its empty name.
  size_t eq = value.find('=');
  if (eq == std::string_view::npos) {
    return unexpected(std::string("environment override must be NAME=VALUE"));
  }
  std::string_view name = value.substr(0, eq);
  std::string_view rest = value.substr(eq + 1);
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return unexpected(std::string("environment variable name is invalid"));
  }
  if (rest.find('\0') != std::string_view::npos) {
    return unexpected(std::string("environment variable value contains NUL"));
  }
  return std::pair<std::string, std::string>(std::string(name), std::string(rest));
}

ArgsOutcome parse_bench_args(const std::vector<std::string>& argv, std::ostream& out,
                             std::ostream& err) {
  CLI::App app(kAbout, "parvelin-bench");
  app.set_help_flag("-h", "Print help (see more with '--help')");
  app.add_flag_callback(
      "--help", [] { throw CLI::CallForAllHelp(); }, "Print help");
  app.set_version_flag("-V,--version", std::string("parvelin-bench ") + kBenchVersion,
                       "Print version");
  // Arguments such as /x are not read as options.
  app.allow_windows_style_options(false);
  Raw raw;
  Options options = add_bench_args(app, raw);
  // The missing-value scan has to run before the parse; the repeat check needs counts that only a
  // successful parse fills in.
  if (auto name = option_missing_value(app, argv)) {
    usage_error(err, "a value is required for '" + *name + "' but none was supplied");
    // Usage errors exit with status 2.
    return ArgsExit{2};
  }
  if (auto status = launch::parse_command_line(app, argv, out, err,
                                               "parvelin-bench [OPTIONS] --model <MODEL>",
                                               [&app] { return long_help(app); })) {
    return ArgsExit{*status};
  }
  if (auto name = repeated_option(app, options)) {
    usage_error(err, "the argument '" + *name + "' cannot be used multiple times");
    return ArgsExit{2};
  }
  return bench_args_from_matches(raw, options);
}

Args parse_bench_process_args(int argc, const char* const* argv) {
  // Keeps the program name at index 0, which option_missing_value skips.
  std::vector<std::string> args(argv, argv + argc);
  ArgsOutcome outcome = parse_bench_args(args, std::cout, std::cerr);
  // A help, version or error outcome ends the process here with its status; otherwise the parsed
  // Args is returned.
  if (auto* exit = std::get_if<ArgsExit>(&outcome)) std::exit(exit->status);
  return std::get<Args>(std::move(outcome));
}

}  // namespace parvelin::bench
