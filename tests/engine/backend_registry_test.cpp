#include "engine/backend_registry.h"

#include <gtest/gtest.h>

#include <vector>

#include "backends/registry.h"

namespace parvelin {
namespace {

GgufIdentity identity(std::string arch, std::optional<std::string> quant, uint32_t gguf,
                      std::optional<uint32_t> pack) {
  GgufIdentity id;
  id.architecture = std::move(arch);
  id.quantization_profile = std::move(quant);
  id.gguf_version = gguf;
  id.pack_version = pack;
  id.fingerprint = std::string(64, '0');
  return id;
}

BackendDescriptor descriptor(std::string id, std::string family, std::string arch,
                             std::string quant) {
  return BackendDescriptor{id, family, arch, quant, {3}, {1}, quant, id, std::nullopt, false};
}

// A factory whose build info may disagree with its descriptor.
class FakeFactory : public BackendFactory {
 public:
  explicit FakeFactory(BackendDescriptor d, std::string build_family = "")
      : d_(std::move(d)), build_family_(build_family.empty() ? d_.model_family : build_family) {}
  const BackendDescriptor& descriptor() const override { return d_; }
  EngineResult<BackendBuildInfo> build_info() const override {
    return BackendBuildInfo{d_.backend_id, build_family_, "gfx1152", "6.2.0-test", 4};
  }
  EngineResult<RuntimeProbe> probe(int32_t) const override {
    return engine_fail(NativeErrorKind::ExecutionFailed, "no device");
  }
  EngineResult<std::unique_ptr<Backend>> load(const std::string&,
                                              const LoadSettings&) const override {
    return engine_fail(NativeErrorKind::Unsupported, "test factory");
  }

 private:
  BackendDescriptor d_;
  std::string build_family_;
};

std::string selection_error(BackendRegistry registry, const GgufIdentity& id) {
  auto result = select_backend(registry, id);
  return result ? std::string("selected ") + result->descriptor().backend_id
                : result.error().message;
}

TEST(BackendRegistry, CompiledRegistryIsConsistentAndOrdered) {
  ASSERT_TRUE(validate_backend_registry(backend_registry()));
  ASSERT_TRUE(check_backend_families());
  std::vector<std::string> ids;
  for (const auto* f : backend_registry()) ids.push_back(f->descriptor().backend_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"deepseek4-mxfp4-tile16-rocm", "deepseek4-q4-k-rocm",
                                           "glm52-q2-k-rocm", "qwen35moe-rocmfp4-rocm"}));
  for (const auto* f : backend_registry()) {
    auto build = f->build_info();
    ASSERT_TRUE(build);
    EXPECT_EQ(build->backend_id, f->descriptor().backend_id);
    EXPECT_EQ(build->gpu_arch, "gfx1152");
    EXPECT_EQ(build->abi_version, 4u);
    auto loaded = f->load("/nonexistent.parvelin.gguf", {});
    ASSERT_FALSE(loaded);
    if (f->descriptor().backend_id == "qwen35moe-rocmfp4-rocm") {
      // The image contract is checked before anything reaches the GPU.
      EXPECT_EQ(loaded.error().kind, NativeErrorKind::InvalidInput);
      EXPECT_EQ(loaded.error().message.rfind("opening /nonexistent.parvelin.gguf: ", 0), 0u)
          << loaded.error().message;
      continue;
    }
    // The GLM and DeepSeek drivers try the file and report the failed load.
    const std::string family = f->descriptor().model_family == "glm52" ? "GLM" : "DeepSeek";
    EXPECT_EQ(loaded.error().kind, NativeErrorKind::ExecutionFailed);
    EXPECT_EQ(loaded.error().message,
              family + " backend failed to load model (see runtime diagnostics)");
  }
}

TEST(BackendRegistry, ProbeReportsTheEmulatedDevice) {
  auto probe = backend_registry()[3]->probe(0);
  ASSERT_TRUE(probe) << probe.error().message;
  EXPECT_EQ(probe->gpu_arch, "gfx1152:emulated");
  EXPECT_GE(probe->device_count, 1);
  auto missing = backend_registry()[3]->probe(99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, NativeErrorKind::ExecutionFailed);
  EXPECT_EQ(missing.error().message.rfind("Qwen runtime probe failed: ", 0), 0u);
}

TEST(BackendRegistry, UnknownModelNamesEveryCompiledBackend) {
  auto result = select_backend(backend_registry(), identity("llama", std::nullopt, 3, std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().kind.has_value());
  EXPECT_EQ(result.error().message,
            "no compiled PARVELIN backend supports architecture \"llama\", quantization "
            "\"<missing>\", GGUF v3, pack None; available backends: deepseek4-mxfp4-tile16-rocm, "
            "deepseek4-q4-k-rocm, glm52-q2-k-rocm, qwen35moe-rocmfp4-rocm");
}

TEST(BackendRegistry, SelectsTheSingleMatchingEntry) {
  auto result = select_backend(
      backend_registry(), identity("glm-dsa", "glm52-q2-k-runtime-v1", 3, 1u));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->descriptor().backend_id, "glm52-q2-k-rocm");
  EXPECT_EQ(result->identity().architecture, "glm-dsa");
  // A version-2 file, or a missing pack version, matches nothing.
  EXPECT_FALSE(select_backend(backend_registry(),
                              identity("glm-dsa", "glm52-q2-k-runtime-v1", 2, 1u)));
  EXPECT_FALSE(select_backend(backend_registry(),
                              identity("glm-dsa", "glm52-q2-k-runtime-v1", 3, std::nullopt)));
}

