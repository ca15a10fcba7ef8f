// The tiny "deepseek4" image with metadata in the other forms GGUF allows, through the real load:
// the per-layer compress ratios in any integer element kind, the data alignment in another
// integer kind with the tensors laid out at it, and a key holding arrays of arrays decode to the
// unchanged image's logits; ratios that do not fit, or a key stored twice, end the load with one
// line naming the key.
#include <gtest/gtest.h>

#include <functional>

#include "backends/deepseek4/decode_step.h"
#include "backends/deepseek4/ds4_fixture.h"
#include "support/metadata_forms.h"

namespace parvelin::deepseek4::testing {
namespace {

using parvelin::testing::ds4_image_plan;
using parvelin::testing::Ds4ImagePlan;
using parvelin::testing::GgufWire;
using parvelin::testing::SyntheticImage;
using parvelin::testing::TempDir;
using Logits = std::vector<std::vector<float>>;

constexpr const char* kRatios = "deepseek4.attention.compress_ratios";

// Past the ratio-4 layer's first compressed block, so that a layer read without its ratio shows.
constexpr int32_t kSteps = 6;

Logits decode(const Loaded& l) { return decode_logits(l, kSteps); }

int lines_naming(const std::string& log, const std::string& key) {
  int naming = 0;
  for (const std::string& line : lines_of(log)) naming += line.find(key) != std::string::npos;
  return naming;
}

struct Form {
  const char* what;
  bool replaces_ratios;  // the plan's i32 ratios are left out
  std::function<void(SyntheticImage&)> add;
  std::string refusal;  // empty: the unchanged image's logits; else what the one line holds
};

void ratios_as(SyntheticImage& image, GgufWire kind) {
  parvelin::testing::add_integer_array(image, kRatios, kind, {0, 0, 4, 128});
}

TEST(Ds4MetadataForms, OtherFormsOfTheSameValuesDecodeAsTheImageAndOthersAreRefusedNamingTheKey) {
  const Form forms[] = {
      {"ratios as u32", true, [](auto& i) { ratios_as(i, GgufWire::U32); }, ""},
      {"ratios as u16", true, [](auto& i) { ratios_as(i, GgufWire::U16); }, ""},
      {"ratios as i64", true, [](auto& i) { ratios_as(i, GgufWire::I64); }, ""},
      {"ratios beyond i32", true,
       [](auto& i) {
         parvelin::testing::add_integer_array(i, kRatios, GgufWire::U64, {0, 0, 4, 1ll << 32});
       },
       "model: deepseek4.attention.compress_ratios[3] is stored as u64 4294967296; expected an "
       "integer from -2147483648 to 2147483647"},
      {"ratios as text", true, [](auto& i) { i.add_string(kRatios, "0,0,4,128"); },
       "model: deepseek4.attention.compress_ratios is stored as a string; expected an array of "
       "integers"},
      {"alignment as u64 4096", false,
       [](auto& i) {
         i.alignment = 4096;
         i.add_u64("general.alignment", 4096);
       },
       ""},
      {"alignment as i32 256", false,
       [](auto& i) {
         i.alignment = 256;
         i.add_i32("general.alignment", 256);
       },
       ""},
      {"nested array", false,
       [](auto& i) { parvelin::testing::add_nested_array(i, "general.nested_example"); }, ""},
      {"empty nested array", false,
       [](auto& i) { parvelin::testing::add_nested_array(i, "general.nested_example", true); }, ""},
      {"block count twice", false, [](auto& i) { i.add_u32("deepseek4.block_count", 4); },
       "gguf: duplicate metadata key 'deepseek4.block_count'"},
  };
  TempDir dir;
  InstalledSettings settings(default_settings());
  const Logits expected = [&] {
    const Loaded l = load_image(write_plan(dir, ds4_image_plan(), "tiny.gguf"));
    EXPECT_TRUE(l.model) << l.log;
    return l.model ? decode(l) : Logits();
  }();
  ASSERT_EQ(expected.size(), size_t{kSteps});
  // The all-zero list, as the other kinds were once read, runs another model: the steps reach
  // the compressed attention.
  {
    Ds4ImagePlan plan = ds4_image_plan();
    plan.omitted_keys.push_back(kRatios);
    plan.extra = [](SyntheticImage& i) { i.add_i32_array(kRatios, {0, 0, 0, 0}); };
    const Loaded l = load_image(write_plan(dir, plan, "zero.gguf"));
    ASSERT_TRUE(l.model) << l.log;
    EXPECT_NE(decode(l), expected);
  }
  for (const Form& f : forms) {
    SCOPED_TRACE(f.what);
    Ds4ImagePlan plan = ds4_image_plan();
    if (f.replaces_ratios) plan.omitted_keys.push_back(kRatios);
    plan.extra = f.add;
    const Loaded l = load_image(write_plan(dir, plan, "form.gguf"));
    if (!f.refusal.empty()) {
      EXPECT_FALSE(l.model);
      EXPECT_EQ(lines_naming(l.log, f.refusal), 1) << l.log;
      continue;
    }
    EXPECT_TRUE(l.model) << l.log;
    if (l.model) {
      EXPECT_EQ(decode(l), expected);
    }
  }
}

}  // namespace
}  // namespace parvelin::deepseek4::testing
