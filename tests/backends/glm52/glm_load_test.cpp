// Loading tiny "glm-dsa" images through the registry's GLM factory: the load lines with the
// image's own figures, the context override, and the load failures of broken images.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "backends/glm52/glm_fixture.h"

namespace parvelin::glm52::testing {
namespace {

using parvelin::testing::glm_image_plan;
using parvelin::testing::GlmImagePlan;
using parvelin::testing::SyntheticImage;
using parvelin::testing::TempDir;
using ::testing::HasSubstr;

std::string write(const TempDir& dir, const GlmImagePlan& plan) {
  return plan.write((dir.path() / "tiny.parvelin.gguf").string());
}

TEST(GlmLoad, PrintsTheLoadLinesWithTheImageFigures) {
  TempDir dir;
  Loaded l = load_image(write(dir, glm_image_plan()), default_settings());
  ASSERT_TRUE(l.backend) << l.backend.error().message << "\n" << l.log;
  EXPECT_TRUE(has_line(
      l.log,
      "GLM 5.2 loaded (CPU non-expert weights): arch glm-dsa, 5 decode layers (3 dense prefix, "
      "+1 nextn skipped), hidden 256, 2 heads, q_lora 64, kv_lora 64, qk 96(=64+32), v_head 64, "
      "dense_inter 512, moe_inter 256, 4/16 experts +1 shared, sigmoid router scale 1.50 (norm), "
      "DSA 2 full-indexer layers (8 heads x 128 dim, top-8)"))
      << l.log;
  EXPECT_TRUE(has_line(l.log, "GLM GPU upload complete: 5 decode layers, KV cache 0.00 GB, hidden 256"))
      << l.log;
  EXPECT_TRUE(has_line(l.log, "Model ready: glm-dsa, 6 layers, ctx=512, experts=4/16")) << l.log;
  const Backend& b = **l.backend;
  EXPECT_EQ(b.descriptor().backend_id, "glm52-q2-k-rocm");
  EXPECT_EQ(b.vocab_size(), 320u);
  EXPECT_EQ(b.context_size(), 512u);
}

TEST(GlmLoad, ContextSizeSettingLowersTheContextWithItsLine) {
  TempDir dir;
  Settings s = default_settings();
  s["DORV_CTX_SIZE"] = "256";
  Loaded l = load_image(write(dir, glm_image_plan()), s);
  ASSERT_TRUE(l.backend) << l.log;
  EXPECT_TRUE(has_line(l.log, "model: ctx_len overridden 512 -> 256")) << l.log;
  EXPECT_TRUE(has_line(l.log, "Model ready: glm-dsa, 6 layers, ctx=256, experts=4/16")) << l.log;
  EXPECT_EQ((*l.backend)->context_size(), 256u);

  s["DORV_CTX_SIZE"] = "100000";
  Loaded larger = load_image(write(dir, glm_image_plan()), s);
  ASSERT_TRUE(larger.backend);
  EXPECT_THAT(larger.log, ::testing::Not(HasSubstr("overridden")));
  EXPECT_EQ((*larger.backend)->context_size(), 512u);
}

// The context length may be stored at either integer width and reads the same; any other form is
// refused naming the key, rather than read as absent (which would give 8192).
TEST(GlmLoad, ContextLengthAtEitherWidthGivesTheSameContextAndOtherFormsAreRefused) {
  const std::string key = "glm-dsa.context_length";
  const struct Case {
    const char* what;
    std::function<void(SyntheticImage&)> store;  // null: as u32
    uint64_t context;                            // 0: refused
  } cases[] = {
      {"u32", nullptr, 512},
      {"u64", [&](SyntheticImage& image) { image.add_u64(key, 512); }, 512},
      {"text", [&](SyntheticImage& image) { image.add_string(key, "512"); }, 0},
      {"u64 beyond 32 bits", [&](SyntheticImage& image) { image.add_u64(key, 1ull << 32); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    GlmImagePlan plan = glm_image_plan();
    if (c.store) {
      plan.omitted_keys.push_back(key);
      plan.extra = c.store;
    }
    Loaded l = load_image(write(dir, plan), default_settings());
    if (c.context != 0) {
      ASSERT_TRUE(l.backend) << l.log;
      EXPECT_EQ((*l.backend)->context_size(), c.context);
    } else {
      EXPECT_FALSE(l.backend);
      EXPECT_TRUE(has_line(
          l.log,
          "model: glm-dsa.context_length must be one u32 or u64 value of at most 4294967295"))
          << l.log;
    }
  }
}

// The shared expert's width is the expert width (256) times the shared-expert count; a count
// that makes it wider than 32-bit widths can count is refused at load, before any buffer is sized.
TEST(GlmLoad, SharedExpertsWiderThanTheDecodeBuffersCanHoldAreRefusedAtLoad) {
  TempDir dir;
  GlmImagePlan plan = glm_image_plan();
  plan.omitted_keys.push_back("glm-dsa.expert_shared_count");
  plan.extra = [](SyntheticImage& image) {
    image.add_u32("glm-dsa.expert_shared_count", 1u << 23);
  };
  Loaded l = load_image(write(dir, plan), default_settings());
  EXPECT_FALSE(l.backend);
  EXPECT_TRUE(has_line(l.log,
                       "g52_gpu_glm_upload: shared-expert width 2147483648 (8388608 experts of "
                       "256) is more than the decode buffers can hold"))
      << l.log;
  EXPECT_TRUE(has_line(l.log, "model: GPU upload failed")) << l.log;
}

struct BrokenImage {
  const char* name;
  void (*edit)(GlmImagePlan&);
  std::vector<std::string> lines;  // in this order, among the load's lines
};

class GlmBrokenImage : public ::testing::TestWithParam<BrokenImage> {};

TEST_P(GlmBrokenImage, FailsTheLoadWithItsDiagnostics) {
  const BrokenImage& c = GetParam();
  TempDir dir;
  GlmImagePlan plan = glm_image_plan();
  c.edit(plan);
  Loaded l = load_image(write(dir, plan), default_settings());
  ASSERT_FALSE(l.backend) << c.name;
  EXPECT_EQ(l.backend.error().message,
            "GLM backend failed to load model (see runtime diagnostics)");
  EXPECT_EQ(l.backend.error().kind, NativeErrorKind::ExecutionFailed);
  const std::vector<std::string> log = lines_of(l.log);
  auto at = log.begin();
  for (const std::string& line : c.lines) {
    at = std::find(at, log.end(), line);
    ASSERT_NE(at, log.end()) << c.name << ": missing \"" << line << "\" in\n" << l.log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Glm, GlmBrokenImage,
    ::testing::Values(
        BrokenImage{"missing attention tensor",
                    [](GlmImagePlan& p) { p.remove_tensor("blk.1.attn_q_b.weight"); },
                    {"model: tensor not found: blk.1.attn_q_b.weight",
                     "glm: missing MLA attention weights for layer 1",
                     "model: glm-dsa adapter weight load failed"}},
        BrokenImage{"F16 attn_k_b cannot take the Q8_0 absorption path",
                    [](GlmImagePlan& p) {
                      p.tensor("blk.0.attn_k_b.weight").type = GgmlType::F16;
                    },
                    {"g52_gpu_glm_upload: device alloc failed at layer 0",
                     "model: GPU upload failed"}},
        BrokenImage{"wrong architecture",
                    [](GlmImagePlan& p) { p.architecture = "glm4moe"; },
                    {"model: GGUF architecture 'glm4moe' does not match this build's model "
                     "'glm-dsa' (rebuild with MODEL=glm4moe)"}},
        BrokenImage{"missing router",
                    [](GlmImagePlan& p) { p.remove_tensor("blk.4.ffn_gate_inp.weight"); },
                    {"model: tensor not found: blk.4.ffn_gate_inp.weight",
                     "glm: missing router/shared-expert for layer 4",
                     "model: glm-dsa adapter weight load failed"}}));

TEST(GlmLoad, TooManyExpertsFailTheFirstForwardWithTheRoutingDimensions) {
  TempDir dir;
  parvelin::testing::GlmTinyShape shape;
  shape.experts = 257;
  const GlmImagePlan plan = glm_image_plan(shape);
  Loaded l = load_image(write(dir, plan), default_settings());
  ASSERT_TRUE(l.backend) << l.backend.error().message << "\n" << l.log;
  ::testing::internal::CaptureStderr();
  auto logits = (*l.backend)->forward(5, 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(logits);
  EXPECT_EQ(logits.error().message, "GLM backend forward at position 0 failed");
  EXPECT_THAT(log, HasSubstr("glm52_forward: unsupported routing dimensions experts=257 selected=4\n"));
}

}  // namespace
}  // namespace parvelin::glm52::testing
