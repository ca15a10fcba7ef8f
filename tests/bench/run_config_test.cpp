#include "bench/run_config.h"

#include <gtest/gtest.h>

#include <fstream>

namespace parvelin::bench {
namespace {
namespace fs = std::filesystem;

constexpr const char* kPreset =
    "version = 1\nquality = \"q\"\ncache_mb = 4096\ncache_reserve_mb = 512\n"
    "car_threshold = 0.35\ncar_warmup = 8\ncar_in_prompt = true\nbatched_prefill = true\n"
    "approximate_prefill = false\nprefill_weight_protect = 1\nprefill_chunk = 256\n"
    "prefill_protect_experts = 2\nbackfill = false\n";

class RunConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("bench_run_config_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "presets");
    model_ = write("model.gguf", "x");
    profile_ = write("freq.bin", "p");
    args_.model = model_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  void preset(const std::string& extra) { write("presets/balanced.toml", kPreset + extra); }
  Expected<BenchSettings> resolve(std::optional<std::string> file = std::nullopt,
                                  std::optional<fs::path> found = std::nullopt) {
    return resolve_bench_settings_at(args_, dir_, file, found, 30);
  }
  std::string error_of(const Expected<BenchSettings>& r) {
    return r ? std::string("<ok>") : r.error().message();
  }

  fs::path dir_, model_, profile_;
  Args args_;
};

std::string validation_error(const Args& a) {
  auto r = validate_bench_args(a);
  return r ? std::string() : r.error().message();
}

TEST_F(RunConfigTest, ArgumentChecksInOrder) {
  struct Case {
    std::function<void(Args&)> change;
    std::string error;
  } cases[] = {
      {[](Args&) {}, ""},
      {[](Args& a) { a.model = "/nonexistent/m"; }, "model image does not exist: /nonexistent/m"},
      {[](Args& a) { a.iterations = 0; }, "--iterations must be greater than zero"},
      {[](Args& a) { a.iterations = 0, a.smoke_only = true; }, ""},
      {[](Args& a) { a.smoke_prompt = ""; }, "--smoke-prompt must not be empty"},
      {[](Args& a) { a.smoke_prompt = "", a.skip_smoke_test = true; }, ""},
      {[](Args& a) { a.smoke_prompt = "   "; }, ""},
      {[](Args& a) { a.smoke_expected = "   "; }, "--smoke-expected must not be empty"},
      {[](Args& a) { a.haiku_smoke_lines = 0; }, "--haiku-smoke-lines must be greater than zero"},
      {[](Args& a) {
         a.prompt_tokens = {5, 0};
       },
       "--prompt-tokens values must be greater than zero"},
      {[](Args& a) { a.device = -1; }, "--device must not be negative"},
      {[](Args& a) { a.cache_mb = 3000000000; }, "--cache-mb must not exceed 2147483647"},
      {[](Args& a) { a.cache_reserve_mb = 3000000000; }, ""},
      {[](Args& a) { a.ctx_size = 2147483648; }, "--ctx-size must not exceed 2147483647"},
      {[](Args& a) { a.ctx_size = 700; },
       "--ctx-size 700 is smaller than required sequence length 888"},
      {[](Args& a) { a.ctx_size = 888; }, ""},
      {[](Args& a) { a.ctx_size = 100, a.prompt_tokens = {64}, a.skip_smoke_test = true; },
       "--ctx-size 100 is smaller than required sequence length 192"},
      {[](Args& a) { a.ctx_size = 100, a.natural_prompt = true, a.skip_smoke_test = true; },
       "--ctx-size 100 is smaller than required sequence length 128"},
      {[](Args& a) { a.ctx_size = 100, a.generation_tokens = UINT64_MAX, a.prompt_tokens = {2}; },
       "prompt + generation length overflows usize"},
  };
  int index = 0;
  for (const auto& c : cases) {
    Args a = args_;
    c.change(a);
    EXPECT_EQ(validation_error(a), c.error) << "case " << index++;
  }
}

TEST_F(RunConfigTest, PromptTextAndTargets) {
  EXPECT_EQ(*read_prompt_text(args_), "Write a haiku about the ocean.");
  Args a = args_;
  a.prompt_file = write("empty.txt", "");
  EXPECT_EQ(read_prompt_text(a).error().message(), "benchmark prompt must not be empty");
  a.prompt_file = write("bad.txt", "\xff");
  EXPECT_EQ(read_prompt_text(a).error().message(),
            "reading prompt file " + a.prompt_file->string());
  a.prompt_file.reset();
  a.prompt = "  ";
  EXPECT_EQ(*read_prompt_text(a), "  ");

  EXPECT_EQ(prompt_targets(args_).size(), 1u);
  EXPECT_EQ(prompt_targets(args_)[0].exact, 512u);
  a.prompt_tokens = {64, 64};
  auto targets = prompt_targets(a);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1].exact, 64u);
  a.prompt_tokens.clear();
  a.natural_prompt = true;
  EXPECT_FALSE(prompt_targets(a)[0].exact.has_value());
}

