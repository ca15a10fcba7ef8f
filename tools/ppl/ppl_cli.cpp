#include "ppl/ppl_cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <ostream>

#include "common/text.h"
#include "launch/shared_options.h"

namespace parvelin::ppl {
namespace {

constexpr const char* kAbout = "Run PARVELIN perplexity across CAR/runtime configurations";

CLI::Validator utf8_text() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return is_valid_utf8(text) ? std::string() : "invalid UTF-8 in value";
      },
      "");
}

struct Bound {
  CLI::Option *cache_mb, *cache_reserve_mb, *freq_profile, *ppl_chunks, *jsonl;
};

CLI::Option* once(CLI::Option* option) {
  return option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

Bound add_options(CLI::App& app, Args& a, uint64_t& cache_mb, uint64_t& reserve, std::string& freq,
                  uint64_t& chunks, std::string& jsonl) {
  Bound b{};
  once(launch::add_shared_option(app, launch::kModelOption, a.model, launch::kModelHelp)
           ->required());
  b.cache_mb = once(launch::add_shared_option(app, launch::kCacheMbOption, cache_mb,
                                              "Unified expert cache size in MiB")
                        ->transform(launch::decimal_in_range<uint64_t>()));
  b.cache_reserve_mb = once(launch::add_shared_option(app, launch::kCacheReserveMbOption, reserve,
                                                      "Reserve MiB outside the expert cache")
                                ->transform(launch::decimal_in_range<uint64_t>()));
  b.freq_profile =
      once(launch::add_shared_option(app, launch::kFreqProfileOption, freq,
                                     "Optional frequency profile used to seed the expert cache"));
  once(launch::add_no_freq_profile_flag(app, a.no_freq_profile));
  once(app.add_option("--ppl-ctx", a.ppl_ctx,
                      "Perplexity context size. Values below 64 are clamped to 64")
           ->type_name("PPL_CTX")
           ->default_str("512")
           ->transform(launch::decimal_in_range<uint64_t>()));
  b.ppl_chunks =
      once(app.add_option("--ppl-chunks", chunks, "Optional maximum number of chunks to evaluate")
               ->type_name("PPL_CHUNKS")
               ->transform(launch::decimal_in_range<uint64_t>()));
  app.add_option("--config", a.configs,
                 "Override the default matrix. Format: "
                 "name:car=0.35,warmup=0,backfill=1,dampen=0,env.KEY=VALUE")
      ->type_name("CONFIGS")
      ->check(utf8_text())
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  b.jsonl = once(app.add_option("--jsonl", jsonl, "Also write machine-readable JSON results")
                     ->type_name("JSONL"));
  once(app.add_flag("--dry-run", a.dry_run, "Print resolved configs without loading the model"));
  return b;
}

}  // namespace

std::variant<Args, ArgsExit> parse_ppl_args(const std::vector<std::string>& argv, std::ostream& out,
                                            std::ostream& err) {
  CLI::App app(kAbout, "parvelin-ppl");
  app.set_help_flag("-h,--help", "Print help");
  app.allow_windows_style_options(false);
  Args args;
  uint64_t cache_mb = 0, reserve = 0, chunks = 0;
  std::string freq, jsonl;
  Bound bound = add_options(app, args, cache_mb, reserve, freq, chunks, jsonl);
  if (auto status = launch::parse_command_line(app, argv, out, err,
                                               "parvelin-ppl [OPTIONS] --model <MODEL>")) {
    return ArgsExit{*status};
  }
  if (bound.cache_mb->count()) args.cache_mb = cache_mb;
  if (bound.cache_reserve_mb->count()) args.cache_reserve_mb = reserve;
  if (bound.freq_profile->count()) args.freq_profile = freq;
  if (bound.ppl_chunks->count()) args.ppl_chunks = chunks;
  if (bound.jsonl->count()) args.jsonl = jsonl;
  return args;
}

Expected<ResolvedOptions> resolve_options(const Args& args, const ResourcePreset& preset) {
  ResolvedOptions resolved;
  resolved.cache_mb = args.cache_mb.value_or(preset.cache_mb);
  resolved.cache_reserve_mb = args.cache_reserve_mb.value_or(preset.cache_reserve_mb);
  if (resolved.cache_mb > kMaxCacheMb) {
    return fail("--cache-mb must not exceed " + std::to_string(kMaxCacheMb));
  }
  if (args.ppl_ctx > kMaxPplCtx) {
    return fail("--ppl-ctx must not exceed " + std::to_string(kMaxPplCtx));
  }
  resolved.ctx = std::max(args.ppl_ctx, kMinPplCtx);
  return resolved;
}

}  // namespace parvelin::ppl
