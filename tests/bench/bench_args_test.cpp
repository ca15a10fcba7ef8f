/*
 * Tests parse_bench_args, which takes the full argument vector with the program name first, writes
 * help, version and usage text to the two streams it is given, and returns either Args or an
 * ArgsExit carrying an exit status. The helpers below prepend the program name and, for accepted
 * cases, the required --model. Together the tests cover the defaults, how lists and environment
 * pairs are collected, which odd values are accepted now and checked later, the inputs that are
 * usage errors with status 2, and help and version, which exit with 0 without a model.
 */
#include "bench/bench_args.h"

#include <gtest/gtest.h>

#include <sstream>

namespace parvelin::bench {
namespace {

// The parse outcome plus everything the parser wrote to each stream, so a test can check both the
// result and the messages.
struct Parsed {
  ArgsOutcome outcome;
  std::string out, err;
};

// The parser reads the vector as argv, so the program name must come first or the first real
// option would be taken as the program name.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "parvelin-bench");
  std::ostringstream out, err;
  ArgsOutcome outcome = parse_bench_args(args, out, err);
  return {std::move(outcome), out.str(), err.str()};
}

// On an outcome that is not Args this records a failure that shows the stderr text, then returns
// default Args so the caller's remaining checks still run.
Args parse_ok(std::vector<std::string> args) {
  args.insert(args.begin(), {"--model", "m.gguf"});
  Parsed p = parse(args);
  EXPECT_TRUE(std::holds_alternative<Args>(p.outcome)) << p.err;
  return std::holds_alternative<Args>(p.outcome) ? std::get<Args>(p.outcome) : Args{};
}

TEST(BenchArgs, ModelAloneGivesEveryDefault) {
  Args a = parse_ok({});
  EXPECT_EQ(a.model, "m.gguf");
  EXPECT_EQ(a.preset, Policy::kBalanced);
  EXPECT_TRUE(a.prompt_tokens.empty());
  EXPECT_TRUE(a.extra_env.empty());
  EXPECT_EQ(a.generation_tokens, 128u);
  EXPECT_EQ(a.warmup_iterations, 1u);
  EXPECT_EQ(a.iterations, 3u);
  // The smoke-test defaults: expected markers and token budgets, with the two prompts checked only
  // by length.
  EXPECT_EQ(a.smoke_expected, "374");
  EXPECT_EQ(a.smoke_max_tokens, 640u);
  EXPECT_EQ(a.smoke_prompt.size(), 216u);
  EXPECT_EQ(a.haiku_smoke_prompt.size(), 125u);
  EXPECT_EQ(a.haiku_smoke_expected, "ocean");
  EXPECT_EQ(a.haiku_smoke_max_tokens, 96u);
  EXPECT_EQ(a.haiku_smoke_lines, 3u);
  // Every boolean flag defaults to off.
  EXPECT_FALSE(a.natural_prompt || a.raw_prompt || a.thinking || a.stop_on_eos || a.show_output ||
               a.dry_run || a.skip_smoke_test || a.smoke_only || a.smoke_no_thinking ||
               a.no_freq_profile);
  // Every optional value defaults to empty.
  EXPECT_FALSE(a.prompt || a.prompt_file || a.json || a.cache_mb || a.cache_reserve_mb ||
               a.ctx_size || a.device || a.freq_profile);
}

// Repeated --prompt-tokens options append rather than replace, commas split one value into
// several, duplicates are kept, the --name=value form works the same way, and a leading + is
// accepted, so "+64" gives 64.
TEST(BenchArgs, PromptTokensCollectAcrossOccurrencesAndCommas) {
  Args a =
      parse_ok({"--prompt-tokens", "128,256", "--prompt-tokens", "512", "--prompt-tokens=128"});
  EXPECT_EQ(a.prompt_tokens, (std::vector<uint64_t>{128, 256, 512, 128}));
  EXPECT_EQ(parse_ok({"--prompt-tokens", "+64"}).prompt_tokens, std::vector<uint64_t>{64});
}

// Zero counts, a cache size far above any real memory, a negative device in the --device=-1 form
// and an empty prompt all parse here, because range checks happen later; the separate form
// "--device -1" is a usage error below.
TEST(BenchArgs, ValuesAcceptedHereAndCheckedLater) {
  Args a =
      parse_ok({"--prompt-tokens", "0", "--iterations", "0", "--generation-tokens", "0",
                "--cache-mb", "99999999999", "--device=-1", "--prompt", "", "--preset", "fast"});
  EXPECT_EQ(a.prompt_tokens, std::vector<uint64_t>{0});
  EXPECT_EQ(a.iterations, 0u);
  EXPECT_EQ(a.generation_tokens, 0u);
  EXPECT_EQ(a.cache_mb, 99999999999u);
  EXPECT_EQ(a.device, -1);
  EXPECT_EQ(a.prompt, "");
  EXPECT_EQ(a.preset, Policy::kFast);
  // --max-tokens sets the same field as --generation-tokens, and giving both is a usage error.
  EXPECT_EQ(parse_ok({"--max-tokens", "16"}).generation_tokens, 16u);
}

// Pairs keep their command-line order, duplicate names are kept, the split happens at the first
// '=' only, and an empty value is allowed.
TEST(BenchArgs, EnvPairsKeepOrderAndSplitAtFirstEquals) {
  Args a = parse_ok({"--env", "A=B=C", "--env", "A=", "--env", "X=1"});
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(a.extra_env, (std::vector<P>{{"A", "B=C"}, {"A", ""}, {"X", "1"}}));
}

// The strings built with an explicit length keep their embedded NUL bytes, which a plain literal
// would cut off.
TEST(BenchArgs, EnvOverrideMessages) {
  struct Case {
    std::string value, error;
  } cases[] = {
      {"novalue", "environment override must be NAME=VALUE"},
      {"=x", "environment variable name is invalid"},
      {std::string("A\0B=1", 5), "environment variable name is invalid"},
      {std::string("A=\0", 3), "environment variable value contains NUL"},
  };
  for (const auto& c : cases) {
    auto result = parse_env_override(c.value);
    ASSERT_FALSE(result) << c.value;
    EXPECT_EQ(result.error(), c.error);
  }
}

// Each case must end in ArgsExit with status 2 and some text on stderr. The cases cover a missing
// or empty model, an unknown option, an empty or trailing list item, a negative count, both
// generation-length aliases, a preset in the wrong case, bad environment pairs, 2147483648 (one
// past the largest int32), a hex number, conflicting flags in either order, a repeated
// single-value option, and a prompt byte that is not valid UTF-8.
TEST(BenchArgs, UsageErrorsExitWithTwo) {
  std::vector<std::vector<std::string>> cases = {
      {},
      {"--model", ""},
      {"--model", "m", "--unknown"},
      {"--model", "m", "--prompt-tokens", "128,,256"},
      {"--model", "m", "--prompt-tokens", "128,"},
      {"--model", "m", "--prompt-tokens", "-5"},
      {"--model", "m", "--generation-tokens", "8", "--max-tokens", "16"},
      {"--model", "m", "--preset", "Fast"},
      {"--model", "m", "--env", "=x"},
      {"--model", "m", "--env", "noequals"},
      {"--model", "m", "--device", "2147483648"},
      {"--model", "m", "--device", "-1"},
      {"--model", "m", "--iterations", "0x10"},
      {"--model", "m", "--natural-prompt", "--prompt-tokens", "5"},
      {"--model", "m", "--prompt-tokens", "5", "--natural-prompt"},
      {"--model", "m", "--prompt", "a", "--prompt-file", "f"},
      {"--model", "m", "--thinking", "--raw-prompt"},
      {"--model", "m", "--smoke-only", "--skip-smoke-test"},
      {"--model", "m", "--no-freq-profile", "--freq-profile", "p"},
      {"--model", "m", "--dry-run", "--dry-run"},
      {"--model", "m", "--iterations", "1", "--iterations", "2"},
      {"--model", "m", "--prompt", "\xff"},
  };
  for (const auto& args : cases) {
    Parsed p = parse(args);
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(p.outcome)) << testing::PrintToString(args);
    EXPECT_EQ(std::get<ArgsExit>(p.outcome).status, 2) << testing::PrintToString(args);
    EXPECT_FALSE(p.err.empty());
  }
}

