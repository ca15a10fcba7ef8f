/*
 * Tests how a binary expert-frequency profile is parsed, checked and reshaped. ProfileBytes writes
 * version 1 and version 2 files byte by byte, including damaged ones, and each case compares the
 * parser's exact error text or its result. Parsed profiles then go through identity and
 * expert-count checks against a model, renumbering from logical layers to MoE rows, and the seed
 * plan that groups experts by layer. The expected messages also fix the order of checks: file size
 * against the header first, then each entry, then the sort order.
 */
#include "storage/frequency_profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace parvelin {
namespace {

// Writes profile files byte by byte, so tests can also write damaged ones.
struct ProfileBytes {
  // The file image; all numbers are appended little-endian.
  std::vector<uint8_t> bytes;

  ProfileBytes& u16(uint16_t v) { return put(v, 2); }
  ProfileBytes& u32(uint32_t v) { return put(v, 4); }
  // Stores the float's bit pattern, so NaN, infinity and -0.0 reach the file unchanged.
  ProfileBytes& f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return u32(bits);
  }
  ProfileBytes& text(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // One 8-byte entry: u16 layer, u16 expert, f32 frequency.
  ProfileBytes& entry(uint16_t layer, uint16_t expert, float frequency) {
    return u16(layer).u16(expert).f32(frequency);
  }
  // Writes the low width bytes of v, least significant first.
  ProfileBytes& put(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
};

// The 16-byte version 1 header: magic, version, layer count and entry count, with no expert count
// and no identity.
ProfileBytes v1(uint32_t layers, uint32_t entry_count) {
  ProfileBytes p;
  p.text("DERF").u32(1).u32(layers).u32(entry_count);
  return p;
}

// The version 2 header holds magic, version, header size, layers, experts, entry count and four
// u16 string lengths, 32 bytes in all, followed by the identity strings; the header size field is
// therefore 32 plus their total length.
ProfileBytes v2(uint32_t layers, uint32_t experts, uint32_t entry_count,
                const ArtifactIdentity& id = {}) {
  ProfileBytes p;
  auto strings =
      id.backend.size() + id.architecture.size() + id.quantization.size() + id.fingerprint.size();
  p.text("DERF").u32(2).u32(static_cast<uint32_t>(32 + strings)).u32(layers).u32(experts);
  p.u32(entry_count);
  for (const auto* s : {&id.backend, &id.architecture, &id.quantization, &id.fingerprint}) {
    p.u16(static_cast<uint16_t>(s->size()));
  }
  return p.text(id.backend).text(id.architecture).text(id.quantization).text(id.fingerprint);
}

std::string parse_error(const ProfileBytes& p) {
  auto profile = FrequencyProfile::parse(p.bytes);
  return profile ? "parsed" : profile.error().message();
}

// Records a failure but still returns an empty profile, so the test can go on.
FrequencyProfile parsed(const ProfileBytes& p) {
  auto profile = FrequencyProfile::parse(p.bytes);
  EXPECT_TRUE(profile) << profile.error().message();
  return profile ? *profile : FrequencyProfile{};
}

const ArtifactIdentity kIdentity{"qwen35moe-rocmfp4-runtime-v1", "qwen35moe", "rocmfp4-q4",
                                 std::string(64, 'a')};

TEST(FrequencyProfileParse, ReadsBothVersions) {
  FrequencyProfile one = parsed(v1(2, 3).entry(1, 7, 0.5f).entry(0, 3, 0.25f).entry(1, 2, 0.25f));
  EXPECT_EQ(one.layer_count, 2u);
  // Version 1 carries neither an identity nor an expert count.
  EXPECT_EQ(one.identity, std::nullopt);
  EXPECT_EQ(one.expert_count, std::nullopt);
  EXPECT_EQ(one.entries, (std::vector<FrequencyEntry>{{1, 7, 0.5f}, {0, 3, 0.25f}, {1, 2, 0.25f}}));

  // A frequency of -0.0 passes as non-negative.
  FrequencyProfile two = parsed(v2(4, 16, 2, kIdentity).entry(3, 15, 9.0f).entry(0, 0, -0.0f));
  EXPECT_EQ(two.layer_count, 4u);
  EXPECT_EQ(two.expert_count, 16u);
  EXPECT_EQ(two.identity, kIdentity);
  EXPECT_EQ(two.entries.size(), 2u);

  // A version 2 header with expert count 0 and no identity strings reads as having neither.
  FrequencyProfile anonymous = parsed(v2(1, 0, 0));
  EXPECT_EQ(anonymous.identity, std::nullopt);
  EXPECT_EQ(anonymous.expert_count, std::nullopt);
}

TEST(FrequencyProfileParse, RejectsDamagedHeadersWithTheirMessages) {
  // The version 1 header minus its last byte: 15 bytes.
  ProfileBytes fifteen = v1(1, 0);
  fifteen.bytes.pop_back();
  ProfileBytes v2_short;
  // Magic, version and four u32 fields make 24 bytes, and three u16 lengths bring the total to 30.
  v2_short.text("DERF").u32(2).u32(32).u32(1).u32(0).u32(0).u16(0).u16(0).u16(
      0);  // 30 bytes of header
  // One more byte makes 31, which is still too short for the 32-byte version 2 header, and the
  // parser reports it as an unsupported version rather than a short header.
  v2_short.bytes.push_back(0);
  ProfileBytes header_small = v2(1, 0, 0);
  // Byte 8 is the low byte of the header size field, which is 32 here.
  header_small.bytes[8] = 31;
  ProfileBytes header_large = v2(1, 0, 0);
  header_large.bytes[8] = 33;
  // One byte follows the header and the header size is raised to 33 to cover it, but the backend
  // length at byte 24 is set to 2, so the lengths claim two bytes where only one is available.
  ProfileBytes lengths = v2(1, 0, 0).text("x");
  lengths.bytes[8] = 33;
  lengths.bytes[24] = 2;  // backend claims two bytes, the header holds one
  ArtifactIdentity bad_utf8 = kIdentity;
  // A lone 0xff byte is never valid UTF-8.
  bad_utf8.architecture = "qwen\xff";
  ProfileBytes wrong_magic;
  wrong_magic.text("XXXX").u32(1).u32(1).u32(0);

  struct Case {
    const char* what;
    ProfileBytes bytes;
    std::string message;
  };
  // In the last two cases a version 1 file with n entries must be 16 + 8n bytes: one entry gives
  // 24 and two give 32.
  const Case cases[] = {
      {"15 bytes", fifteen, "frequency profile is truncated"},
      {"magic", wrong_magic, "frequency profile magic 0x58585858 does not match 0x46524544"},
      {"version 3", ProfileBytes().text("DERF").u32(3).u32(1).u32(0),
       "unsupported frequency profile version 3"},
      {"version 2 in 31 bytes", v2_short, "unsupported frequency profile version 2"},
      {"header below 32", header_small, "frequency profile header size 31 is invalid"},
      {"header past end", header_large, "frequency profile header size 33 is invalid"},
      {"string lengths", lengths, "frequency identity lengths do not match header size"},
      {"identity utf-8", v2(1, 0, 0, bad_utf8), "frequency identity is not UTF-8"},
      {"no layers", v1(0, 0), "layer count 0 is outside 1..=65536"},
      {"too many layers", v2(65537, 0, 0), "layer count 65537 is outside 1..=65536"},
      {"one byte extra", v1(1, 1).entry(0, 0, 1.0f).text("x"),
       "frequency profile byte size 25 does not match header size 24"},
      {"entry missing", v1(1, 2).entry(0, 0, 1.0f),
       "frequency profile byte size 24 does not match header size 32"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.bytes), c.message) << c.what;
}

TEST(FrequencyProfileParse, RejectsBadEntriesWithTheirMessages) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    ProfileBytes bytes;
    std::string message;
  };
  // The layer bound comes from the header and the expert bound from a declared version 2 count; a
  // frequency must be finite and non-negative, and each layer and expert pair may appear once.
  const Case cases[] = {
      {"layer out of range", v1(2, 1).entry(2, 0, 1.0f),
       "frequency profile layer 2 is outside 2 layers"},
      {"negative", v1(1, 1).entry(0, 5, -1.0f),
       "frequency profile has invalid frequency -1 for layer 0 expert 5"},
      {"nan", v1(1, 1).entry(0, 5, nan),
       "frequency profile has invalid frequency NaN for layer 0 expert 5"},
      {"infinity", v1(1, 1).entry(0, 6, inf),
       "frequency profile has invalid frequency inf for layer 0 expert 6"},
      {"repeat", v1(2, 2).entry(1, 3, 0.5f).entry(1, 3, 0.5f),
       "frequency profile repeats layer 1 expert 3"},
      {"rise", v1(1, 2).entry(0, 0, 0.5f).entry(0, 1, 0.6f),
       "frequency profile entries are not sorted by descending frequency"},
      // Every entry is checked before the order is.
      {"rise then repeat", v1(1, 3).entry(0, 0, 0.5f).entry(0, 1, 0.6f).entry(0, 1, 0.1f),
       "frequency profile repeats layer 0 expert 1"},
      {"expert beyond declared", v2(1, 8, 2).entry(0, 1, 0.5f).entry(0, 8, 0.1f),
       "frequency profile expert 8 is outside 8 experts"},
      {"declared count too large", v2(1, 65537, 1).entry(0, 1, 0.5f),
       "expert count 65537 is outside 1..=65536"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.bytes), c.message) << c.what;
}

