// Byte layout of the expert store's header and rows (all little-endian).
#include <cstring>

#include "storage/expert_store.h"

namespace parvelin {
namespace {

// Copies sizeof(T) bytes from p + offset with memcpy, so the offset need not be aligned for T; the
// bytes land in host byte order.
template <class T>
T load(const uint8_t* p, size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

template <class T>
void store(uint8_t* p, size_t offset, T v) {
  std::memcpy(p + offset, &v, sizeof v);
}

}  // namespace

// Six u32 fields sit at offsets 0 to 20, then four u64 at 24, 32, 40 and 48, so the header's
// fields end at byte 56; this order must match encode_slab_header's.
SlabHeader decode_slab_header(const uint8_t* b) {
  return SlabHeader{load<uint32_t>(b, 0),  load<uint32_t>(b, 4),  load<uint32_t>(b, 8),
                    load<uint32_t>(b, 12), load<uint32_t>(b, 16), load<uint32_t>(b, 20),
                    load<uint64_t>(b, 24), load<uint64_t>(b, 32), load<uint64_t>(b, 40),
                    load<uint64_t>(b, 48)};
}

// Two u32, then five u64 from offset 8, then four u32 from 48: a row's fields span bytes 0 to 63,
// the same offsets encode_slab_row writes.
SlabRow decode_slab_row(const uint8_t* b) {
  return SlabRow{load<uint32_t>(b, 0),  load<uint32_t>(b, 4),  load<uint64_t>(b, 8),
                 load<uint64_t>(b, 16), load<uint64_t>(b, 24), load<uint64_t>(b, 32),
                 load<uint64_t>(b, 40), load<uint32_t>(b, 48), load<uint32_t>(b, 52),
                 load<uint32_t>(b, 56), load<uint32_t>(b, 60)};
}

void encode_slab_header(const SlabHeader& h, uint8_t* out) {
  // Zeroing the full kSlabHeaderBytes first leaves every byte past the last field at zero.
  std::memset(out, 0, kSlabHeaderBytes);
  store(out, 0, h.magic);
  store(out, 4, h.version);
  store(out, 8, h.row_count);
  store(out, 12, h.n_experts);
  store(out, 16, h.quant_type);
  store(out, 20, h.alignment);
  store(out, 24, h.gate_bytes);
  store(out, 32, h.up_bytes);
  store(out, 40, h.down_bytes);
  store(out, 48, h.expert_stride);
}

void encode_slab_row(const SlabRow& r, uint8_t* out) {
  store(out, 0, r.logical_layer);
  store(out, 4, r.n_experts);
  store(out, 8, r.data_offset);
  store(out, 16, r.expert_stride);
  store(out, 24, r.aux_24);
  store(out, 32, r.aux_32);
  store(out, 40, r.aux_40);
  store(out, 48, r.gate_type);
  store(out, 52, r.up_type);
  store(out, 56, r.down_type);
  store(out, 60, r.layer_flags);
}

}  // namespace parvelin