TEST(BenchArgs, UsageErrorsCarryFixedMessages) {
  EXPECT_NE(parse({"--model", "m", "--env", "=x"}).err.find("environment variable name is invalid"),
            std::string::npos);
  // The error for an unknown preset lists every accepted preset name.
  std::string preset = parse({"--model", "m", "--preset", "Fast"}).err;
  for (const char* name : {"balanced", "exact", "fast", "demo"}) {
    EXPECT_NE(preset.find(name), std::string::npos) << preset;
  }
}

// Short help (-h) omits --max-tokens and long help (--help) adds more text, while --version prints
// a single line to stdout.
TEST(BenchArgs, HelpAndVersionExitZeroWithoutModel) {
  Parsed version = parse({"--version"});
  EXPECT_EQ(std::get<ArgsExit>(version.outcome).status, 0);
  EXPECT_EQ(version.out, "parvelin-bench 2.3.2\n");
  Parsed short_help = parse({"-h"});
  EXPECT_EQ(std::get<ArgsExit>(short_help.outcome).status, 0);
  EXPECT_NE(short_help.out.find("Runtime policy to benchmark"), std::string::npos);
  EXPECT_EQ(short_help.out.find("--max-tokens"), std::string::npos);
  Parsed long_help = parse({"--help"});
  EXPECT_EQ(std::get<ArgsExit>(long_help.outcome).status, 0);
  EXPECT_NE(long_help.out.find("Qwen3.6 MoE backend"), std::string::npos);
  EXPECT_NE(long_help.out.find("Exact routing and exact prefill"), std::string::npos);
}

}  // namespace
}  // namespace parvelin::bench