TEST(FrequencyProfileParse, DamagedEntryCountFailsBeforeAnyReservation) {
  // A count near 2^32 claims 32 GiB of entries in a 24-byte file: the size check must refuse
  // it instead of trying to reserve room for it.
  EXPECT_EQ(parse_error(v1(1, 0xffffffffu).entry(0, 0, 1.0f)),
            "frequency profile byte size 24 does not match header size 34359738376");
  // The expected size is the header plus 8 bytes per entry: 16 + 8 * 0xffffffff = 34359738376 for
  // version 1, and 32 + 8 * 0xfffffff0 = 34359738272 for version 2, against its 40 bytes.
  EXPECT_EQ(parse_error(v2(1, 0, 0xfffffff0u).entry(0, 0, 1.0f)),
            "frequency profile byte size 40 does not match header size 34359738272");
}

TEST(FrequencyProfileChecks, IdentityMustBePresentAndEqual) {
  // A version 1 profile and a version 2 profile with no identity strings both count as having no
  // identity.
  EXPECT_EQ(parsed(v1(1, 0)).check_identity(kIdentity).error().message(),
            "frequency profile has no artifact identity; regenerate or migrate it");
  EXPECT_EQ(parsed(v2(1, 0, 0)).check_identity(kIdentity).error().message(),
            "frequency profile has no artifact identity; regenerate or migrate it");
  FrequencyProfile profile = parsed(v2(1, 0, 0, kIdentity));
  EXPECT_TRUE(profile.check_identity(kIdentity));
  ArtifactIdentity other = kIdentity;
  // Changing a single field is enough to fail, and the message prints both identities in full.
  other.quantization = "";
  EXPECT_EQ(profile.check_identity(other).error().message(),
            "frequency profile identity mismatch: found backend=qwen35moe-rocmfp4-runtime-v1 "
            "architecture=qwen35moe quantization=rocmfp4-q4 fingerprint=" +
                std::string(64, 'a') +
                ", expected backend=qwen35moe-rocmfp4-runtime-v1 architecture=qwen35moe "
                "quantization= fingerprint=" +
                std::string(64, 'a'));
}

