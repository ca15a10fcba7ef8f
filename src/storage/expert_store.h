// The embedded expert store of a ".parvelin.gguf" image: a 64-byte header and one 64-byte row
// per MoE layer; each row points at the layer's experts laid out at a fixed stride.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace parvelin {

inline constexpr uint32_t kDorvMagic = 0x56524F44;  // "DORV" read as a little-endian u32
inline constexpr uint64_t kSlabHeaderBytes = 64;
inline constexpr uint64_t kSlabRowBytes = 64;

// Version-4 row layout flags: exactly one must be set.
inline constexpr uint32_t kLayoutRocmFp4Tile16 = 1;
inline constexpr uint32_t kLayoutMxfp4Tile16 = 2;

struct SlabHeader {
  uint32_t magic = kDorvMagic;
  uint32_t version = 0;
  uint32_t row_count = 0;
  uint32_t n_experts = 0;
  uint32_t quant_type = 0;
  // Offsets 20..47 are not validated by the reader; kept for the image compatibility check.
  uint32_t alignment = 0;
  uint64_t gate_bytes = 0;
  uint64_t up_bytes = 0;
  uint64_t down_bytes = 0;
  uint64_t expert_stride = 0;  // default for rows whose own stride is 0
};

struct SlabRow {
  uint32_t logical_layer = 0;
  uint32_t n_experts = 0;
  uint64_t data_offset = 0;    // absolute file offset of the layer's expert 0
  uint64_t expert_stride = 0;  // 0: the header's stride
  uint64_t aux_24 = 0;         // passed through to the backends, meaning set by the image producer
  uint64_t aux_32 = 0;
  uint64_t aux_40 = 0;
  uint32_t gate_type = 0;
  uint32_t up_type = 0;
  uint32_t down_type = 0;
  uint32_t layer_flags = 0;
};

struct ExpertLocation {
  uint64_t expert = 0;
  uint64_t offset = 0;  // absolute file offset of the expert's bytes
  uint32_t path_index = 0;
};

struct ExpertLocations {
  std::vector<ExpertLocation> locations;
  uint64_t stride = 0;
};

struct ExpertStore {
  std::vector<SlabRow> rows;
  uint64_t store_offset = 0;
  SlabHeader header;

  static Expected<ExpertStore> parse(std::span<const uint8_t> image);

  uint64_t effective_stride(const SlabRow& row) const {
    return row.expert_stride != 0 ? row.expert_stride : header.expert_stride;
  }
  Expected<ExpertLocations> expert_locations(uint32_t logical_layer, uint32_t n_store_paths) const;
};

Expected<ExpertStore> open_expert_store_mapped(const std::string& path);

// Little-endian (de)serialisation of the 64-byte records, shared with the image writer.
SlabHeader decode_slab_header(const uint8_t* bytes);
SlabRow decode_slab_row(const uint8_t* bytes);
void encode_slab_header(const SlabHeader& header, uint8_t* out);
void encode_slab_row(const SlabRow& row, uint8_t* out);

}  // namespace parvelin
