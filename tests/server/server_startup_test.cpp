// Pieces of the server's start-up that need no process: host classification, the architecture
// comparison, the inspection report, the log filter, and the engine loader's outcomes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "serve/api/status_routes.h"
#include "serve/http/route_state.h"
#include "server/engine_loader.h"
#include "server/inspection_report.h"
#include "server/native_runtime.h"
#include "server/scripted_model.h"
#include "server/server_logging.h"
#include "settings/model_identity.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"

namespace parvelin::server {
namespace {

TEST(LoopbackHost, OnlyLocalhostTheIpv4LoopbackNetAndIpv6LoopbackCount) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},  {"127.0.0.1", true},   {"127.8.9.10", true}, {"::1", true},
      {"LOCALHOST", false}, {"0.0.0.0", false},    {"::", false},        {"128.0.0.1", false},
      {"example", false},   {"127.0.0.1 ", false}, {"", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST(ArchitectureBase, FeatureSuffixesAfterTheFirstColonAreIgnored) {
  EXPECT_EQ(architecture_base("gfx1152"), "gfx1152");
  EXPECT_EQ(architecture_base("gfx1152:emulated"), "gfx1152");
  EXPECT_EQ(architecture_base("gfx1152:sramecc-:xnack-"), "gfx1152");
  EXPECT_EQ(architecture_base(":x"), "");
}

launch::ModelInspection inspection_of(uint64_t size) {
  launch::ModelInspection i;
  i.model_id = "Qwen/Qwen3.6-35B-A3B";
  i.path = "/models/q.parvelin.gguf";
  i.expert_dtype = "ROCmFP4_FAST";
  i.quant_profile = "qwen35moe-rocmfp4-runtime-v1";
  i.template_source = "bundled-Qwen/Qwen3.6-35B-A3B-v1";
  i.file_size = size;
  i.gguf_version = 3;
  i.slab_version = 4;
  i.block_count = 40;
  i.moe_layers = 40;
  i.experts = 256;
  i.experts_used = 8;
  return i;
}

TEST(InspectionReport, SixLinesWithTheSizeInMibToOneDecimal) {
  std::ostringstream out;
  print_inspection_report(inspection_of(21474836480), out);
  EXPECT_EQ(out.str(),
            "Model: Qwen/Qwen3.6-35B-A3B\n"
            "Path: /models/q.parvelin.gguf\n"
            "Size: 20480.0 MiB\n"
            "Format: GGUF v3, PARVELIN v1, expert slab v4, qwen35moe-rocmfp4-runtime-v1\n"
            "Shape: 40 blocks, 40 MoE rows, 8/256 routed experts (ROCmFP4_FAST)\n"
            "Chat template: bundled-Qwen/Qwen3.6-35B-A3B-v1\n");
}

TEST(InspectionReport, VerifiedDigestAddsTheSeventhLine) {
  auto inspection = inspection_of(1572864);
  inspection.sha256 = std::string(64, 'a');
  std::ostringstream out;
  print_inspection_report(inspection, out);
  EXPECT_NE(out.str().find("Size: 1.5 MiB\n"), std::string::npos);
  EXPECT_TRUE(out.str().ends_with("\nSHA-256: " + std::string(64, 'a') + "\n"));
}

// The repository ships no frequency profile, so a real model's first start stops here: the
// message stays the reading error, and its cause names the directory the server looked in and
// the variable that points it elsewhere. A profile that exists but is wrong needs no such help.
TEST(FrequencyProfileStep, MissingProfileNamesTheAssetsDirectoryAndTheDataDirVariable) {
  testing::TempDir dir;
  const std::filesystem::path assets = dir.path() / "glm52-q2-k-runtime-v1";
  std::filesystem::create_directories(assets);
  const std::filesystem::path profile = assets / "glm52.freq";
  BackendDescriptor descriptor;
  descriptor.asset_profile = "glm52-q2-k-runtime-v1";
  descriptor.frequency_file = "glm52.freq";
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, "PARVELIN_DATA_DIR is not set"},
      {"/srv/parvelin", "chosen by PARVELIN_DATA_DIR=/srv/parvelin"},
  };
  for (const auto& [data_dir, chosen_by] : cases) {
    if (data_dir != nullptr) {
      setenv("PARVELIN_DATA_DIR", data_dir, 1);
    } else {
      unsetenv("PARVELIN_DATA_DIR");
    }
    auto checked = validate_frequency_profile_step(profile, nullptr, inspection_of(1), descriptor,
                                                   GgufIdentity{});
    unsetenv("PARVELIN_DATA_DIR");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "reading frequency profile " + profile.string() +
                                             ": No such file or directory (os error 2)");
    ASSERT_NE(checked.error().cause(), nullptr);
    EXPECT_EQ(checked.error().cause()->message(),
              "no frequency profile glm52.freq in the runtime-assets directory " + assets.string() +
                  " (" + chosen_by +
                  "); put there a profile measured on this model, or set PARVELIN_DATA_DIR to a "
                  "data directory that holds glm52-q2-k-runtime-v1/glm52.freq");
  }

  const uint8_t not_a_profile[] = {1, 2, 3};
  dir.write("glm52-q2-k-runtime-v1/glm52.freq", not_a_profile);
  auto checked = validate_frequency_profile_step(profile, nullptr, inspection_of(1), descriptor,
                                                 GgufIdentity{});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "parsing frequency profile " + profile.string() + ": frequency profile is truncated");
  EXPECT_EQ(checked.error().cause(), nullptr);
}

