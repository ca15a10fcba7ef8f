// The programs on the tiny GLM-5.2 and DeepSeek-4 images with a small or cold expert cache, as a
// new user would run them: a cache too small for one token's experts is refused at load in one
// line, any other size completes every token, and a prefill window that nothing seeds leaves the
// prompt to complete without it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "e2e/http_post.h"
#include "e2e/tiny_models.h"
#include "launch/preflight_files.h"
#include "synth/frequency_profile_file.h"

namespace parvelin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kRunLimit = 180s;

size_t lines_containing(const std::string& text, const std::string& part) {
  std::istringstream lines(text);
  size_t n = 0;
  for (std::string line; std::getline(lines, line);) n += line.find(part) != std::string::npos;
  return n;
}

std::vector<std::string> short_bench(std::vector<std::string> args) {
  for (const char* a : {"--prompt-tokens", "8", "--generation-tokens", "3", "--warmup-iterations",
                        "0", "--iterations", "1", "--skip-smoke-test", "--ctx-size", "128"}) {
    args.emplace_back(a);
  }
  return args;
}

struct CacheCase {
  const char* model;
  const char* cache_mb;
  bool refused;
};

void PrintTo(const CacheCase& c, std::ostream* os) {
  *os << c.model << " at " << c.cache_mb << " MiB" << (c.refused ? ", refused" : "");
}

// One token routes 4 of 16 experts in each MoE layer. 1 MiB gives the DeepSeek-4 images (four
// MoE rows of 104 or 108 KiB experts) 2 slots per row and 2 MiB 4; the GLM-5.2 image's 64 KiB
// experts fit 4 per row already in 1 MiB, the smallest size the option takes.
const CacheCase kCacheCases[] = {
    {"glm52", "1", false},    {"ds4-q4k", "1", true},    {"ds4-q4k", "2", false},
    {"ds4-mxfp4", "1", true}, {"ds4-mxfp4", "2", false},
};

class SmallCacheBench : public ::testing::TestWithParam<CacheCase> {};

TEST_P(SmallCacheBench, CompletesEveryTokenOrIsRefusedAtLoadInOneLine) {
  const CacheCase c = GetParam();
  const ProgramRun run = run_to_end(
      start_program(Program::Bench, tiny_model(c.model), short_bench({"--cache-mb", c.cache_mb})),
      kRunLimit);
  ASSERT_TRUE(run.status.has_value()) << "no exit within the limit, or a crash\n" << run.err;
  EXPECT_EQ(lines_containing(run.err, "forward at position"), 0u) << run.err;
  EXPECT_EQ(lines_containing(run.err, "no evictable slot"), 0u) << run.err;
  if (c.refused) {
    EXPECT_NE(*run.status, 0) << run.err;
    EXPECT_EQ(lines_containing(run.err,
                               "expert cache holds 2 slots per MoE layer but one token needs 4 "
                               "experts in a layer; raise DORV_CACHE_MB (--cache-mb)"),
              1u)
        << run.err;
  } else {
    EXPECT_EQ(*run.status, 0) << run.err;
    EXPECT_NE(run.out.find("| " + tiny_model(c.model).family + " | 8 | 3.00 |"), std::string::npos)
        << run.out << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(ModelsAndSizes, SmallCacheBench, ::testing::ValuesIn(kCacheCases),
                         [](const auto& info) {
                           std::string name =
                               std::string(info.param.model) + "_" + info.param.cache_mb + "MiB";
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

constexpr const char* kWindowOff = "GPU: expert_prefill_window status=off reason=no_seed_plan";

TEST(UnseededPrefillWindow, BenchCompletesThePromptWithoutAFrequencyProfile) {
  const ProgramRun run = run_to_end(
      start_program(Program::Bench, tiny_model("ds4-q4k"),
                    short_bench({"--no-freq-profile", "--env", "DORV_DS4_PREFILL_WINDOW_K=8",
                                 "--env", "DORV_DS4_PREFILL_WINDOW_LAYERS=2"})),
      kRunLimit);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("GPU: expert_prefill_window_cache experts_per_layer=8 window_layers=2"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(lines_containing(run.err, kWindowOff), 1u) << run.err;
  EXPECT_NE(run.out.find("| deepseek4 | 8 | 3.00 |"), std::string::npos) << run.out;
}

// The server always reads the backend's frequency profile; one that lists no expert seeds
// nothing, as no profile at all would. The window comes from the preset's backend table.
TEST(UnseededPrefillWindow, ServerAnswersWithAProfileThatSeedsNothing) {
  const TinyModel& model = tiny_model("ds4-q4k");
  const fs::path data_dir =
      write_model_assets_for(model.image, scratch_dir() / "ds4-unseeded-window");
  fs::path assets, profile;
  for (const auto& entry : fs::directory_iterator(data_dir)) assets = entry.path();
  for (const auto& entry : fs::directory_iterator(assets)) {
    if (entry.path().extension() != ".toml" && entry.is_regular_file()) profile = entry.path();
  }
  ASSERT_FALSE(profile.empty()) << assets;
  auto measured = launch::read_frequency_profile_file(profile.string());
  ASSERT_TRUE(measured) << measured.error().message();
  synth::write_frequency_profile(profile.string(), *measured->identity, measured->layer_count,
                                 *measured->expert_count, {});
  std::ofstream(assets / "presets" / "balanced.toml", std::ios::app)
      << "\n[backend]\nDORV_DS4_PREFILL_WINDOW_K = \"8\"\nDORV_DS4_PREFILL_WINDOW_LAYERS = \"2\"\n";

  const uint16_t port = free_port();
  auto server = start_shipping_program(Program::Server, model.image, data_dir,
                                       {"--port", std::to_string(port), "--context-size", "256"});
  ASSERT_TRUE(server->wait_for_output("engine ready", 120s)) << server->out() << server->err();
  const HttpAnswer answer =
      http_post(port, "/v1/chat/completions",
                R"({"messages":[{"role":"user","content":"Hello there"}],"max_tokens":3})", 120s);
  EXPECT_EQ(answer.status, 200u) << answer.body << server->err();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(30s), 0);
  EXPECT_NE(server->err().find("GPU: expert_prefill_window_cache experts_per_layer=8"),
            std::string::npos)
      << server->err();
  EXPECT_EQ(lines_containing(server->err(), kWindowOff), 1u) << server->err();
}

}  // namespace
}  // namespace parvelin::testing