TEST_F(RunConfigTest, PresetBecomesSortedSettingsWithComputedContext) {
  preset(
      "next_layer_backfill = true\nexpert_preload_ram = true\n[backend]\nb = \"2\"\n"
      "dorv_ctx_size = \"x\"\nA = \"1\"\n");
  auto r = resolve();
  ASSERT_TRUE(r) << error_of(r);
  SettingsMap expected = {
      {"A", "1"},
      {"DORV_BACKFILL", "0"},
      {"DORV_BATCHED_PREFILL", "1"},
      {"DORV_CACHE_MB", "4096"},
      {"DORV_CACHE_RESERVE_MB", "512"},
      {"DORV_CAR_IN_PROMPT", "1"},
      {"DORV_CAR_THRESHOLD", "0.35"},
      {"DORV_CAR_WARMUP", "8"},
      {"DORV_CTX_SIZE", "888"},
      {"DORV_EXPERT_PRELOAD_RAM", "1"},
      {"DORV_NEXT_LAYER_BACKFILL", "1"},
      {"DORV_PREFILL_APPROXIMATE", "0"},
      {"DORV_PREFILL_CHUNK", "256"},
      {"DORV_PREFILL_PROTECT_EXPERTS", "2"},
      {"DORV_PREFILL_WEIGHT_PROTECT", "1"},
      {"b", "2"},
      {"dorv_ctx_size", "x"},
  };
  EXPECT_EQ(r->environment, expected);
  EXPECT_EQ(r->preset, Policy::kBalanced);
}

TEST_F(RunConfigTest, ContextSizeFollowsTargetsAndCoherenceBounds) {
  preset("");
  struct Case {
    std::function<void(Args&)> change;
    std::string ctx;
  } cases[] = {
      {[](Args& a) { a.skip_smoke_test = true; }, "640"},
      {[](Args& a) { a.smoke_only = true, a.generation_tokens = 5000; }, "888"},
      {[](Args& a) { a.skip_smoke_test = true, a.prompt_tokens = {16}, a.generation_tokens = 0; },
       "64"},
      {[](Args& a) { a.skip_smoke_test = true, a.natural_prompt = true; }, "190"},
      {[](Args& a) { a.skip_smoke_test = true, a.natural_prompt = true, a.raw_prompt = true; },
       "158"},
      {[](Args& a) { a.ctx_size = 4000; }, "4000"},
      {[](Args& a) {
         a.extra_env = {{"DORV_CTX_SIZE", " +0900 "}};
       },
       "900"},
  };
  int index = 0;
  for (const auto& c : cases) {
    args_ = Args{};
    args_.model = model_;
    c.change(args_);
    auto r = resolve();
    ASSERT_TRUE(r) << "case " << index << ": " << error_of(r);
    EXPECT_EQ(r->environment.at("DORV_CTX_SIZE"), c.ctx) << "case " << index++;
  }
}

TEST_F(RunConfigTest, PresetFailures) {
  struct Case {
    std::string extra, error;
  } cases[] = {
      {"[backend]\nDORV_CTX_SIZE = \"1\"\n",
       "backend-private preset setting \"DORV_CTX_SIZE\" collides with common policy"},
      {"expert_preload_ram = \"true\"\n",
       "expert_preload_ram must be true, false, 0, 1, or auto, got String(\"true\")"},
      {"expert_preload_ram = 2\n",
       "expert_preload_ram must be true, false, 0, 1, or auto, got Integer(2)"},
  };
  for (const auto& c : cases) {
    preset(c.extra);
    EXPECT_EQ(error_of(resolve()), c.error);
  }
  write("presets/balanced.toml", std::string(kPreset).replace(0, 11, "version = 2\n"));
  EXPECT_EQ(error_of(resolve()), "unsupported preset version 2");
  fs::remove(dir_ / "presets/balanced.toml");
  auto missing = resolve();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "reading preset " + (dir_ / "presets/balanced.toml").string());
  ASSERT_NE(missing.error().cause(), nullptr);
  write("presets/balanced.toml", "version = 1\n");
  auto bad = resolve();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parsing preset " + (dir_ / "presets/balanced.toml").string());
}

