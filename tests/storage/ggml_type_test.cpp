/*
 * Checks the GGML type table: the byte size of packed tensors from block geometry, which numeric
 * ids are types, and the two naming functions, one for messages and one in lowercase for host
 * code.
 */
#include "storage/ggml_type.h"

#include <gtest/gtest.h>

#include <cstring>

namespace parvelin {
namespace {

struct PackedCase {
  GgmlType type;
  uint64_t n;
  std::optional<uint64_t> bytes;
};

TEST(GgmlTypeTest, PackedByteLengthFollowsBlockGeometryAndRefusesPartialBlocksAndOverflow) {
  // Sizes count only whole blocks: Q4_K packs 256 values into 144 bytes, so 4096 values give 16 *
  // 144 = 2304, while 4000 is not a whole number of blocks. 2^62 F32 values would need 2^64 bytes
  // and overflow, but 2^61 - 1 values still fit.
  const PackedCase cases[] = {
      {GgmlType::Q4_K, 4096, 2304},
      {GgmlType::Q4_K, 4000, std::nullopt},
      {GgmlType::ROCmFP4, 64, 36},
      {GgmlType::ROCmFP4_FAST, 64, 34},
      {GgmlType::MXFP4, 64, 34},
      {GgmlType::Q2_K, 512, 168},
      {GgmlType::Q8_0, 0, 0},
      {GgmlType::F32, 1ull << 62, std::nullopt},
      {GgmlType::F32, (1ull << 61) - 1, (1ull << 63) - 4},
      {GgmlType::Q8_K, 256, 292},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ggml_packed_byte_len(c.type, c.n), c.bytes) << ggml_type_name(c.type) << " " << c.n;
  }
}

TEST(GgmlTypeTest, IdsOutsideTheClosedTableAreNotTypes) {
  for (uint32_t id : {4u, 5u, 29u, 31u, 38u, 40u, 99u, 102u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(ggml_type_from_id(id).has_value()) << id;
  }
  EXPECT_EQ(ggml_type_from_id(39), GgmlType::MXFP4);
  EXPECT_EQ(ggml_type_from_id(101), GgmlType::ROCmFP4_FAST);
  int members = 0;
  // Counts every id from 0 to 199 that maps to a type.
  for (uint32_t id = 0; id < 200; ++id) members += ggml_type_from_id(id).has_value();
  EXPECT_EQ(members, 31);
}

TEST(GgmlTypeTest, NamesForMessagesAndForGpuHostCode) {
  EXPECT_EQ(ggml_type_name(GgmlType::ROCmFP4_FAST), "ROCmFP4_FAST");
  EXPECT_EQ(ggml_type_name(GgmlType::Q2_K), "Q2_K");
  // An id read from a file and cast without a check names itself by its number.
  for (uint32_t id : {4u, 77u, 0xFFFFFFFFu}) {
    EXPECT_EQ(ggml_type_name(static_cast<GgmlType>(id)), "type " + std::to_string(id));
  }
  // The lowercase name takes a signed id and answers "unknown" for negative ids and for ids that
  // are not types.
  struct {
    int32_t id;
    const char* name;
  } cases[] = {{4, "unknown"}, {29, "unknown"}, {102, "unknown"},      {-1, "unknown"},
               {10, "q2_K"},   {30, "bf16"},    {101, "rocmfp4_fast"}, {39, "mxfp4"}};
  for (const auto& c : cases) EXPECT_STREQ(gguf_type_name(c.id), c.name) << c.id;
}

}  // namespace
}  // namespace parvelin
