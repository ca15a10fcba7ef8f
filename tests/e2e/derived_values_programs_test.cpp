// Float hyper-parameters that are finite and above 0 but from which the step derives something
// that is not (a router scale that overflows the expert weights, rope bases and scaling factors
// whose rotary frequencies or magnitudes are not finite), through parvelin-bench on the tiny
// images: the program ends at load with exactly one line naming the key and the value, never
// with a prefill failure that names nothing.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "e2e/tiny_models.h"
#include "support/ds4_image.h"
#include "support/glm_image.h"

namespace parvelin::testing {
namespace {

namespace fs = std::filesystem;

struct DerivedValue {
  const char* name;
  std::function<std::string(const std::string& path)> write;  // the changed image
  const char* says;
};

std::string glm(const std::string& path, void (*edit)(GlmTinyShape&)) {
  GlmImagePlan plan = glm_image_plan();
  edit(plan.shape);
  return plan.write(path);
}

std::string ds4(const std::string& path, void (*edit)(Ds4TinyShape&)) {
  Ds4ImagePlan plan = ds4_image_plan();
  edit(plan.shape);
  return plan.write(path);
}

const DerivedValue kValues[] = {
    {"glm_router_scale_at_the_f32_maximum",
     [](auto& p) { return glm(p, [](GlmTinyShape& s) { s.weights_scale = 3.4028235e38f; }); },
     "model: glm-dsa.expert_weights_scale 3.4028235e+38 gives non-finite expert weights"},
    {"ds4_rope_base_1e-40",
     [](auto& p) { return ds4(p, [](Ds4TinyShape& s) { s.rope_base = 1e-40f; }); },
     "model: deepseek4.rope.freq_base 1e-40 gives non-finite rotary"},
    {"ds4_compressed_rope_base_1e-40",
     [](auto& p) { return ds4(p, [](Ds4TinyShape& s) { s.compress_rope_base = 1e-40f; }); },
     "model: deepseek4.attention.compress_rope_freq_base 1e-40 gives non-finite rotary"},
    {"ds4_rope_scaling_1e-40",
     [](auto& p) { return ds4(p, [](Ds4TinyShape& s) { s.rope_scaling = 1e-40f; }); },
     "model: deepseek4.rope.scaling.factor 1e-40 gives non-finite rotary"},
    {"ds4_rope_scaling_at_the_f32_maximum",
     [](auto& p) { return ds4(p, [](Ds4TinyShape& s) { s.rope_scaling = 3.4028235e38f; }); },
     "model: deepseek4.rope.scaling.factor 3.4028235e+38 gives non-finite rotary"},
};

class DerivedValueNotFinite : public ::testing::TestWithParam<size_t> {};

TEST_P(DerivedValueNotFinite, BenchEndsAtLoadWithOneLineNamingTheKey) {
  const DerivedValue& value = kValues[GetParam()];
  const fs::path dir = scratch_dir() / "derived-values" / value.name;
  fs::create_directories(dir);
  const ProgramRun run = bench_briefly(value.write((dir / "changed.gguf").string()), dir);
  ASSERT_TRUE(run.status.has_value()) << "no exit within the limit, or a crash\n" << run.err;
  EXPECT_NE(*run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("native prefill failed"), std::string::npos) << run.err;
  std::istringstream lines(run.err);
  int naming = 0;
  for (std::string line; std::getline(lines, line);)
    naming += line.find(value.says) != std::string::npos;
  EXPECT_EQ(naming, 1) << "standard error:\n" << run.err;
}

INSTANTIATE_TEST_SUITE_P(Images, DerivedValueNotFinite,
                         ::testing::Range<size_t>(0, std::size(kValues)), [](const auto& info) {
                           std::string name = kValues[info.param].name;
                           for (char& c : name) c = (c == '.' || c == '-') ? '_' : c;
                           return name;
                         });

}  // namespace
}  // namespace parvelin::testing
