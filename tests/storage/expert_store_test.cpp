// The embedded expert store: header and row validation with exact texts, and expert locations.
#include "storage/expert_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "storage/mapped_gguf.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"

namespace parvelin {
namespace {

using testing::ExpertStoreSpec;
using testing::StoreRowSpec;
using testing::SyntheticImage;

// Raw type ids for rows and headers; the expected messages below show the fast type as 101 and
// Q2_K as 10.
constexpr uint32_t kFast = static_cast<uint32_t>(GgmlType::ROCmFP4_FAST);
constexpr uint32_t kMx = static_cast<uint32_t>(GgmlType::MXFP4);
constexpr uint32_t kQ2K = static_cast<uint32_t>(GgmlType::Q2_K);

// Builds a row that passes every v4 check: all three projections use the fast type, and the
// ROCmFP4 tile16 flag is set, which a later message prints as 0x00000001. The aux values are read
// back verbatim by the first test.
SlabRow fast_row(uint32_t layer, uint32_t n_experts = 4) {
  SlabRow r;
  r.logical_layer = layer;
  r.n_experts = n_experts;
  r.gate_type = r.up_type = r.down_type = kFast;
  r.layer_flags = kLayoutRocmFp4Tile16;
  r.aux_24 = 100, r.aux_32 = 200, r.aux_40 = 300;
  return r;
}

// Wraps rows in a version 4 header whose expert count 4 is the upper bound for each row's
// n_experts and whose stride 64 is the one used by rows that carry none. Each row gets empty data.
ExpertStoreSpec v4_store(std::vector<SlabRow> rows) {
  ExpertStoreSpec spec;
  spec.header.version = 4;
  spec.header.n_experts = 4;
  spec.header.quant_type = kFast;
  spec.header.expert_stride = 64;
  for (SlabRow& r : rows) spec.rows.push_back({r, {}});
  spec.data_alignment = 64;
  return spec;
}

// Builds an image with one small tensor ahead of the store, parses it, and returns the error text
// or "<parsed>", so success and failure compare in a single EXPECT_EQ.
std::string store_error(const ExpertStoreSpec& spec) {
  SyntheticImage image;
  image.add_zero_tensor("token_embd.weight", {32}, GgmlType::F32);
  image.set_expert_store(spec);
  auto store = ExpertStore::parse(image.build());
  return store ? "<parsed>" : store.error().message();
}

TEST(ExpertStoreTest, ParsesRowsVerbatimAndLocatesEveryExpert) {
  SyntheticImage image;
  image.add_zero_tensor("w", {64}, GgmlType::F32);
  // Layer 5 with three experts and its own stride of 96, which must override the header's 64.
  SlabRow strided = fast_row(5, 3);
  strided.expert_stride = 96;
  image.set_expert_store(v4_store({fast_row(1), strided, fast_row(1, 2)}));
  const std::vector<uint8_t> bytes = image.build();
  auto store = ExpertStore::parse(bytes);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->store_offset, image.layout().store_offset);
  EXPECT_EQ(store->header.version, 4u);
  ASSERT_EQ(store->rows.size(), 3u);
  EXPECT_EQ(store->rows[0].aux_24, 100u);
  EXPECT_EQ(store->rows[0].aux_40, 300u);
  EXPECT_EQ(store->rows[1].expert_stride, 96u);

  // Each location is the row's data start plus expert times stride, here row_data_offsets[1] + j *
  // 96, and path_index cycles through the requested paths as j % 3.
  auto loc = store->expert_locations(5, 3);
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->stride, 96u);
  ASSERT_EQ(loc->locations.size(), 3u);
  for (uint32_t j = 0; j < 3; ++j) {
    EXPECT_EQ(loc->locations[j].expert, j);
    EXPECT_EQ(loc->locations[j].offset, image.layout().row_data_offsets[1] + j * 96);
    EXPECT_EQ(loc->locations[j].path_index, j % 3);
    // Byte 5 of each located expert must hold the pattern the synthetic writer put there, so the
    // offsets reach the real expert data and are not just the right arithmetic.
    EXPECT_EQ(bytes[loc->locations[j].offset + 5], testing::expert_fill_byte(5, j, 5));
  }
  auto first = store->expert_locations(1, 2);  // two rows name layer 1: the first wins
  ASSERT_TRUE(first);
  EXPECT_EQ(first->locations.size(), 4u);
  EXPECT_EQ(first->stride, 64u);
  // With two paths, expert 3 lands on path 3 % 2 = 1; four locations at stride 64 show the first
  // layer-1 row was used, not the third row with two experts.
  EXPECT_EQ(first->locations[3].path_index, 1u);
  EXPECT_EQ(store->expert_locations(9, 1).error().message(),
            "no expert-store row for logical layer 9");
  // A path count of zero is refused rather than yielding locations.
  EXPECT_EQ(store->expert_locations(1, 0).error().message(), "n_store_paths must be >= 1");
}

