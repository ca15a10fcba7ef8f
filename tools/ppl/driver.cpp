/*
 * Runs one perplexity matrix: ppl_main parses the arguments, and run_matrix builds the
 * configuration list and reads the model's backend selection from the catalog. start_run then
 * resolves options from the balanced preset, picks the frequency profile, prints the build and
 * device lines and checks the context length. After that, each configuration is evaluated in order
 * into one row, the table is printed, JSONL is optionally written, and the first failed row
 * becomes the returned error. Run carries the arguments, configurations, options and profile
 * between these steps, so start_run must fill options and profile before any row is evaluated.
 */
#include "ppl/driver.h"

#include <algorithm>
#include <iostream>
#include <system_error>
#include <variant>

#include "common/error_report.h"
#include "common/format.h"
#include "ppl/balanced_preset.h"
#include "ppl/ppl_cli.h"
#include "settings/setting_keys.h"

namespace parvelin::ppl {
namespace {

namespace fs = std::filesystem;

// The error_code overload reports an unreadable or missing path as not a file instead of throwing.
bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

struct Run {
  Args args;
  std::vector<RunConfig> configs;
  ResolvedOptions options;
  std::optional<std::string> profile;
};

// The profile chosen for the run, or none; the message when it cannot be.
Expected<std::optional<std::string>> choose_profile(const Args& args,
                                                    const BackendDescriptor& descriptor,
                                                    const PplEnvironment& env) {
  // The order of checks sets precedence: --no-freq-profile beats --freq-profile, an explicit path
  // beats the descriptor, and a descriptor without a frequency file means no profile.
  if (args.no_freq_profile) return std::optional<std::string>();
  std::string chosen;
  if (args.freq_profile) {
    chosen = *args.freq_profile;
  } else if (!descriptor.frequency_file) {
    return std::optional<std::string>();
  } else {
    auto found = env.locate_asset_file(descriptor.asset_profile, *descriptor.frequency_file);
    if (!found) {
      return fail("could not find " + *descriptor.frequency_file +
                  "; pass --freq-profile PATH or --no-freq-profile");
    }
    chosen = found->string();
  }
  // Both an explicit path and a located one must name a regular file before the chosen path is
  // echoed.
  if (!is_regular_file(chosen)) return fail("frequency profile does not exist: " + chosen);
  *env.err << "frequency profile: " << chosen << "\n";
  return std::optional<std::string>(chosen);
}

ModelIdentity build_identity(const std::string& model, const BackendSelection& selection,
                             const std::optional<std::string>& profile) {
  const auto& d = selection.descriptor();
  const auto& gguf = selection.identity();
  return ModelIdentity{model,
                       d.backend_id,
                       d.model_family,
                       d.architecture,
                       d.quantization_profile,
                       gguf.gguf_version,
                       gguf.pack_version,
                       gguf.fingerprint,
                       profile};
}

ResultRow evaluate_config(const Run& run, const RunConfig& config, const ModelIdentity& identity,
                          const BackendSelection& selection, const PplEnvironment& env) {
  SettingsMap settings = build_config_settings(config, run.options.cache_mb,
                                               run.options.cache_reserve_mb, run.options.ctx);
  *env.err << "== " << config.name << " ==\n";
  for (const auto& [name, value] : settings) *env.err << "  " << name << "=" << value << "\n";
  // The row starts as a dry-run row with no stats, cache or error, so a dry run still prints each
  // configuration's settings and returns this row.
  ResultRow row{identity, config, kStatusDryRun, std::nullopt, std::nullopt, std::nullopt};
  if (run.args.dry_run) return row;
  // The settings are moved here only after they have been printed above.
  ConfigLoad load{&selection,  run.args.model,  std::move(settings),
                  run.profile, run.options.ctx, run.args.ppl_chunks};
  auto outcome = env.evaluate(load);
  // A failed load or score does not stop the matrix: the error chain is kept in the row, and later
  // configurations still run.
  if (!outcome) {
    row.status = kStatusError;
    row.error = error_chain_text(outcome.error());
    return row;
  }
  row.status = kStatusOk;
  row.stats = outcome->stats;
  row.cache = outcome->cache;
  return row;
}

// Every chunk is one prefill of ctx positions, which a model of a shorter context cannot hold:
// refused before any configuration loads the weights. A context of 0 is damage, which every
// configuration's load names.
Expected<void> check_context_fits(const Run& run, const PplEnvironment& env) {
  auto stated = env.read_context(run.args.model);
  if (!stated) return unexpected(stated.error());
  // This check passes when no length is stated, when the stated length is 0, or when it is at
  // least ctx. For example, a stated 4096 with ctx 4096 passes, while a stated 2048 with ctx 4096
  // is refused.
  if (!*stated || (*stated)->tokens == 0 || (*stated)->tokens >= run.options.ctx) return {};
  return fail("model context size " + std::to_string((*stated)->tokens) + " (" + (*stated)->key +
              ") is smaller than the " + std::to_string(run.options.ctx) +
              "-token perplexity chunk (--ppl-ctx)");
}

// Start-up through the probe line; the rows follow.
Expected<void> start_run(Run& run, const BackendSelection& selection, const PplEnvironment& env) {
  const auto& descriptor = selection.descriptor();
  auto assets = env.locate_assets(descriptor.asset_profile);
  if (!assets) return fail(assets.error());
  auto preset = load_balanced_preset(*assets);
  if (!preset) return unexpected(preset.error());
  auto options = resolve_options(run.args, *preset);
  if (!options) return unexpected(options.error());
  run.options = *options;
  auto profile = choose_profile(run.args, descriptor, env);
  if (!profile) return unexpected(profile.error());
  run.profile = *profile;
  auto info = selection.build_info();
  if (!info) return fail(info.error().message);
  *env.err << "embedded runtime: family=" << info->model_family << " gpu_arch=" << info->gpu_arch
           << " rocm=" << info->rocm_build << "\n";
  // A dry run stops before the device probe and the context check, so it never touches the GPU or
  // reads the stated context.
  if (run.args.dry_run) return {};
  auto probe = selection.probe(0);
  if (!probe) return fail(probe.error().message);
  *env.err << "ROCm device: " << probe->device_name << " (" << probe->gpu_arch << ", runtime "
           << probe->runtime_version << ")\n";
  return check_context_fits(run, env);
}

Expected<void> run_matrix(Run& run, const PplEnvironment& env) {
  auto configs = build_config_matrix(run.args.configs);
  if (!configs) return unexpected(configs.error());
  run.configs = std::move(configs).value();
  auto selection = env.read_catalog(run.args.model);
  if (!selection) return unexpected(selection.error());
  // start_run fills run.options and run.profile, which build_identity and evaluate_config read
  // below.
  if (auto started = start_run(run, *selection, env); !started) return started;
  ModelIdentity identity = build_identity(run.args.model, *selection, run.profile);
  std::vector<ResultRow> rows;
  for (const auto& config : run.configs) {
    rows.push_back(evaluate_config(run, config, identity, *selection, env));
  }
  print_ppl_table(rows, *env.out);
  env.out->flush();
  if (run.args.jsonl) {
    // A failed JSONL write is returned at once, ahead of any configuration failure.
    if (auto written = write_ppl_jsonl(*run.args.jsonl, rows); !written) return written;
  }
  // The rows keep every error text; the first one also ends the report, so that a failure is
  // explained on standard error even without --jsonl.
  if (!any_row_failed(rows)) return {};
  // Only the first error row is named in the returned error; the others remain visible in the
  // table and the JSONL.
  const auto failed = std::find_if(rows.begin(), rows.end(),
                                   [](const ResultRow& row) { return row.status == kStatusError; });
  return unexpected(Error("one or more configurations failed",
                          Error("configuration " + failed->config.name + ": " +
                                failed->error.value_or(""))));
}

std::string decimal_u32(uint32_t v) { return std::to_string(v); }

}  // namespace

// Fixed keys are set first and config.env last, so an env entry for the same key replaces them.
// For example, an env entry for the context key overrides ctx. The optional values appear only
// when set, and backfill is written as "1" or "0".
SettingsMap build_config_settings(const RunConfig& config, uint64_t cache_mb,
                                  uint64_t cache_reserve_mb, uint64_t ctx) {
  SettingsMap settings;
  settings[settings::kCacheMbKey] = std::to_string(cache_mb);
  settings[settings::kCtxSizeKey] = std::to_string(ctx);
  settings[settings::kCarThresholdKey] = display_float(config.car_threshold);
  settings[settings::kCacheReserveMbKey] = std::to_string(cache_reserve_mb);
  if (config.car_warmup) settings[settings::kCarWarmupKey] = decimal_u32(*config.car_warmup);
  if (config.car_dampen) settings[settings::kCarDampenKey] = decimal_u32(*config.car_dampen);
  if (config.backfill) settings[settings::kBackfillKey] = *config.backfill ? "1" : "0";
  for (const auto& [key, value] : config.env) settings[key] = value;
  return settings;
}

void write_error_report(const Error& error, std::ostream& err) { err << error_report_text(error); }

int ppl_main(const std::vector<std::string>& argv, const PplEnvironment& env) {
  auto parsed = parse_ppl_args(argv, *env.out, *env.err);
  // A parse that ends the program, such as help or a usage error, returns its status without
  // running anything.
  if (auto* exit = std::get_if<ArgsExit>(&parsed)) return exit->status;
  Run run;
  run.args = std::get<Args>(std::move(parsed));
  auto result = run_matrix(run, env);
  // Every run failure is reported once, here, and gives exit status 1.
  if (!result) {
    write_error_report(result.error(), *env.err);
    return 1;
  }
  return 0;
}

}  // namespace parvelin::ppl
