#include "ppl/driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace parvelin::ppl {
namespace {

namespace fs = std::filesystem;

class FakeFactory : public BackendFactory {
 public:
  BackendDescriptor d;
  bool probe_fails = false;
  int probes = 0;

  const BackendDescriptor& descriptor() const override { return d; }
  EngineResult<BackendBuildInfo> build_info() const override {
    return BackendBuildInfo{d.backend_id, d.model_family, "gfx1152", "6.4.1", 4};
  }
  EngineResult<RuntimeProbe> probe(int32_t) const override {
    ++const_cast<FakeFactory*>(this)->probes;
    if (probe_fails) return engine_fail(NativeErrorKind::ExecutionFailed, "no device");
    RuntimeProbe p;
    p.device_name = "Radeon";
    p.gpu_arch = "gfx1152";
    p.runtime_version = 60401;
    return p;
  }
  EngineResult<std::unique_ptr<Backend>> load(const std::string&,
                                              const LoadSettings&) const override {
    return engine_fail(NativeErrorKind::Unsupported, "not in tests");
  }
};

// A data directory with a balanced preset and a default profile file, and a run whose outside
// world is scripted.
class PplDriverTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("ppl_driver_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir / "presets");
    std::ofstream(dir / "presets/balanced.toml") << "cache_mb = 8192\ncache_reserve_mb = 2048\n";
    std::ofstream(dir / "freq.bin") << "profile";
    factory.d.backend_id = "qwen";
    factory.d.model_family = "qwen35moe";
    factory.d.architecture = "qwen35moe";
    factory.d.quantization_profile = "q4";
    factory.d.asset_profile = "qwen";
    factory.d.frequency_file = "freq.bin";
    env.read_catalog = [this](const std::string& path) -> Expected<BackendSelection> {
      ++catalog_reads;
      settings::GgufIdentity id;
      id.path = path;
      id.gguf_version = 3;
      id.pack_version = 2;
      id.fingerprint = std::string(64, 'f');
      return BackendSelection(id, factory);
    };
    env.read_context = [this](const std::string&) -> Expected<std::optional<StatedContext>> {
      return stated_context;
    };
    env.locate_assets = [this](const std::string&) -> Result<fs::path, std::string> { return dir; };
    env.locate_asset_file = [this](const std::string&,
                                   const std::string& file) -> std::optional<fs::path> {
      if (fs::exists(dir / file)) return dir / file;
      return std::nullopt;
    };
    env.evaluate = [this](const ConfigLoad& load) -> Expected<ConfigOutcome> {
      loads.push_back(load);
      if (load.settings.count("FAIL")) {
        return unexpected(Error("loading model", Error("bad settings")));
      }
      PplStats stats;
      stats.ppl = 4.0;
      stats.scored_tokens = 31;
      return ConfigOutcome{stats, CacheStats{1, 1, 0, 0}};
    };
    env.out = &out;
    env.err = &err;
  }
  void TearDown() override { fs::remove_all(dir); }

  int run(std::vector<std::string> words) {
    words.insert(words.begin(), "parvelin-ppl");
    return ppl_main(words, env);
  }

  fs::path dir;
  FakeFactory factory;
  PplEnvironment env;
  std::ostringstream out, err;
  int catalog_reads = 0;
  std::optional<StatedContext> stated_context;
  std::vector<ConfigLoad> loads;
};

TEST_F(PplDriverTest, DryRunPrintsSettingsOfTheDefaultMatrixWithoutLoading) {
  EXPECT_EQ(run({"--model", "m.gguf", "--dry-run"}), 0);
  std::string expected_err = "frequency profile: " + (dir / "freq.bin").string() +
                             "\nembedded runtime: family=qwen35moe gpu_arch=gfx1152 rocm=6.4.1\n";
  const char* thresholds[] = {"1", "0.5", "0.35", "0.2"};
  const char* names[] = {"exact", "car-0.50", "car-0.35", "car-0.20"};
  for (int i = 0; i < 4; ++i) {
    expected_err += std::string("== ") + names[i] +
                    " ==\n  DORV_BACKFILL=0\n  DORV_CACHE_MB=8192\n  DORV_CACHE_RESERVE_MB=2048\n"
                    "  DORV_CAR_THRESHOLD=" +
                    thresholds[i] + "\n  DORV_CAR_WARMUP=0\n  DORV_CTX_SIZE=512\n";
  }
  EXPECT_EQ(err.str(), expected_err);
  std::string table = out.str();
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 6);
  EXPECT_NE(out.str().find("| car-0.35 | 0.350 | - |"), std::string::npos);
  EXPECT_TRUE(loads.empty());
  EXPECT_EQ(factory.probes, 0);
}