// One table entry: a label for failure output, an edit applied to a valid two-row spec, and the
// exact expected text.
struct RowCase {
  const char* what;
  std::function<void(ExpertStoreSpec&)> change;
  std::string message;
};

TEST(ExpertStoreTest, BadRowsFailWithTheFirstRowsFixedText) {
  // The cases also fix the order of checks: a gate type of 100 reports the header mismatch rather
  // than the tile16 projection rule, so gate-versus-header runs first, while a down type of 100
  // passes that check and reaches the layout rule.
  const RowCase cases[] = {
      {"v4 all fast", [](ExpertStoreSpec&) {}, "<parsed>"},
      {"v4 no flags", [](ExpertStoreSpec& s) { s.rows[0].row.layer_flags = 0; },
       "slab row 0: dorv-v4 requires an explicit expert-layout flag"},
      {"v4 flags 4", [](ExpertStoreSpec& s) { s.rows[1].row.layer_flags = 4; },
       "slab row 1: unsupported layer flags 0x00000004"},
      {"v4 flags 3", [](ExpertStoreSpec& s) { s.rows[0].row.layer_flags = 3; },
       "slab row 0: mutually exclusive expert layouts are both set"},
      {"v4 down type", [](ExpertStoreSpec& s) { s.rows[0].row.down_type = 100; },
       "slab row 0: ROCmFP4 tile16 layout requires three ROCmFP4_FAST projections"},
      {"v4 gate vs header", [](ExpertStoreSpec& s) { s.rows[0].row.gate_type = 100; },
       "slab row 0: header quant type 101 disagrees with gate type 100"},
      {"v4 mxfp4 types",
       [](ExpertStoreSpec& s) {
         // Switches the header and every row to MXFP4 with flag 2, the MXFP4 tile16 layout, then
         // breaks only row 1's up projection, so row 1 is the first to fail.
         s.header.quant_type = kMx;
         for (auto& r : s.rows)
           r.row.gate_type = r.row.up_type = r.row.down_type = kMx, r.row.layer_flags = 2;
         s.rows[1].row.up_type = kFast;
       },
       "slab row 1: MXFP4 tile16 layout requires three MXFP4 projections"},
      {"v3 flags", [](ExpertStoreSpec& s) { s.header.version = 3; },
       "slab row 0: dorv-v3 does not define layer flags (got 0x00000001)"},
      {"v3 gate type",
       [](ExpertStoreSpec& s) {
         // Version 3 with flags cleared on every row; row 0's gate still equals the header's 101,
         // so row 1, with gate 10, is the first to disagree.
         s.header.version = 3;
         for (auto& r : s.rows) r.row.layer_flags = 0, r.row.up_type = kQ2K;
         s.rows[1].row.gate_type = kQ2K;
       },
       "slab row 1: header quant type 101 disagrees with gate type 10"},
      {"v3 mixed up/down are fine",
       [](ExpertStoreSpec& s) {
         s.header.version = 3;
         // Version 3 compares only the gate type with the header; up and down may be any types,
         // even 0.
         for (auto& r : s.rows) r.row.layer_flags = 0, r.row.up_type = kQ2K, r.row.down_type = 0;
       },
       "<parsed>"},
      {"zero experts", [](ExpertStoreSpec& s) { s.rows[1].row.n_experts = 0; },
       "slab row 1: n_experts 0 out of range (header n_experts 4)"},
      {"too many experts", [](ExpertStoreSpec& s) { s.rows[0].row.n_experts = 5; },
       "slab row 0: n_experts 5 out of range (header n_experts 4)"},
      {"row stride 0 uses header", [](ExpertStoreSpec& s) { s.rows[0].row.expert_stride = 0; },
       "<parsed>"},
      {"both strides 0",
       [](ExpertStoreSpec& s) {
         s.header.expert_stride = 0;
         s.rows[0].row.expert_stride = 0;
         // With zero stride in both places there is nothing to fall back on, and the expected text
         // is the stride fault even though data_offset is moved to 1 MiB.
         s.rows[0].row.data_offset = 1 << 20;
       },
       "slab row 0: zero expert stride"},
      {"region overflow", [](ExpertStoreSpec& s) { s.rows[0].row.data_offset = ~0ull - 100; },
       "slab row 0: expert region offset overflow"},
      {"stride overflow",
       [](ExpertStoreSpec& s) {
         // Four experts times 2^62 is 2^64, which wraps a u64; this size product is reported with
         // the same text as the previous case, where ~0 - 100 plus 4 * 64 bytes wraps the end sum.
         s.rows[0].row.expert_stride = 1ull << 62;
         s.rows[0].row.data_offset = 1 << 20;
       },
       "slab row 0: expert region offset overflow"},
  };
  for (const auto& c : cases) {
    // Every case starts from two valid rows, layers 0 and 1, so the row number in each message
    // shows which row the edit hit.
    ExpertStoreSpec spec = v4_store({fast_row(0), fast_row(1)});
    c.change(spec);
    EXPECT_EQ(store_error(spec), c.message) << c.what;
  }
}

