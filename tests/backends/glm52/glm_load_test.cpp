// Loading tiny "glm-dsa" images through the registry's GLM factory: the load lines with the
// image's own figures, the context override, and the load failures of broken images.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "backends/glm52/glm_fixture.h"
#include "support/image_patch.h"

namespace parvelin::glm52::testing {
namespace {

using parvelin::testing::glm_image_plan;
using parvelin::testing::GlmImagePlan;
using parvelin::testing::SyntheticImage;
using parvelin::testing::TempDir;
using ::testing::HasSubstr;

// Every test writes under this one name, so a second write into the same directory replaces the
// first image.
std::string write(const TempDir& dir, const GlmImagePlan& plan) {
  return plan.write((dir.path() / "tiny.parvelin.gguf").string());
}

// The expected figures all come from the default tiny plan. The image's block count of 6 includes
// the next-token block, which the load line reports as skipped, so it decodes 5 layers while
// "Model ready" reports 6.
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
  // The backend is reached through two dereferences of the loaded result, which the assertion
  // above has already checked.
  const Backend& b = **l.backend;
  EXPECT_EQ(b.descriptor().backend_id, "glm52-q2-k-rocm");
  EXPECT_EQ(b.vocab_size(), 320u);
  EXPECT_EQ(b.context_size(), 512u);
}

// The setting can only lower the image's own context. 256 below 512 is applied and logged. 100000
// above 512 leaves 512 and writes no override line.
TEST(GlmLoad, ContextSizeSettingLowersTheContextWithItsLine) {
  TempDir dir;
  Settings s = default_settings();
  s["DORV_CTX_SIZE"] = "256";
  Loaded l = load_image(write(dir, glm_image_plan()), s);
  ASSERT_TRUE(l.backend) << l.log;
  EXPECT_TRUE(has_line(l.log, "model: ctx_len overridden 512 -> 256")) << l.log;
  EXPECT_TRUE(has_line(l.log, "Model ready: glm-dsa, 6 layers, ctx=256, experts=4/16")) << l.log;
  EXPECT_EQ((*l.backend)->context_size(), 256u);

  // The same settings are reused with only the size changed. The image is written again to the
  // same path.
  s["DORV_CTX_SIZE"] = "100000";
  Loaded larger = load_image(write(dir, glm_image_plan()), s);
  ASSERT_TRUE(larger.backend);
  EXPECT_THAT(larger.log, ::testing::Not(HasSubstr("overridden")));
  EXPECT_EQ((*larger.backend)->context_size(), 512u);
}

// A stated context whose caches the device cannot hold is refused at load with the context, the
// bytes its caches need (3212 a position on the tiny image) and how to lower it, instead of an
// out-of-memory line from the upload; lowered by the setting, the same image loads.
TEST(GlmLoad, ContextWhoseCachesExceedTheDeviceIsRefusedUntilLowered) {
  TempDir dir;
  GlmImagePlan plan = glm_image_plan();
  // The caches need 3212 bytes a position, so 2147483647 positions need 2147483647 × 3212 =
  // 6897717474164 bytes, which is the figure the refusal must print.
  plan.shape.context = INT32_MAX;
  const std::string path = write(dir, plan);
  Loaded l = load_image(path, default_settings());
  ASSERT_FALSE(l.backend);
  // MatchesRegex must match the whole line. The free byte count depends on the device, so only the
  // digits are left open.
  EXPECT_THAT(lines_of(l.log),
              ::testing::Contains(::testing::MatchesRegex(
                  "model: GLM-5\\.2 context of 2147483647 positions needs 6897717474164 bytes of "
                  "device memory for its latent and indexer caches; the device has [0-9]+ bytes "
                  "free; configure a smaller context size \\(--context-size / DORV_CTX_SIZE\\)")))
      << l.log;
  // No GPU error line appears, so the refusal comes before any upload is attempted.
  EXPECT_THAT(l.log, ::testing::Not(HasSubstr("GPU error"))) << l.log;

  Settings lowered = default_settings();
  lowered["DORV_CTX_SIZE"] = "256";
  // The same file on disk loads once the context is lowered, so the stated context alone caused
  // the refusal.
  Loaded fits = load_image(path, lowered);
  ASSERT_TRUE(fits.backend) << fits.log;
  EXPECT_EQ((*fits.backend)->context_size(), 256u);
}

// The context length may be stored at either integer width and reads the same; any other form is
// refused naming the key, rather than read as absent (which would give 8192).
TEST(GlmLoad, ContextLengthAtEitherWidthGivesTheSameContextAndOtherFormsAreRefused) {
  const std::string key = "glm-dsa.context_length";
  const struct Case {
    const char* what;
    // When store is null, the plan writes its own key as u32 512. A context of 0 marks a case that
    // must be refused.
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
    // The plan's own key is left out before the replacement is added. Otherwise the key would be
    // stored twice, and a duplicate key is refused on its own grounds.
    if (c.store) {
      plan.omitted_keys.push_back(key);
      plan.extra = c.store;
    }
    Loaded l = load_image(write(dir, plan), default_settings());
    // 1ull << 32 is 4294967296, one past the u32 range. It therefore gets the same refusal line as
    // text, not a truncated value of 0.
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
// that makes it wider than any one width may be (2^20) is refused at load, before any buffer is
// sized.
TEST(GlmLoad, SharedExpertsWiderThanTheDecodeBuffersCanHoldAreRefusedAtLoad) {
  TempDir dir;
  GlmImagePlan plan = glm_image_plan();
  plan.omitted_keys.push_back("glm-dsa.expert_shared_count");
  // The width is 256 × 8388608 = 2^31, far past 2^20. The stated limit of 4096 is exactly 2^20 /
  // 256.
  plan.extra = [](SyntheticImage& image) {
    image.add_u32("glm-dsa.expert_shared_count", 1u << 23);
  };
  Loaded l = load_image(write(dir, plan), default_settings());
  EXPECT_FALSE(l.backend);
  EXPECT_TRUE(has_line(l.log, "model: glm-dsa.expert_shared_count is 8388608; expected 0 to 4096"))
      << l.log;
}

struct BrokenImage {
  const char* name;
  void (*edit)(GlmImagePlan&);
  // The lines need not be adjacent, but each must appear after the previous one.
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
  // Every broken image gives the same generic message and ExecutionFailed kind. The specific fault
  // is visible only in the log lines checked below.
  EXPECT_EQ(l.backend.error().message,
            "GLM backend failed to load model (see runtime diagnostics)");
  EXPECT_EQ(l.backend.error().kind, NativeErrorKind::ExecutionFailed);
  const std::vector<std::string> log = lines_of(l.log);
  auto at = log.begin();
  for (const std::string& line : c.lines) {
    // Each search starts where the previous line was found, which makes the listed order binding.
    at = std::find(at, log.end(), line);
    ASSERT_NE(at, log.end()) << c.name << ": missing \"" << line << "\" in\n" << l.log;
  }
}

// A missing tensor is reported three times, from the lookup up through the adapter load, in that
// order. The F16 case keeps the shape, so only the type is refused.
INSTANTIATE_TEST_SUITE_P(
    Glm, GlmBrokenImage,
    ::testing::Values(
        BrokenImage{"missing attention tensor",
                    [](GlmImagePlan& p) { p.remove_tensor("blk.1.attn_q_b.weight"); },
                    {"model: tensor not found: blk.1.attn_q_b.weight",
                     "glm: missing MLA attention weights for layer 1",
                     "model: glm-dsa adapter weight load failed"}},
        BrokenImage{"F16 attn_k_b cannot take the Q8_0 absorption path",
                    [](GlmImagePlan& p) { p.tensor("blk.0.attn_k_b.weight").type = GgmlType::F16; },
                    {"model: tensor blk.0.attn_k_b.weight is F16 [64, 64, 2]; expected Q8_0 "
                     "[64, 64, 2]"}},
        BrokenImage{"wrong architecture",
                    [](GlmImagePlan& p) { p.architecture = "glm4moe"; },
                    {"model: GGUF architecture 'glm4moe' does not match this build's model "
                     "'glm-dsa' (rebuild with MODEL=glm4moe)"}},
        BrokenImage{"missing router",
                    [](GlmImagePlan& p) { p.remove_tensor("blk.4.ffn_gate_inp.weight"); },
                    {"model: tensor not found: blk.4.ffn_gate_inp.weight",
                     "glm: missing router/shared-expert for layer 4",
                     "model: glm-dsa adapter weight load failed"}},
        BrokenImage{"negative norm epsilon",
                    [](GlmImagePlan& p) { p.shape.rms_epsilon = -1.0f; },
                    {"model: glm-dsa.attention.layer_norm_rms_epsilon is -1; expected at least "
                     "0"}},
        BrokenImage{"rope base absent, which reads as 0",
                    [](GlmImagePlan& p) { p.omitted_keys.push_back("glm-dsa.rope.freq_base"); },
                    {"model: glm-dsa.rope.freq_base is missing; expected an f32 above 0"}}));

TEST(GlmLoad, MoreExpertsThanTheRoutingTablesHoldAreRefusedAtLoad) {
  TempDir dir;
  // Every other figure keeps the tiny shape's defaults. Only the expert count goes one past the
  // 256 the message allows.
  parvelin::testing::GlmTinyShape shape;
  shape.experts = 257;
  Loaded l = load_image(write(dir, glm_image_plan(shape)), default_settings());
  ASSERT_FALSE(l.backend);
  EXPECT_TRUE(has_line(l.log, "model: glm-dsa.expert_count is 257; expected 1 to 256")) << l.log;
}

// Damage found in the field, one field of a written image each: refused at load with one line
// naming it, before anything is sized, copied or launched from the damaged number. A store
// whose rows point outside the file is refused by the expert runtime's open.
struct DamagedImage {
  const char* name;
  // The patch edits the already written file in place, so the damage never passes through the plan
  // or its writer.
  std::function<void(const std::string&)> patch;
  std::string line;  // a line of the load's log ends with this
};

class GlmDamagedImage : public ::testing::TestWithParam<DamagedImage> {};

TEST_P(GlmDamagedImage, IsRefusedAtLoadWithTheFaultNamed) {
  const DamagedImage& c = GetParam();
  TempDir dir;
  // The unchanged plan is written first. Any refusal is therefore caused by the patch alone.
  const std::string path = write(dir, glm_image_plan());
  c.patch(path);
  Loaded l = load_image(path, default_settings());
  ASSERT_FALSE(l.backend) << c.name;
  EXPECT_EQ(l.backend.error().message,
            "GLM backend failed to load model (see runtime diagnostics)");
  const std::vector<std::string> log = lines_of(l.log);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [&](const std::string& line) {
                            // The match is on the line's end because lines carry different
                            // prefixes: the key checks start with "model:", while the expert
                            // runtime's lines start with "slab row".
                            return line.size() >= c.line.size() && line.ends_with(c.line);
                          }))
      << c.name << ": no line ends with \"" << c.line << "\" in\n"
      << l.log;
}

// The suffix and value are captured by copy, so the returned patch stays valid after the arguments
// are gone.
std::function<void(const std::string&)> glm_key(const std::string& suffix, uint32_t value) {
  return [=](const std::string& path) {
    parvelin::testing::patch_u32_key(path, "glm-dsa." + suffix, value);
  };
}

// The row index and the edit are captured by copy. The edit receives the row as read from the file
// before it is written back.
std::function<void(const std::string&)> store_row(uint32_t r, std::function<void(SlabRow&)> edit) {
  return [=](const std::string& path) { parvelin::testing::patch_store_row(path, r, edit); };
}

// A gate or up part of 256 × 256 Q2_K values is 256 rows of one 84-byte block each, or 21504
// bytes. Flipping the low 16 bits turns 21504 (0x5400) into 44031 (0xABFF). An embedding length of
// 512 is a multiple of 256, so it passes that check but fails the 256-wide embedding tensor. Row
// 1's region spans 1048576 bytes, 16 experts of the 65536-byte stride. Cutting 4096 bytes leaves
// 9359360, so row 2's region, which ended exactly at the original 9363456, overruns.
INSTANTIATE_TEST_SUITE_P(
    Glm, GlmDamagedImage,
    ::testing::Values(
        DamagedImage{"block count 2^31", glm_key("block_count", 1u << 31),
                     "model: glm-dsa.block_count is 2147483648; expected 1 to 7"},
        DamagedImage{"block count 2^32-1", glm_key("block_count", UINT32_MAX),
                     "model: glm-dsa.block_count is 4294967295; expected 1 to 7"},
        DamagedImage{"embedding 257", glm_key("embedding_length", 257),
                     "model: glm-dsa.embedding_length is 257; expected a multiple of 256"},
        DamagedImage{"embedding of the dense feed-forward length", glm_key("embedding_length", 512),
                     "model: tensor token_embd.weight is F16 [256, 320]; expected F32, F16, "
                     "Q5_0, Q8_0, Q2_K, Q4_K, Q5_K, Q6_K, BF16, ROCmFP4 or ROCmFP4_FAST "
                     "[512, 320 or more]"},
        DamagedImage{"context 0", glm_key("context_length", 0),
                     "model: glm-dsa.context_length is 0; expected 1 to 2147483647"},
        DamagedImage{"store row of MoE layer 4 moved to dense layer 2",
                     store_row(1, [](SlabRow& r) { r.logical_layer = 2; }),
                     "model: expert store row 1 is for layer 2; expected one of the MoE layers 3 "
                     "to 5"},
        DamagedImage{"gate bytes all ones", store_row(0, [](SlabRow& r) { r.aux_24 = UINT64_MAX; }),
                     "model: expert store row 0 gate part holds 18446744073709551615 bytes; "
                     "expected 21504 for 256 x 256 Q2_K values"},
        DamagedImage{"up bytes equal to the stride",
                     store_row(1, [](SlabRow& r) { r.aux_32 = r.expert_stride; }),
                     "model: expert store row 1 up part holds 65536 bytes; expected 21504 for "
                     "256 x 256 Q2_K values"},
        DamagedImage{"two bytes of the gate count flipped",
                     store_row(2, [](SlabRow& r) { r.aux_24 ^= 0xffff; }),
                     "model: expert store row 2 gate part holds 44031 bytes; expected 21504 for "
                     "256 x 256 Q2_K values"},
        DamagedImage{"row data beyond the file",
                     store_row(1, [](SlabRow& r) { r.data_offset += uint64_t{1} << 40; }),
                     "slab row 1: expert region [1099518894080..1099519942656) exceeds file size "
                     "9363456"},
        DamagedImage{"store cut short",
                     [](const std::string& path) { parvelin::testing::truncate_image(path, 4096); },
                     "slab row 2: expert region [8314880..9363456) exceeds file size 9359360"}));

}  // namespace
}  // namespace parvelin::glm52::testing
