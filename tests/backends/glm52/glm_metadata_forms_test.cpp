// The tiny "glm-dsa" image with metadata in the other forms GGUF allows, through the real load:
// the data alignment in another integer kind with the tensors laid out at it, and a key holding
// arrays of arrays, decode to the unchanged image's logits; an alignment stored as text, or a key
// stored twice, ends the load with one line naming the key, never a value read in its place.
#include <gtest/gtest.h>

#include <functional>

#include "backends/glm52/glm_fixture.h"
#include "support/metadata_forms.h"

namespace parvelin::glm52::testing {
namespace {

using parvelin::testing::glm_image_plan;
using parvelin::testing::GlmImagePlan;
using parvelin::testing::SyntheticImage;
using parvelin::testing::TempDir;
using Logits = std::vector<std::vector<float>>;

constexpr size_t kSteps = 3;

Logits decode(const Loaded& l) { return decode_logits(l, kSteps); }

struct Form {
  const char* what;
  std::function<void(SyntheticImage&)> add;
  std::string refusal;  // empty: the unchanged image's logits; else what the one line holds
};

TEST(GlmMetadataForms, OtherFormsOfTheSameValuesDecodeAsTheImageAndAKeyStoredTwiceIsRefused) {
  const Form forms[] = {
      {"alignment as u64 4096",
       [](auto& i) {
         i.alignment = 4096;
         i.add_u64("general.alignment", 4096);
       },
       ""},
      {"alignment as i32 256",
       [](auto& i) {
         i.alignment = 256;
         i.add_i32("general.alignment", 256);
       },
       ""},
      {"alignment as text",
       [](auto& i) {
         i.alignment = 64;
         i.add_string("general.alignment", "64");
       },
       "general.alignment is stored as a string; expected an integer"},
      {"nested array",
       [](auto& i) { parvelin::testing::add_nested_array(i, "general.nested_example"); }, ""},
      {"empty nested array",
       [](auto& i) { parvelin::testing::add_nested_array(i, "general.nested_example", true); }, ""},
      {"epsilon twice",
       [](auto& i) { i.add_f32("glm-dsa.attention.layer_norm_rms_epsilon", 1e-3f); },
       "gguf: duplicate metadata key 'glm-dsa.attention.layer_norm_rms_epsilon'"},
  };
  TempDir dir;
  const Logits expected = [&] {
    const Loaded l =
        load_image(glm_image_plan().write((dir.path() / "tiny.gguf").string()), default_settings());
    EXPECT_TRUE(l.backend) << l.log;
    return l.backend ? decode(l) : Logits();
  }();
  ASSERT_EQ(expected.size(), kSteps);
  for (const Form& f : forms) {
    SCOPED_TRACE(f.what);
    GlmImagePlan plan = glm_image_plan();
    plan.extra = f.add;
    const Loaded l =
        load_image(plan.write((dir.path() / "form.gguf").string()), default_settings());
    if (!f.refusal.empty()) {
      EXPECT_FALSE(l.backend);
      int naming = 0;
      for (const std::string& line : lines_of(l.log)) {
        naming += line.find(f.refusal) != std::string::npos;
      }
      EXPECT_EQ(naming, 1) << l.log;
      continue;
    }
    EXPECT_TRUE(l.backend) << l.log;
    if (l.backend) {
      EXPECT_EQ(decode(l), expected);
    }
  }
}

}  // namespace
}  // namespace parvelin::glm52::testing