// Patches one u64 of row i after the image is built.
void patch_row_u64(std::vector<uint8_t>& bytes, uint64_t store_offset, size_t row, size_t field,
                   uint64_t value) {
  // Rows start after the 64-byte store header and are 64 bytes each; field is a byte offset within
  // the row, and the test below uses 8 for data_offset.
  std::memcpy(bytes.data() + store_offset + 64 + 64 * row + field, &value, 8);
}

TEST(ExpertStoreTest, DataOffsetMayStartAtTheIndexEndAndRegionMayEndAtTheFileEnd) {
  SyntheticImage image;
  image.set_expert_store(v4_store({fast_row(0, 1)}));
  std::vector<uint8_t> bytes = image.build();
  const uint64_t store = image.layout().store_offset;
  // With one row, the header and index end at store + 64 + 64.
  const uint64_t index_end = store + 128;
  // Sizes the file so that one 64-byte expert fits exactly between index_end and the end of the
  // file.
  bytes.resize(index_end + 64);
  // A data_offset equal to index_end is the lowest allowed start, and the region [index_end,
  // index_end + 64) ends exactly at the file end.
  patch_row_u64(bytes, store, 0, 8, index_end);
  EXPECT_TRUE(ExpertStore::parse(bytes));
  // One byte lower and the data overlaps the row index.
  patch_row_u64(bytes, store, 0, 8, index_end - 1);
  EXPECT_EQ(ExpertStore::parse(bytes).error().message(),
            "slab row 0: data_offset " + std::to_string(index_end - 1) +
                " overlaps header/index (ends at " + std::to_string(index_end) + ")");
  // One byte higher and the 64-byte region runs one byte past the end of the file.
  patch_row_u64(bytes, store, 0, 8, index_end + 1);
  EXPECT_EQ(ExpertStore::parse(bytes).error().message(),
            "slab row 0: expert region [" + std::to_string(index_end + 1) + ".." +
                std::to_string(index_end + 65) + ") exceeds file size " +
                std::to_string(index_end + 64));
}

