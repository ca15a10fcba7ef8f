/*
 * Validates and indexes the expert store of a .parvelin.gguf image. parse takes the store offset
 * from the GGUF metadata, decodes the 64-byte slab header there and every 64-byte row after it,
 * and checks each row against the header and the file size. expert_locations turns one row into
 * per-expert file offsets and path indices.
 */
#include "storage/expert_store.h"

#include "common/format.h"
#include "common/try.h"
#include "storage/ggml_type.h"
#include "storage/gguf_file.h"
#include "storage/mapped_file.h"

namespace parvelin {
namespace {

constexpr const char* kOffsetKey = "parvelin.expert_store.offset";

Expected<uint64_t> store_offset_of(const GgufFile& file) {
  // Accepts either a u32 or a u64 value; any other kind is reported the same way as an absent key.
  const MetadataValue* v = file.product_value("expert_store.offset");
  if (v != nullptr && metadata_kind(*v) == MetadataKind::U32)
    return uint64_t{std::get<uint32_t>(*v)};
  if (v == nullptr || metadata_kind(*v) != MetadataKind::U64) {
    return fail(std::string("not a .parvelin.gguf: missing ") + kOffsetKey + " key");
  }
  const uint64_t offset = std::get<uint64_t>(*v);
  // Capping at 2^64 - 65 lets parse add the 64-byte header length to the offset without wrapping.
  if (offset > UINT64_MAX - 64) return fail("slab offset overflow");
  return offset;
}

Expected<void> check_v3_flags(const SlabRow& row, const std::string& at) {
  if (row.layer_flags != 0) {
    return fail(at + "dorv-v3 does not define layer flags (got " + hex32(row.layer_flags) + ")");
  }
  return {};
}

Expected<void> check_v4_flags(const SlabRow& row, const std::string& at) {
  // Only values 1 and 2 pass: 0 names no layout, 3 sets both layouts, and anything from 4 up sets
  // unknown bits.
  if (row.layer_flags == 0) return fail(at + "dorv-v4 requires an explicit expert-layout flag");
  if (row.layer_flags >= 4) return fail(at + "unsupported layer flags " + hex32(row.layer_flags));
  if (row.layer_flags == 3) return fail(at + "mutually exclusive expert layouts are both set");
  return {};
}

bool all_types(const SlabRow& row, GgmlType type) {
  const auto id = static_cast<uint32_t>(type);
  return row.gate_type == id && row.up_type == id && row.down_type == id;
}

Expected<void> check_v4_types(const SlabRow& row, const std::string& at) {
  if (row.layer_flags == kLayoutRocmFp4Tile16 && !all_types(row, GgmlType::ROCmFP4_FAST)) {
    return fail(at + "ROCmFP4 tile16 layout requires three ROCmFP4_FAST projections");
  }
  if (row.layer_flags == kLayoutMxfp4Tile16 && !all_types(row, GgmlType::MXFP4)) {
    return fail(at + "MXFP4 tile16 layout requires three MXFP4 projections");
  }
  return {};
}

Expected<void> check_region(const ExpertStore& store, const SlabRow& row, const std::string& at,
                            uint64_t index_end, uint64_t file_len) {
  if (row.n_experts == 0 || row.n_experts > store.header.n_experts) {
    return fail(at + "n_experts " + std::to_string(row.n_experts) +
                " out of range (header n_experts " + std::to_string(store.header.n_experts) + ")");
  }
  const uint64_t stride = store.effective_stride(row);
  if (stride == 0) return fail(at + "zero expert stride");
  // Expert data must start at or after the end of the row index, so it cannot overlap the header
  // or the rows.
  if (row.data_offset < index_end) {
    return fail(at + "data_offset " + std::to_string(row.data_offset) +
                " overlaps header/index (ends at " + std::to_string(index_end) + ")");
  }
  uint64_t len = 0, end = 0;
  // Example: 8 experts at a header stride of 4096 with data_offset 1024 cover bytes 1024..33792,
  // and that range must end within the file.
  if (__builtin_mul_overflow(uint64_t{row.n_experts}, stride, &len) ||
      __builtin_add_overflow(row.data_offset, len, &end)) {
    return fail(at + "expert region offset overflow");
  }
  if (end > file_len) {
    return fail(at + "expert region [" + std::to_string(row.data_offset) + ".." +
                std::to_string(end) + ") exceeds file size " + std::to_string(file_len));
  }
  return {};
}

Expected<void> check_row(const ExpertStore& store, const SlabRow& row, size_t position,
                         uint64_t index_end, uint64_t file_len) {
  const std::string at = "slab row " + std::to_string(position) + ": ";
  const bool v4 = store.header.version == 4;
  // Version 3 requires flags of 0, and version 4 requires one layout flag. Only the gate type is
  // compared with the header's quant type; the up and down types are constrained only by the
  // version-4 layout check.
  PARVELIN_CHECK(v4 ? check_v4_flags(row, at) : check_v3_flags(row, at));
  if (row.gate_type != store.header.quant_type) {
    return fail(at + "header quant type " + std::to_string(store.header.quant_type) +
                " disagrees with gate type " + std::to_string(row.gate_type));
  }
  if (v4) PARVELIN_CHECK(check_v4_types(row, at));
  return check_region(store, row, at, index_end, file_len);
}

}  // namespace

Expected<ExpertStore> ExpertStore::parse(std::span<const uint8_t> image) {
  uint64_t offset = 0;
  {
    // The parsed GGUF is needed only for the offset, so it is dropped at the end of this block.
    PARVELIN_TRY(file, GgufFile::parse(image));
    PARVELIN_TRY(found, store_offset_of(file));
    offset = found;
  }
  const uint64_t file_len = image.size();
  // Cannot wrap, since store_offset_of returns either a u32 value or one capped 64 below 2^64.
  if (offset + kSlabHeaderBytes > file_len) {
    return fail("slab header at " + std::to_string(offset) + " exceeds file size " +
                std::to_string(file_len));
  }
  ExpertStore store;
  store.store_offset = offset;
  store.header = decode_slab_header(image.data() + offset);
  if (store.header.magic != kDorvMagic) {
    return fail("bad dorv magic (got " + hex32(store.header.magic) + ")");
  }
  if (store.header.version != 3 && store.header.version != 4) {
    return fail("unsupported dorv format version " + std::to_string(store.header.version) +
                " (supported: 3 and 4); a different version may have an incompatible "
                "header/entry layout");
  }
  // offset <= 2^64 - 65 and row_count < 2^32, so the index end cannot overflow.
  const uint64_t index_end = offset + kSlabHeaderBytes + kSlabRowBytes * store.header.row_count;
  if (index_end > file_len) {
    return fail("slab layer index (" + std::to_string(store.header.row_count) +
                " entries) exceeds file size " + std::to_string(file_len));
  }
  store.rows.reserve(store.header.row_count);
  for (uint32_t i = 0; i < store.header.row_count; ++i) {
    store.rows.push_back(
        decode_slab_row(image.data() + offset + kSlabHeaderBytes + kSlabRowBytes * i));
  }
  // Rows are checked in file order. The first failure ends the parse, and the error names that row
  // by its position.
  for (size_t i = 0; i < store.rows.size(); ++i) {
    PARVELIN_CHECK(check_row(store, store.rows[i], i, index_end, file_len));
  }
  return store;
}

Expected<ExpertLocations> ExpertStore::expert_locations(uint32_t logical_layer,
                                                        uint32_t n_store_paths) const {
  if (n_store_paths == 0) return fail("n_store_paths must be >= 1");
  for (const SlabRow& row : rows) {
    // The first row whose logical layer matches is used.
    if (row.logical_layer != logical_layer) continue;
    ExpertLocations out;
    out.stride = effective_stride(row);
    out.locations.reserve(row.n_experts);
    for (uint32_t j = 0; j < row.n_experts; ++j) {
      // Example: with 3 paths and 5 experts, the path indices run 0, 1, 2, 0, 1. Expert j sits j
      // strides past data_offset, and parse's region check keeps that offset within the file.
      out.locations.push_back({j, row.data_offset + j * out.stride, j % n_store_paths});
    }
    return out;
  }
  return fail("no expert-store row for logical layer " + std::to_string(logical_layer));
}

Expected<ExpertStore> open_expert_store_mapped(const std::string& path) {
  PARVELIN_TRY(map, map_file_readonly(path, MapMessages::ExpertStore));
  // ExpertStore holds only decoded copies of the header and rows, so the store does not refer into
  // the mapping after this returns.
  return ExpertStore::parse(map.bytes());
}

}  // namespace parvelin