TEST(LogFilter, KnownLevelsInAnyCaseElseNone) {
  EXPECT_EQ(parse_log_filter("debug"), serve::LogLevel::Debug);
  EXPECT_EQ(parse_log_filter(" WARN "), serve::LogLevel::Warn);
  EXPECT_EQ(parse_log_filter("error"), serve::LogLevel::Error);
  EXPECT_EQ(parse_log_filter("loud"), std::nullopt);
  EXPECT_EQ(parse_log_filter(""), std::nullopt);
}

class Loader : public ::testing::Test {
 protected:
  Loader()
      : factory_(testing::scripted_descriptor(), testing::scripted_vocabulary_size()),
        image_(testing::write_scripted_image(dir_.path().string())),
        state_(serve::ServerState::create("m", model::qwen35moe_family(), {}, std::nullopt)) {}

  LoaderInputs inputs() {
    auto identity = settings::compute_model_fingerprint(image_);
    EXPECT_TRUE(identity) << identity.error().message();
    serve::WorkerConfig config{{}, std::nullopt, false, BackendSelection(*identity, factory_),
                               image_};
    return LoaderInputs{std::move(config), image_, &model::qwen35moe_family(), 4, state_,
                        &trigger_};
  }

  testing::TempDir dir_;
  testing::ScriptedFactory factory_;
  std::string image_;
  std::shared_ptr<serve::ServerState> state_;
  ShutdownTrigger trigger_;
};

TEST_F(Loader, FailureIsReadyForTheReadinessRouteAndFiresTheTrigger) {
  factory_.load_error = NativeEngineError::of(NativeErrorKind::ExecutionFailed, "no weights");
  EngineLoader loader(inputs());
  auto result = loader.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no weights");
  EXPECT_EQ(trigger_.wait(), ShutdownCause::kLoadFailed);
  auto ready = serve::readyz(serve::route_state_of(state_));
  EXPECT_EQ(ready.status, 503u);
  EXPECT_EQ(ready.body,
            R"({"error":{"code":"load_failed","message":"no weights","type":"server_error"}})");
}

TEST_F(Loader, SuccessMakesTheStateReadyWithoutFiringTheTrigger) {
  EngineLoader loader(inputs());
  auto engine = loader.join();
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(serve::phase_name(state_->phase()), "ready");
  EXPECT_EQ(engine->info->vocabulary_size, testing::scripted_vocabulary_size());
  trigger_.fire(ShutdownCause::kSignal);
  EXPECT_EQ(trigger_.wait(), ShutdownCause::kSignal);
  engine->shutdown();
  EXPECT_TRUE(serve::join_worker(*engine->join_slot));
}

}  // namespace
}  // namespace parvelin::server
