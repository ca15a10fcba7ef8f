// Router scales of the tiny "glm-dsa" image that are finite, through the real load: a scale whose
// quotient by the least sum of chosen scores the routing still scales by overflows is refused
// with one line naming the key and the value (at the f32 maximum the first prompt failed, naming
// nothing); large scales below that, and rope bases at the ends of the f32 range, whose angles
// this step takes, load and prefill to finite logits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "backends/glm52/glm_fixture.h"

namespace parvelin::glm52::testing {
namespace {

using parvelin::testing::glm_image_plan;
using parvelin::testing::GlmImagePlan;
using parvelin::testing::GlmTinyShape;
using parvelin::testing::TempDir;

struct DerivedValue {
  const char* what;
  void (*edit)(GlmTinyShape&);
  std::string refusal;  // empty: loads and prefills to finite logits
};

TEST(GlmDerivedValues,
     RouterScalesOverflowingTheWeightsAreRefusedNamingTheKeyAndOthersRunFinitely) {
  const DerivedValue cases[] = {
      {"router scale at the f32 maximum", [](GlmTinyShape& s) { s.weights_scale = 3.4028235e38f; },
       "glm-dsa.expert_weights_scale 3.4028235e+38 gives non-finite expert weights"},
      {"router scale 1e30", [](GlmTinyShape& s) { s.weights_scale = 1e30f; },
       "glm-dsa.expert_weights_scale 1e+30 gives non-finite expert weights"},
      {"router scale -1e30", [](GlmTinyShape& s) { s.weights_scale = -1e30f; },
       "glm-dsa.expert_weights_scale -1e+30 gives non-finite expert weights"},
      {"router scale 1e29", [](GlmTinyShape& s) { s.weights_scale = 1e29f; }, ""},
      {"rope base 1e-40", [](GlmTinyShape& s) { s.rope_base = 1e-40f; }, ""},
      {"rope base at the f32 maximum", [](GlmTinyShape& s) { s.rope_base = 3.4028235e38f; }, ""},
      {"rope base 1e-3", [](GlmTinyShape& s) { s.rope_base = 1e-3f; }, ""},
  };
  TempDir dir;
  const std::vector<uint32_t> tokens = decode_tokens(8, 256);
  for (const DerivedValue& c : cases) {
    SCOPED_TRACE(c.what);
    GlmImagePlan plan = glm_image_plan();
    c.edit(plan.shape);
    const Loaded l =
        load_image(plan.write((dir.path() / "derived.gguf").string()), default_settings());
    if (!c.refusal.empty()) {
      EXPECT_FALSE(l.backend);
      const auto lines = lines_of(l.log);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "model: " + c.refusal), 1) << l.log;
      continue;
    }
    ASSERT_TRUE(l.backend) << l.log;
    auto logits =
        (*l.backend)->prefill(std::vector<TokenId>(tokens.begin(), tokens.end()), 0, std::nullopt);
    ASSERT_TRUE(logits) << logits.error().message;
    ASSERT_TRUE(logits->has_value());
    EXPECT_TRUE(std::all_of((*logits)->begin(), (*logits)->end(),
                            [](float v) { return std::isfinite(v); }));
  }
}

}  // namespace
}  // namespace parvelin::glm52::testing