TEST(ExpertStoreTest, HeaderFaultsAndTheOffsetKey) {
  // An image with metadata but no store offset key at all.
  SyntheticImage plain;
  plain.add_u32("general.alignment", 32);
  EXPECT_EQ(ExpertStore::parse(plain.build()).error().message(),
            "not a .parvelin.gguf: missing parvelin.expert_store.offset key");

  ExpertStoreSpec old_prefix = v4_store({fast_row(0)});
  // The older key prefix is still accepted, and as a u32 rather than a u64.
  old_prefix.offset_key = "turnal.expert_store.offset";
  old_prefix.offset_as_u32 = true;
  EXPECT_EQ(store_error(old_prefix), "<parsed>");

  SyntheticImage wrong_kind;
  wrong_kind.add_string("parvelin.expert_store.offset", "64");
  wrong_kind.add_u64("turnal.expert_store.offset", 64);  // not tried: the first present key decides
  EXPECT_EQ(ExpertStore::parse(wrong_kind.build()).error().message(),
            "not a .parvelin.gguf: missing parvelin.expert_store.offset key");

  ExpertStoreSpec huge = v4_store({});
  // An offset of 2^64 - 64 plus the 64-byte header wraps to zero, so the end of the header cannot
  // be computed.
  huge.offset_override = ~0ull - 63;
  EXPECT_EQ(store_error(huge), "slab offset overflow");

  SyntheticImage image;
  image.set_expert_store(v4_store({}));
  std::vector<uint8_t> bytes = image.build();
  const uint64_t store = image.layout().store_offset;
  // With no rows, the built image ends exactly at the last byte of the store header.
  ASSERT_EQ(bytes.size(), store + 64);
  auto empty = ExpertStore::parse(bytes);  // header exactly at the end, no rows
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rows.empty());
  // Copies the valid image, writes one u32 into the store header at the given byte offset and
  // parses the copy, so each fault is tested alone.
  auto patched = [&](size_t at, uint32_t v) {
    std::vector<uint8_t> b = bytes;
    std::memcpy(b.data() + store + at, &v, 4);
    auto r = ExpertStore::parse(b);
    return r ? std::string("<parsed>") : r.error().message();
  };
  // Byte 8 holds the row count; one row would need 64 more bytes than the file has.
  EXPECT_EQ(patched(8, 1),
            "slab layer index (1 entries) exceeds file size " + std::to_string(bytes.size()));
  // A wrong magic value is printed back in lowercase hex.
  EXPECT_EQ(patched(0, 0x56524F45), "bad dorv magic (got 0x56524f45)");
  EXPECT_EQ(patched(4, 5),
            "unsupported dorv format version 5 (supported: 3 and 4); a different version may have "
            "an incompatible header/entry layout");
  // Dropping the last byte leaves the file one byte short of the header's end.
  bytes.pop_back();
  EXPECT_EQ(ExpertStore::parse(bytes).error().message(), "slab header at " + std::to_string(store) +
                                                             " exceeds file size " +
                                                             std::to_string(bytes.size()));
}

TEST(MappedFileTest, OpeningFailuresNameThePathAndTheOsError) {
  testing::TempDir dir;
  const std::string missing = (dir.path() / "missing.gguf").string();
  // A missing file fails in the open call, and both openers report the path with the OS text and
  // the errno.
  EXPECT_EQ(open_gguf_mapped(missing).error().message(),
            "opening " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(open_expert_store_mapped(missing).error().message(),
            "opening " + missing + ": No such file or directory (os error 2)");
  const std::string empty = dir.write("empty.gguf", {});
  // The two openers refuse an empty file differently: the GGUF opener checks the size itself,
  // while the store opener passes a zero length to mmap, which rejects it with EINVAL.
  EXPECT_EQ(open_gguf_mapped(empty).error().message(), "mapping " + empty + ": file is empty");
  EXPECT_EQ(open_expert_store_mapped(empty).error().message(),
            "mmapping " + empty + ": Invalid argument (os error 22)");
  const std::string bad = dir.write("bad.gguf", std::vector<uint8_t>{'G', 'G', 'U', 'G'});
  // The four bytes read as a little-endian u32 give 0x47554747, which is not the GGUF magic.
  EXPECT_EQ(open_gguf_mapped(bad).error().message(), "gguf: bad magic 0x47554747");
}

TEST(MappedFileTest, MappedImageServesTensorBytesAndTheStore) {
  testing::TempDir dir;
  SyntheticImage image;
  image.add_tensor("a", {32}, GgmlType::I8, std::vector<uint8_t>(32, 9));
  image.add_tensor("b", {2}, GgmlType::F16, {1, 2, 3, 4});
  image.set_expert_store(v4_store({fast_row(0)}));
  const std::string path = image.write((dir.path() / "m.parvelin.gguf").string());
  auto mapped = open_gguf_mapped(path);
  ASSERT_TRUE(mapped) << mapped.error().message();
  // Index 1 is tensor b: two F16 values, four bytes.
  auto b = mapped->tensor_bytes_at(1);
  ASSERT_TRUE(b);
  EXPECT_EQ(std::vector<uint8_t>(b->begin(), b->end()), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(mapped->tensor_bytes("a")->size(), 32u);
  // There are two tensors, so index 2 is past the end.
  EXPECT_EQ(mapped->tensor_bytes_at(2).error().message(), "gguf: tensor index 2 is out of range");
  // The same file, opened again as a store, yields its one row.
  auto store = open_expert_store_mapped(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->rows.size(), 1u);
}

}  // namespace
}  // namespace parvelin