TEST(BackendRegistry, ValidationMessagesInCheckOrder) {
  FakeFactory a(descriptor("a", "qwen35moe", "qwen35moe", "p"));
  FakeFactory same_profile(descriptor("b", "qwen35moe", "qwen35moe", "p"));
  FakeFactory same_id(descriptor("a", "qwen35moe", "other", "q"));
  auto empty_pack_d = descriptor("c", "qwen35moe", "x", "r");
  empty_pack_d.pack_versions.clear();
  FakeFactory empty_pack(empty_pack_d);
  auto overlap_d = descriptor("d", "glm52", "qwen35moe", "p2");
  overlap_d.quantization_profile = "p";
  FakeFactory overlap(overlap_d);
  auto disjoint_d = overlap_d;
  disjoint_d.backend_id = "e";
  disjoint_d.asset_profile = "p3";
  disjoint_d.gguf_versions = {2};
  FakeFactory disjoint(disjoint_d);
  FakeFactory blank(descriptor("", "qwen35moe", "qwen35moe", "z"));

  struct Case {
    std::vector<const BackendFactory*> entries;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "backend registry is empty"},
      {{&blank}, "backend descriptor contains an empty identity"},
      {{&a, &same_id}, "backend registry repeats id a"},
      {{&a, &same_profile}, "backend registry repeats asset profile p"},
      {{&a, &empty_pack, &overlap}, "backend c has an empty artifact version selector"},
      {{&a, &overlap}, "backend artifact selectors overlap: a and d"},
  };
  for (const auto& c : cases) {
    auto result = validate_backend_registry(c.entries);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message, c.message);
  }
  std::vector<const BackendFactory*> ok = {&a, &disjoint};
  EXPECT_TRUE(validate_backend_registry(ok));
  std::vector<const BackendFactory*> repeated = {&a, &same_profile};
  EXPECT_EQ(check_backend_families(repeated).error(), "backend registry repeats asset profile p");
}

// Validation refuses overlapping selectors, so two entries can never both accept one model; the
// pack version alone tells these two apart.
TEST(BackendRegistry, SelectionFollowsPackVersionAndChecksBuildIdentity) {
  auto d1 = descriptor("one", "qwen35moe", "qwen35moe", "p");
  auto d2 = descriptor("two", "qwen35moe", "qwen35moe", "p");
  d2.asset_profile = "p-two";
  d2.pack_versions = {2};
  FakeFactory one(d1), two(d2);
  std::vector<const BackendFactory*> pair = {&one, &two};
  EXPECT_EQ(selection_error(pair, identity("qwen35moe", "p", 3, 2u)), "selected two");
  EXPECT_EQ(selection_error(pair, identity("qwen35moe", "p", 3, 1u)), "selected one");

  FakeFactory wrong_family(descriptor("w", "qwen35moe", "qwen35moe", "p"), "glm52");
  std::vector<const BackendFactory*> single = {&wrong_family};
  EXPECT_EQ(selection_error(single, identity("qwen35moe", "p", 3, 1u)),
            "backend registry identity w / qwen35moe does not match build identity w / glm52");
}

TEST(BackendRegistry, FamilyChecksNameTheMissingFamily) {
  FakeFactory qwen(descriptor("q", "qwen35moe", "qwen35moe", "p1"));
  FakeFactory glm(descriptor("g", "glm52", "glm-dsa", "p2"));
  FakeFactory bad_arch(descriptor("d", "deepseek4", "deepseek5", "p3"));
  FakeFactory unknown(descriptor("u", "mystery", "m", "p4"));
  FakeFactory ds(descriptor("d", "deepseek4", "deepseek4", "p3"));

  std::vector<const BackendFactory*> no_ds = {&qwen, &glm};
  EXPECT_EQ(check_backend_families(no_ds).error(),
            "family behavior deepseek4 has no execution backend");
  std::vector<const BackendFactory*> arch = {&bad_arch};
  EXPECT_EQ(check_backend_families(arch).error(),
            "backend d architecture deepseek5 disagrees with family deepseek4 architecture "
            "deepseek4");
  std::vector<const BackendFactory*> all = {&ds, &glm, &qwen};
  EXPECT_TRUE(check_backend_families(all));
  std::vector<const BackendFactory*> with_unknown = {&unknown};
  auto failed = check_backend_families(with_unknown);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("backend u has no family behavior: ", 0), 0u) << failed.error();
}

}  // namespace
}  // namespace parvelin