TEST(FrequencyProfileChecks, ExpertCountAgainstTheModel) {
  // One profile declares 8 experts; the other declares none and so is checked only through its
  // entries' expert ids.
  FrequencyProfile declared = parsed(v2(1, 8, 1).entry(0, 7, 1.0f));
  FrequencyProfile undeclared = parsed(v2(1, 0, 1).entry(0, 7, 1.0f));
  struct Case {
    const FrequencyProfile* profile;
    uint64_t model_experts;
    std::string result;
  };
  const Case cases[] = {
      {&declared, 8, "ok"},
      {&declared, 0, "expected expert count 0 is outside 1..=65536"},
      {&declared, 65537, "expected expert count 65537 is outside 1..=65536"},
      {&declared, 16, "frequency profile declares 8 experts; expected 16"},
      {&undeclared, 16, "ok"},
      {&undeclared, 7, "frequency profile expert 7 is outside 7 experts"},
  };
  // The model count must lie in 1..=65536 and must equal a declared count; with no declared count
  // it must exceed every entry's expert id, so expert 7 fits 16 experts but not 7.
  for (const auto& c : cases) {
    auto ok = c.profile->check_expert_count(c.model_experts);
    EXPECT_EQ(ok ? "ok" : ok.error().message(), c.result) << c.model_experts;
  }
}

// 78 blocks, MoE rows in blocks 3..77, as in models with three leading dense layers.
std::vector<uint32_t> blocks_3_to_77() {
  // Logical layer numbers 3, 4, ..., 77, one per MoE row.
  std::vector<uint32_t> layers(75);
  std::iota(layers.begin(), layers.end(), 3u);
  return layers;
}

