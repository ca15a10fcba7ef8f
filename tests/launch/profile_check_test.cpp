/*
 * Tests check_frequency_profile, which accepts or rejects a frequency profile for a model, and
 * validate_frequency_profile, which first reads the profile from a file. profile_with builds a
 * profile in memory. check_message reduces each result to its error text, or to an empty string on
 * success, so the table cases can compare exact messages. The tests fix the order of the checks:
 * identity comes before layer count, and the range of the expected expert count comes before the
 * profile's declared count. The file path is exercised on bytes written by profile_file, for a
 * match, a shape mismatch and a missing file.
 */
#include "launch/profile_check.h"

#include <gtest/gtest.h>

#include "support/byte_writer.h"
#include "support/temp_dir.h"

namespace parvelin::launch {
namespace {

// IdentityIsCheckedBeforeShape copies this identity and changes only the fingerprint, which is
// enough to produce a mismatch.
const ArtifactIdentity kIdentity{"qwen35moe-rocmfp4-runtime-v1", "qwen35moe", "rocmfp4",
                                 std::string(64, 'a')};

FrequencyProfile profile_with(uint32_t layers, std::optional<ArtifactIdentity> identity = kIdentity,
                              std::optional<uint32_t> experts = 256) {
  FrequencyProfile p;
  p.layer_count = layers;
  p.identity = std::move(identity);
  p.expert_count = experts;
  // One entry sits on the last layer and uses expert 255, the highest index a 256-expert model
  // allows. Against a 128-expert model that entry is out of range, which is the entry-range case
  // in ExpertCountMustFitTheModel.
  p.entries = {{0, 5, 0.5f}, {static_cast<uint16_t>(layers - 1), 255, 0.25f}};
  return p;
}

std::string check_message(const FrequencyProfile& p, const ProfileShape& shape,
                          const std::optional<ArtifactIdentity>& expected = kIdentity) {
  auto ok = check_frequency_profile(p, shape, expected);
  // An empty string stands for success, so a case that expects "" expects the profile to pass.
  return ok ? "" : ok.error().message();
}

TEST(FrequencyProfileCheck, LayerCountMustMatchMoeRowsOrLogicalLayers) {
  struct Case {
    uint32_t profile_layers;
    ProfileShape shape;
    std::string error;
  };
  // The messages show the shape as {compact MoE rows, logical layers, experts}. A profile passes
  // when its layer count equals either of the first two. Against {75, 78}, both 75 and 78 pass,
  // but 76 matches neither and fails.
  const Case cases[] = {
      {40, {40, 40, 256}, ""},
      {39,
       {40, 40, 256},
       "frequency profile has 39 layers; expected 40 compact MoE rows or 40 logical layers"},
      {75, {75, 78, 256}, ""},
      {78, {75, 78, 256}, ""},
      {76,
       {75, 78, 256},
       "frequency profile has 76 layers; expected 75 compact MoE rows or 78 logical layers"},
  };
  for (const auto& c : cases) {
    // The streamed layer count names the failing case in the test output.
    EXPECT_EQ(check_message(profile_with(c.profile_layers), c.shape), c.error) << c.profile_layers;
  }
}

TEST(FrequencyProfileCheck, IdentityIsCheckedBeforeShape) {
  ArtifactIdentity other = kIdentity;
  other.fingerprint = std::string(64, 'b');
  const ProfileShape fits{40, 40, 256};
  // When an identity is expected, a profile that carries none is rejected outright.
  EXPECT_EQ(check_message(profile_with(40, std::nullopt), fits),
            "frequency profile has no artifact identity; regenerate or migrate it");
  // Wrong shape as well: the identity failure is reported first.
  EXPECT_EQ(check_message(profile_with(39, other), fits),
            "frequency profile identity mismatch: found backend=qwen35moe-rocmfp4-runtime-v1 "
            "architecture=qwen35moe quantization=rocmfp4 fingerprint=" +
                std::string(64, 'b') +
                ", expected backend=qwen35moe-rocmfp4-runtime-v1 architecture=qwen35moe "
                "quantization=rocmfp4 fingerprint=" +
                std::string(64, 'a'));
}

TEST(FrequencyProfileCheck, WithoutAnExpectedIdentityOnlyTheShapeCounts) {
  // Passing nullopt as the expected identity skips the identity check, so a profile with no
  // identity passes on shape alone.
  EXPECT_EQ(check_message(profile_with(40, std::nullopt), {40, 40, 256}, std::nullopt), "");
}

TEST(FrequencyProfileCheck, ExpertCountMustFitTheModel) {
  struct Case {
    FrequencyProfile profile;
    uint32_t model_experts;
    std::string error;
  };
  // An undeclared expert count skips the declared-count check, but the entries are still checked:
  // expert 255 fails against 128. A model count of 0 or 65537 fails its 1..=65536 range before the
  // profile's declared 256 is ever compared.
  const Case cases[] = {
      {profile_with(40, kIdentity, std::nullopt), 256, ""},
      {profile_with(40, kIdentity, 128), 256,
       "frequency profile declares 128 experts; expected 256"},
      {profile_with(40, kIdentity, std::nullopt), 128,
       "frequency profile expert 255 is outside 128 experts"},
      {profile_with(40), 0, "expected expert count 0 is outside 1..=65536"},
      {profile_with(40), 65537, "expected expert count 65537 is outside 1..=65536"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_message(c.profile, {40, 40, c.model_experts}), c.error) << c.model_experts;
  }
}

// A version-2 profile file: header, identity texts, then (layer, expert, frequency) entries.
std::vector<uint8_t> profile_file(uint32_t layers, uint32_t experts, const ArtifactIdentity& id) {
  // The file holds a version-2 header, then the four identity texts, then a single entry.
  parvelin::testing::ByteWriter w;
  const std::string* texts[] = {&id.backend, &id.architecture, &id.quantization, &id.fingerprint};
  size_t text_bytes = 0;
  for (const auto* t : texts) text_bytes += t->size();
  w.raw(std::span(reinterpret_cast<const uint8_t*>("DERF"), 4)).u32(2);
  // The third field equals the byte size of everything before the entries: 24 bytes of u32 fields,
  // 8 bytes of u16 lengths, and the texts. For kIdentity that is 32 + (28 + 9 + 7 + 64) = 140. The
  // final 1 is the entry count.
  w.u32(static_cast<uint32_t>(32 + text_bytes)).u32(layers).u32(experts).u32(1);
  for (const auto* t : texts) w.u16(static_cast<uint16_t>(t->size()));
  for (const auto* t : texts)
    w.raw(std::span(reinterpret_cast<const uint8_t*>(t->data()), t->size()));
  // The single entry (layer 0, expert 7, frequency 1.0) fits the 40-layer, 256-expert model, so
  // only the header decides the outcome.
  w.u16(0).u16(7).f32(1.0f);
  return w.take();
}

TEST(FrequencyProfileFileCheck, ReadsTheFileThenChecksItAgainstTheModel) {
  parvelin::testing::TempDir dir;
  const std::string path = dir.write("qwen35moe.freq", profile_file(40, 256, kIdentity));
  const ProfileShape model{40, 40, 256};
  auto ok = validate_frequency_profile(path, model, kIdentity);
  EXPECT_TRUE(ok) << ok.error().message();

  // The same file read against {39, 41} fails, because 40 layers matches neither count.
  auto wrong = validate_frequency_profile(path, {39, 41, 256}, kIdentity);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "frequency profile has 40 layers; expected 39 compact MoE rows or 41 logical layers");

  const std::string absent = (dir.path() / "absent.freq").string();
  auto missing = validate_frequency_profile(absent, model, kIdentity);
  ASSERT_FALSE(missing);
  // For an unreadable file the message carries the path and the operating system's error text,
  // including its code.
  EXPECT_EQ(missing.error().message(),
            "reading frequency profile " + absent + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace parvelin::launch
