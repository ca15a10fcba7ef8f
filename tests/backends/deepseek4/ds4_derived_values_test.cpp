// Rope bases and scaling factors of the tiny "deepseek4" image that are finite and above 0, through
// the real load: a value whose rotary frequencies, angles or magnitudes are not finite is refused
// with one line naming the key and the value (the first prompt would read NaN, naming nothing);
// large or small values whose rotations stay finite load and decode to finite logits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "backends/deepseek4/decode_step.h"
#include "backends/deepseek4/ds4_fixture.h"

namespace parvelin::deepseek4::testing {
namespace {

using parvelin::testing::ds4_image_plan;
using parvelin::testing::Ds4ImagePlan;
using parvelin::testing::Ds4TinyShape;
using parvelin::testing::TempDir;

constexpr int32_t kSteps = 3;
constexpr float kF32Max = 3.4028235e38f;

struct DerivedValue {
  const char* what;
  void (*edit)(Ds4TinyShape&);
  std::string refusal;  // empty: loads and decodes to finite logits
};

TEST(Ds4DerivedValues, RotationsThatAreNotFiniteAreRefusedNamingTheKeyAndOthersDecodeFinitely) {
  const DerivedValue cases[] = {
      // Finite at the first positions, past f32 before the context's last.
      {"rope base 1e-40", [](Ds4TinyShape& s) { s.rope_base = 1e-40f; },
       "deepseek4.rope.freq_base 1e-40 gives non-finite rotary angles within a "
       "context of 4096 tokens"},
      {"compressed rope base 1e-40", [](Ds4TinyShape& s) { s.compress_rope_base = 1e-40f; },
       "deepseek4.attention.compress_rope_freq_base 1e-40 gives non-finite rotary angles within a "
       "context of 4096 tokens"},
      // Each pair's rotation per position overflows: already NaN at position 0.
      {"rope dimensions 64 and base 1e-40",
       [](Ds4TinyShape& s) {
         s.rope_dims = 64;
         s.rope_base = 1e-40f;
       },
       "deepseek4.rope.freq_base 1e-40 gives non-finite rotary frequencies"},
      {"rope scaling 1e-40", [](Ds4TinyShape& s) { s.rope_scaling = 1e-40f; },
       "deepseek4.rope.scaling.factor 1e-40 gives non-finite rotary frequencies"},
      // One over the factor is a subnormal whose inverse overflows.
      {"rope scaling at the f32 maximum", [](Ds4TinyShape& s) { s.rope_scaling = kF32Max; },
       "deepseek4.rope.scaling.factor 3.4028235e+38 gives non-finite rotary magnitudes"},
      {"rope scaling 3.4e38", [](Ds4TinyShape& s) { s.rope_scaling = 3.4e38f; }, ""},
      // The same base in a context whose last position still has finite angles.
      {"rope base 1e-40 in a context of 11 tokens",
       [](Ds4TinyShape& s) {
         s.rope_base = 1e-40f;
         s.context = 11;
       },
       ""},
      {"rope base at the f32 maximum", [](Ds4TinyShape& s) { s.rope_base = kF32Max; }, ""},
      {"rope base 1e-3", [](Ds4TinyShape& s) { s.rope_base = 1e-3f; }, ""},
      {"compressed rope base at the f32 maximum",
       [](Ds4TinyShape& s) { s.compress_rope_base = kF32Max; }, ""},
      {"compressed rope base 1", [](Ds4TinyShape& s) { s.compress_rope_base = 1.0f; }, ""},
      {"rope scaling 1e30", [](Ds4TinyShape& s) { s.rope_scaling = 1e30f; }, ""},
      {"rope scaling 1e-3", [](Ds4TinyShape& s) { s.rope_scaling = 1e-3f; }, ""},
  };
  TempDir dir;
  InstalledSettings settings(default_settings());
  for (const DerivedValue& c : cases) {
    SCOPED_TRACE(c.what);
    Ds4ImagePlan plan = ds4_image_plan();
    c.edit(plan.shape);
    const Loaded l = load_image(write_plan(dir, plan, "derived.gguf"));
    if (!c.refusal.empty()) {
      EXPECT_FALSE(l.model);
      const auto lines = lines_of(l.log);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "model: " + c.refusal), 1) << l.log;
      continue;
    }
    ASSERT_TRUE(l.model) << l.log;
    for (int32_t p = 0; p < kSteps; ++p) {
      const float* step = ds4_forward(l.model.get(), (p * 37 + 11) % 1000, p);
      ASSERT_NE(step, nullptr) << "position " << p;
      EXPECT_TRUE(
          std::all_of(step, step + l.model->vocab_size, [](float v) { return std::isfinite(v); }))
          << "position " << p;
    }
  }
}

}  // namespace
}  // namespace parvelin::deepseek4::testing