TEST_F(PplDriverTest, ConfigSettingsCarryOptionalValuesAndEnvOverrides) {
  stated_context = StatedContext{"m.context_length", 64};  // exactly one chunk long
  EXPECT_EQ(run({"--model", "m", "--no-freq-profile", "--freq-profile", "/missing", "--ppl-ctx",
                 "3", "--cache-mb", "100", "--config",
                 "a:dampen=2,env.DORV_CACHE_MB=7,env.DORV_CTX_SIZE=1024,env.Z=", "--config",
                 "a:backfill=yes", "--ppl-chunks", "2"}),
            0);
  ASSERT_EQ(loads.size(), 2u);
  SettingsMap first{{"DORV_CACHE_MB", "7"},    {"DORV_CACHE_RESERVE_MB", "2048"},
                    {"DORV_CAR_DAMPEN", "2"},  {"DORV_CAR_THRESHOLD", "1"},
                    {"DORV_CTX_SIZE", "1024"}, {"Z", ""}};
  EXPECT_EQ(loads[0].settings, first);
  EXPECT_EQ(loads[0].ctx, 64u);  // chunking keeps --ppl-ctx, clamped
  EXPECT_EQ(loads[0].chunk_limit, 2u);
  EXPECT_FALSE(loads[0].profile_path);
  EXPECT_EQ(loads[1].settings.at("DORV_BACKFILL"), "1");
  EXPECT_EQ(loads[1].settings.at("DORV_CACHE_MB"), "100");
  EXPECT_EQ(err.str().find("frequency profile"), std::string::npos);
  EXPECT_NE(err.str().find("ROCm device: Radeon (gfx1152, runtime 60401)\n"), std::string::npos);
  EXPECT_NE(out.str().find("| a | 1.000 | 4.0000 | +0.00% |"), std::string::npos);
}

TEST_F(PplDriverTest, FailedConfigBecomesErrorRowAndRunEndsWithStatusOne) {
  std::string jsonl = (dir / "out.jsonl").string();
  EXPECT_EQ(
      run({"--model", "m", "--config", "bad:env.FAIL=1", "--config", "good:", "--jsonl", jsonl}),
      1);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].profile_path, (dir / "freq.bin").string());
  EXPECT_NE(out.str().find("| bad | 1.000 | - | - | - | - | - | - | - | - | error |"),
            std::string::npos);
  EXPECT_NE(out.str().find("| good | 1.000 | 4.0000 | +0.00% |"), std::string::npos);
  EXPECT_TRUE(err.str().ends_with("Error: one or more configurations failed\n\nCaused by:\n"
                                  "    configuration bad: loading model: bad settings\n"))
      << err.str();
  std::ifstream in(jsonl);
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("\"error\":\"loading model: bad settings\""), std::string::npos) << line;
}

TEST_F(PplDriverTest, RunFailuresEndBeforeAnyConfiguration) {
  struct Case {
    std::vector<std::string> words;
    std::function<void(PplDriverTest&)> arrange;
    std::string error;
    bool catalog_read;
  };
  std::vector<Case> cases = {
      {{"--config", "x"}, nullptr, "Error: config must be name:key=value,...\n", false},
      {{"--freq-profile", "."}, nullptr, "Error: frequency profile does not exist: .\n", true},
      {{},
       [](PplDriverTest& t) { fs::remove(t.dir / "freq.bin"); },
       "Error: could not find freq.bin; pass --freq-profile PATH or --no-freq-profile\n",
       true},
      {{"--ppl-ctx", "2147483648", "--cache-mb", "2147483648"},
       nullptr,
       "Error: --cache-mb must not exceed 2147483647\n",
       true},
      {{"--cache-mb", "1", "--cache-reserve-mb", "1"},
       [](PplDriverTest& t) { fs::remove(t.dir / "presets/balanced.toml"); },
       "Error: reading balanced preset ",
       true},
      {{"--ppl-ctx", "10"},
       [](PplDriverTest& t) {
         t.stated_context = StatedContext{"m.context_length", 63};
       },
       "Error: model context size 63 (m.context_length) is smaller than the 64-token perplexity "
       "chunk (--ppl-ctx)\n",
       true},
      {{}, [](PplDriverTest& t) { t.factory.probe_fails = true; }, "Error: no device\n", true},
  };
  for (auto& c : cases) {
    TearDown();
    SetUp();
    if (c.arrange) c.arrange(*this);
    auto words = c.words;
    words.insert(words.begin(), {"--model", "m"});
    EXPECT_EQ(run(words), 1) << c.error;
    EXPECT_NE(err.str().find(c.error), std::string::npos) << err.str();
    EXPECT_TRUE(loads.empty());
    EXPECT_EQ(catalog_reads > 0, c.catalog_read) << c.error;
    EXPECT_TRUE(out.str().empty());
  }
}

TEST_F(PplDriverTest, BackendWithoutDefaultProfileRunsWithoutOne) {
  factory.d.frequency_file.reset();
  EXPECT_EQ(run({"--model", "m", "--config", "only:"}), 0);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_FALSE(loads[0].profile_path);
  EXPECT_EQ(err.str().find("frequency profile"), std::string::npos);
}

TEST(PplErrorReport, CausesAreIndentedOrNumbered) {
  std::ostringstream one, two;
  write_error_report(Error("reading preset p", Error("gone")), one);
  EXPECT_EQ(one.str(), "Error: reading preset p\n\nCaused by:\n    gone\n");
  write_error_report(Error("a", Error("b\nc", Error("d"))), two);
  EXPECT_EQ(two.str(), "Error: a\n\nCaused by:\n    0: b\n       c\n    1: d\n");
}

}  // namespace
}  // namespace parvelin::ppl
