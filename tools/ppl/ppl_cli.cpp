#include "ppl/ppl_cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <ostream>

#include "common/text.h"

namespace parvelin::ppl {
namespace {

constexpr const char* kAbout = "Run PARVELIN perplexity across CAR/runtime configurations";

// Decimal digits with an optional leading "+", within u64; rewritten to plain digits.
CLI::Validator decimal_u64() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::string_view digits = text;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; });
        uint64_t value = 0;
        for (char c : digits) {
          if (!ok) break;
          uint64_t d = static_cast<uint64_t>(c - '0');
          if (value > (UINT64_MAX - d) / 10) ok = false;
          value = value * 10 + d;
        }
        if (!ok)
          return "invalid value '" + text + "': expected an integer from 0 to " +
                 std::to_string(UINT64_MAX);
        text = std::to_string(value);
        return {};
      },
      "");
}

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
  once(app.add_option("--model", a.model, "Unified .parvelin.gguf model image")
           ->type_name("MODEL")
           ->required());
  b.cache_mb = once(app.add_option("--cache-mb", cache_mb, "Unified expert cache size in MiB")
                        ->type_name("CACHE_MB")
                        ->transform(decimal_u64()));
  b.cache_reserve_mb =
      once(app.add_option("--cache-reserve-mb", reserve, "Reserve MiB outside the expert cache")
               ->type_name("CACHE_RESERVE_MB")
               ->transform(decimal_u64()));
  b.freq_profile = once(app.add_option("--freq-profile", freq,
                                       "Optional frequency profile used to seed the expert cache")
                            ->type_name("FREQ_PROFILE"));
  once(app.add_flag("--no-freq-profile", a.no_freq_profile,
                    "Intentionally run without a cache-seeding frequency profile"));
  once(app.add_option("--ppl-ctx", a.ppl_ctx,
                      "Perplexity context size. Values below 64 are clamped to 64")
           ->type_name("PPL_CTX")
           ->default_str("512")
           ->transform(decimal_u64()));
  b.ppl_chunks =
      once(app.add_option("--ppl-chunks", chunks, "Optional maximum number of chunks to evaluate")
               ->type_name("PPL_CHUNKS")
               ->transform(decimal_u64()));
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
  try {
    std::vector<std::string> reversed(argv.rbegin(), argv.rend() - (argv.empty() ? 0 : 1));
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return ArgsExit{0};
  } catch (const CLI::ParseError& e) {
    err << "error: " << e.what() << "\n\nUsage: parvelin-ppl [OPTIONS] --model <MODEL>\n\n"
        << "For more information, try '--help'.\n";
    return ArgsExit{2};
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