TEST(FrequencyProfileMoeRows, LogicalLayersAreRenumberedToRows) {
  // Logical layers 77, 3 and 40 become rows 74, 0 and 37, their positions in the model's layer
  // list, while order, experts and frequencies stay as they were.
  FrequencyProfile logical =
      parsed(v2(78, 4, 3, kIdentity).entry(77, 1, 0.9f).entry(3, 2, 0.8f).entry(40, 0, 0.8f));
  auto rows = logical.map_to_moe_rows(blocks_3_to_77());
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->layer_count, 75u);
  EXPECT_EQ(rows->identity, kIdentity);
  EXPECT_EQ(rows->expert_count, 4u);
  EXPECT_EQ(rows->entries,
            (std::vector<FrequencyEntry>{{74, 1, 0.9f}, {0, 2, 0.8f}, {37, 0, 0.8f}}));

  // A profile whose layer count already equals the 75 rows keeps its entries unchanged, so layer
  // 74 is not renumbered as a logical layer.
  FrequencyProfile already_rows = parsed(v1(75, 1).entry(74, 1, 0.9f));
  auto same = already_rows.map_to_moe_rows(blocks_3_to_77());
  ASSERT_TRUE(same);
  EXPECT_EQ(same->entries, already_rows.entries);
  EXPECT_EQ(same->layer_count, 75u);
}

TEST(FrequencyProfileMoeRows, RefusesWhatCannotBeMapped) {
  // A layer listed twice, a layer past the profile's 78, and empty or oversized lists each have
  // their own message.
  std::vector<uint32_t> repeated = {3, 4, 4};
  std::vector<uint32_t> beyond = {3, 90};
  std::vector<uint32_t> none;
  std::vector<uint32_t> too_many(65537);
  std::iota(too_many.begin(), too_many.end(), 0u);
  struct Case {
    const char* what;
    ProfileBytes bytes;
    std::vector<uint32_t> moe_layers;
    std::string message;
  };
  const Case cases[] = {
      {"dense layer entry", v1(78, 1).entry(2, 0, 1.0f), blocks_3_to_77(),
       "frequency profile contains non-MoE logical layer 2"},
      {"no rows", v1(78, 0), none, "model MoE layer count 0 is outside 1..=65536"},
      {"too many rows", v1(78, 0), too_many, "model MoE layer count 65537 is outside 1..=65536"},
      {"repeated row", v1(78, 0), repeated, "model repeats logical MoE layer 4"},
      {"rows beyond profile", v1(78, 0), beyond,
       "frequency profile has 78 logical layers but model MoE rows reach layer 90"},
  };
  for (const auto& c : cases) {
    auto rows = parsed(c.bytes).map_to_moe_rows(c.moe_layers);
    EXPECT_EQ(rows ? "mapped" : rows.error().message(), c.message) << c.what;
  }
}

TEST(FrequencySeedPlan, RowsKeepProfileOrderAndEmptyRowsRepeatOffsets) {
  // Five entries over layers 0 and 2 of four, in descending frequency.
  FrequencyProfile profile = parsed(v1(4, 5)
                                        .entry(2, 9, 0.9f)
                                        .entry(0, 4, 0.8f)
                                        .entry(2, 1, 0.7f)
                                        .entry(0, 6, 0.7f)
                                        .entry(2, 5, 0.1f));
  auto plan = profile.seed_plan();
  ASSERT_TRUE(plan);
  // layer_offsets has layer_count + 1 entries, and layer L owns expert_ids from offsets[L] up to
  // offsets[L+1]; the empty layers 1 and 3 repeat the previous offset, and within a layer the ids
  // keep the profile's order, 9, 1, 5 for layer 2.
  EXPECT_EQ(plan->layer_offsets, (std::vector<uint32_t>{0, 2, 2, 5, 5}));
  EXPECT_EQ(plan->expert_ids, (std::vector<uint16_t>{4, 6, 9, 1, 5}));

  auto empty = parsed(v1(1, 0)).seed_plan();
  ASSERT_TRUE(empty);
  // With no entries, every offset is 0.
  EXPECT_EQ(empty->layer_offsets, (std::vector<uint32_t>{0, 0}));
  EXPECT_TRUE(empty->expert_ids.empty());
}

}  // namespace
}  // namespace parvelin