TEST_F(RunConfigTest, OverridesAndValidationPass) {
  preset("");
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string name, value, error, cause;
  } cases[] = {
      {{{"DORV_CAR_THRESHOLD", " 0.50 "}}, "DORV_CAR_THRESHOLD", "0.5", "", ""},
      {{{"DORV_CAR_THRESHOLD", "1.5"}},
       "",
       "",
       "DORV_CAR_THRESHOLD must be a finite number between 0 and 1, got \"1.5\"",
       ""},
      {{{"DORV_CAR_THRESHOLD", "nan"}},
       "",
       "",
       "DORV_CAR_THRESHOLD must be a finite number between 0 and 1, got \"nan\"",
       ""},
      {{{"DORV_CAR_THRESHOLD", "x"}},
       "",
       "",
       "DORV_CAR_THRESHOLD must be a number, got \"x\"",
       "invalid float literal"},
      {{{"DORV_PREFILL_CHUNK", "+0012"}}, "DORV_PREFILL_CHUNK", "12", "", ""},
      {{{"DORV_PREFILL_CHUNK", "0"}},
       "",
       "",
       "DORV_PREFILL_CHUNK must be between 1 and 2147483647, got 0",
       ""},
      {{{"DORV_CACHE_MB", "2147483648"}},
       "",
       "",
       "DORV_CACHE_MB must be an integer, got \"2147483648\"",
       "number too large to fit in target type"},
      {{{"DORV_CACHE_MB", ""}},
       "",
       "",
       "DORV_CACHE_MB must be an integer, got \"\"",
       "cannot parse integer from empty string"},
      {{{"DORV_CACHE_RESERVE_MB", "-1"}},
       "",
       "",
       "DORV_CACHE_RESERVE_MB must be between 0 and 9223372036854775807, got -1",
       ""},
      {{{"DORV_CACHE_RESERVE_MB", "3000000000"}}, "DORV_CACHE_RESERVE_MB", "3000000000", "", ""},
      {{{"DORV_BACKFILL", "true"}}, "", "", "DORV_BACKFILL must be 0 or 1, got \"true\"", ""},
      {{{"DORV_EXPERT_PRELOAD_RAM", "true"}},
       "",
       "",
       "DORV_EXPERT_PRELOAD_RAM must be 0, 1, or auto, got \"true\"",
       ""},
      {{{"DORV_EXPERT_PRELOAD_RAM", " auto"}}, "DORV_EXPERT_PRELOAD_RAM", "auto", "", ""},
      {{{"DORV_CACHE_SEED_ALL", "1"}},
       "",
       "",
       "DORV_CACHE_SEED_ALL is not supported by parvelin-bench; cache seeding is controlled by "
       "the selected frequency profile",
       ""},
      {{{"DORV_FREQ_PROFILE", "/nonexistent"}},
       "",
       "",
       "DORV_FREQ_PROFILE does not exist: /nonexistent",
       ""},
      {{{"X", "1"}, {"X", "2"}}, "X", "2", "", ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    args_.extra_env = c.env;
    auto r = resolve();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << "case " << index << ": " << error_of(r);
      EXPECT_EQ(r->environment.at(c.name), c.value) << "case " << index;
    } else {
      ASSERT_FALSE(r) << "case " << index;
      EXPECT_EQ(r.error().message(), c.error) << "case " << index;
      if (!c.cause.empty()) {
        ASSERT_NE(r.error().cause(), nullptr);
        EXPECT_EQ(r.error().cause()->message(), c.cause);
      }
    }
    ++index;
  }
}

TEST_F(RunConfigTest, FrequencyProfileSources) {
  preset("");
  std::string canonical = fs::canonical(profile_).string();
  // The backend's default profile, found under the assets.
  EXPECT_EQ(resolve("freq.bin", profile_)->environment.at("DORV_FREQ_PROFILE"), canonical);
  // Named by the backend but found nowhere.
  EXPECT_EQ(error_of(resolve("freq.bin", std::nullopt)),
            "could not find freq.bin; pass --freq-profile PATH or --no-freq-profile");
  args_.no_freq_profile = true;
  args_.extra_env = {{"DORV_FREQ_PROFILE", profile_.string()}};
  EXPECT_EQ(resolve("freq.bin", std::nullopt)->environment.count("DORV_FREQ_PROFILE"), 0u);
  args_.no_freq_profile = false;
  args_.extra_env.clear();
  args_.freq_profile = dir_ / "missing.bin";
  EXPECT_EQ(error_of(resolve()),
            "frequency profile does not exist: " + args_.freq_profile->string());
  args_.freq_profile = dir_ / "." / "freq.bin";
  EXPECT_EQ(resolve("freq.bin", std::nullopt)->environment.at("DORV_FREQ_PROFILE"), canonical);
  args_.extra_env = {{"DORV_FREQ_PROFILE", "/nonexistent"}};
  EXPECT_EQ(error_of(resolve()), "DORV_FREQ_PROFILE does not exist: /nonexistent");
}

}  // namespace
}  // namespace parvelin::bench
