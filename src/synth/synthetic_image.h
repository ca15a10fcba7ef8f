// The one writer of synthetic model images, for the tests and the demo: a GGUF v2/v3 file with
// any metadata and tensors, optionally carrying an embedded expert store ("DORV", version 3 or 4)
// and the parvelin.* identity keys. Family-specific helpers build on top of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/expert_store.h"
#include "storage/ggml_type.h"

namespace parvelin::synth {

// GGUF metadata wire types.
enum class GgufWire : uint32_t {
  U8 = 0,
  I8 = 1,
  U16 = 2,
  I16 = 3,
  U32 = 4,
  I32 = 5,
  F32 = 6,
  Bool = 7,
  String = 8,
  Array = 9,
  U64 = 10,
  I64 = 11,
  F64 = 12,
};

struct StoreRowSpec {
  SlabRow row;  // data_offset 0: the writer places the row's experts and fills it in
  // The row's expert bytes (n_experts x effective stride); empty: filled with
  // expert_fill_byte so that tests can tell experts apart.
  std::vector<uint8_t> data;
};

struct ExpertStoreSpec {
  SlabHeader header;  // row_count is set from rows unless row_count_override is given
  std::vector<StoreRowSpec> rows;
  std::optional<uint32_t> row_count_override;
  uint64_t data_alignment = 4096;  // alignment of each row's expert region (direct I/O)
  // Where the offset key goes and how: the current prefix as u64 unless told otherwise.
  std::string offset_key = "parvelin.expert_store.offset";
  bool offset_as_u32 = false;
  std::optional<uint64_t> offset_override;  // write this instead of the true offset
  // Rows without data are left as holes of a sparse file (zeros) instead of fill bytes, so that
  // an image of a full-size model costs no disk space.
  bool hole_rows = false;
};

// The byte every generated expert holds at position k.
uint8_t expert_fill_byte(uint32_t logical_layer, uint64_t expert, uint64_t k);

struct ImageIdentity {
  std::string architecture;   // general.architecture, skipped when empty
  std::string quant_profile;  // parvelin.expert_store.quant_profile
  std::string format;         // parvelin.expert_store.format
  uint32_t pack_version = 1;  // parvelin.pack.version
};

class ImageSink;

class SyntheticImage {
 public:
  uint32_t version = 3;
  // Tensor data alignment; when not 32 the writer adds general.alignment (u32) unless the
  // caller wrote that key itself.
  uint64_t alignment = 32;

  SyntheticImage& add_u8(const std::string& key, uint8_t v);
  SyntheticImage& add_i8(const std::string& key, int8_t v);
  SyntheticImage& add_u16(const std::string& key, uint16_t v);
  SyntheticImage& add_i16(const std::string& key, int16_t v);
  SyntheticImage& add_u32(const std::string& key, uint32_t v);
  SyntheticImage& add_i32(const std::string& key, int32_t v);
  SyntheticImage& add_f32(const std::string& key, float v);
  SyntheticImage& add_bool(const std::string& key, bool v);
  SyntheticImage& add_string(const std::string& key, const std::string& v);
  SyntheticImage& add_u64(const std::string& key, uint64_t v);
  SyntheticImage& add_i64(const std::string& key, int64_t v);
  SyntheticImage& add_f64(const std::string& key, double v);
  SyntheticImage& add_string_array(const std::string& key, const std::vector<std::string>& v);
  SyntheticImage& add_i32_array(const std::string& key, const std::vector<int32_t>& v);
  SyntheticImage& add_f32_array(const std::string& key, const std::vector<float>& v);
  // Any value: the wire type and its already encoded payload.
  SyntheticImage& add_raw(const std::string& key, GgufWire type, std::vector<uint8_t> payload);
  SyntheticImage& add_identity(const ImageIdentity& identity);

  // Tensor of any type; data must be the packed bytes (checked only when the image is built).
  SyntheticImage& add_tensor(const std::string& name, std::vector<uint64_t> dims, GgmlType type,
                             std::vector<uint8_t> data);
  // Tensor whose bytes are zero.
  SyntheticImage& add_zero_tensor(const std::string& name, std::vector<uint64_t> dims,
                                  GgmlType type);

  // Tensor whose zero bytes are left as a hole of a sparse file when the image is written.
  SyntheticImage& add_hole_tensor(const std::string& name, std::vector<uint64_t> dims,
                                  GgmlType type);

  SyntheticImage& set_expert_store(ExpertStoreSpec store);

  std::vector<uint8_t> build() const;
  // Builds and writes the image; returns the path. Holes stay unwritten in a sparse file.
  std::string write(const std::string& path) const;

  // Where things landed in the last build (for tests that patch bytes).
  struct Layout {
    uint64_t data_offset = 0;
    uint64_t store_offset = 0;
    std::vector<uint64_t> row_data_offsets;
  };
  const Layout& layout() const { return layout_; }

 private:
  struct Entry {
    std::string key;
    GgufWire type;
    std::vector<uint8_t> payload;
  };
  struct Tensor {
    std::string name;
    std::vector<uint64_t> dims;
    GgmlType type;
    std::vector<uint8_t> data;
    uint64_t hole_bytes = 0;  // a hole tensor has no data of its own
    uint64_t byte_len() const { return hole_bytes != 0 ? hole_bytes : data.size(); }
  };

  void assemble(ImageSink& out) const;
  std::vector<uint8_t> encode_head(uint64_t store_offset) const;

  std::vector<Entry> entries_;
  std::vector<Tensor> tensors_;
  std::optional<ExpertStoreSpec> store_;
  mutable Layout layout_;
};

}  // namespace parvelin::synth
