#include <gtest/gtest.h>

#include <sstream>

#include "ppl/ppl_cli.h"

namespace parvelin::ppl {
namespace {

std::variant<Args, ArgsExit> parse(std::vector<std::string> words, std::string* err = nullptr) {
  words.insert(words.begin(), "parvelin-ppl");
  std::ostringstream out, error;
  auto parsed = parse_ppl_args(words, out, error);
  if (err) *err = error.str();
  return parsed;
}

TEST(PplCommandLine, ParsesEveryOptionIntoArgs) {
  auto parsed = parse({"--model",
                       "m.gguf",
                       "--cache-mb",
                       "+8",
                       "--cache-reserve-mb",
                       "9",
                       "--freq-profile",
                       "f",
                       "--no-freq-profile",
                       "--ppl-ctx",
                       "100",
                       "--ppl-chunks",
                       "0",
                       "--config",
                       "a:",
                       "--config",
                       "b:",
                       "--jsonl",
                       "o",
                       "--dry-run"});
  ASSERT_TRUE(std::holds_alternative<Args>(parsed));
  const auto& a = std::get<Args>(parsed);
  EXPECT_EQ(a.model, "m.gguf");
  EXPECT_EQ(a.cache_mb, 8u);
  EXPECT_EQ(a.cache_reserve_mb, 9u);
  EXPECT_EQ(a.freq_profile, "f");
  EXPECT_TRUE(a.no_freq_profile);
  EXPECT_EQ(a.ppl_ctx, 100u);
  EXPECT_EQ(a.ppl_chunks, 0u);
  EXPECT_EQ(a.configs, (std::vector<std::string>{"a:", "b:"}));
  EXPECT_EQ(a.jsonl, "o");
  EXPECT_TRUE(a.dry_run);

  auto defaults = parse({"--model", "m"});
  ASSERT_TRUE(std::holds_alternative<Args>(defaults));
  const auto& d = std::get<Args>(defaults);
  EXPECT_EQ(d.ppl_ctx, 512u);
  EXPECT_FALSE(d.cache_mb || d.cache_reserve_mb || d.freq_profile || d.ppl_chunks || d.jsonl);
}

TEST(PplCommandLine, UsageErrorsExitWithStatusTwo) {
  std::vector<std::vector<std::string>> cases = {
      {},
      {"--model", "m", "--ppl-ctx", "1", "--ppl-ctx", "2"},
      {"--model", "m", "--model", "n"},
      {"--model", "m", "--cache-mb", "-1"},
      {"--model", "m", "--cache-mb", "0x10"},
      {"--model", "m", "--ppl-chunks", "18446744073709551616"},
      {"--model", "m", "--bogus"},
      {"--model", "m", "--config", "a:\xff"},
      {"--model", "m", "--dry-run", "--dry-run"},
  };
  for (const auto& words : cases) {
    std::string err;
    auto parsed = parse(words, &err);
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(parsed)) << ::testing::PrintToString(words);
    EXPECT_EQ(std::get<ArgsExit>(parsed).status, 2);
    EXPECT_FALSE(err.empty());
  }
  auto help = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<ArgsExit>(help));
  EXPECT_EQ(std::get<ArgsExit>(help).status, 0);
}

TEST(PplOptions, OptionsReplacePresetAndLimitsComeInOrder) {
  ResourcePreset preset{8192, 2048};
  Args args;
  args.ppl_ctx = 0;
  auto r = resolve_options(args, preset);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cache_mb, 8192u);
  EXPECT_EQ(r->cache_reserve_mb, 2048u);
  EXPECT_EQ(r->ctx, 64u);

  args.cache_mb = 10;
  args.cache_reserve_mb = UINT64_MAX;
  args.ppl_ctx = 65;
  r = resolve_options(args, preset);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cache_mb, 10u);
  EXPECT_EQ(r->cache_reserve_mb, UINT64_MAX);
  EXPECT_EQ(r->ctx, 65u);

  args.ppl_ctx = 2147483648;
  EXPECT_EQ(resolve_options(args, preset).error().message(),
            "--ppl-ctx must not exceed 2147483647");
  args.cache_mb.reset();
  EXPECT_EQ(resolve_options(args, ResourcePreset{2147483648, 0}).error().message(),
            "--cache-mb must not exceed 2147483647");
  args.ppl_ctx = 2147483647;
  EXPECT_TRUE(resolve_options(args, ResourcePreset{2147483647, 0}));
}

}  // namespace
}  // namespace parvelin::ppl
