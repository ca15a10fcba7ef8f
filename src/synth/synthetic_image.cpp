/*
 * Builds a GGUF image from recorded metadata entries and tensors, optionally followed by an expert
 * store table and its row regions. The add and set methods only record what they are given.
 * assemble lays everything out into an ImageSink in one pass: a provisional head, aligned tensor
 * data, a zero-filled table area, each row's expert region, then the encoded table and a rewritten
 * head carrying the real store offset. Rewriting the head in place works because the offset key
 * has the same wire width in both passes, so the head keeps its length. build assembles into
 * memory, write uses a sparse file when holes are asked for, and layout_ records where each part
 * landed.
 */
#include "synth/synthetic_image.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "synth/byte_writer.h"

namespace parvelin::synth {
namespace {

// Rounds n up to the next multiple of alignment, e.g. 100 with 32 gives 131 / 32 = 4, times 32 =
// 128; a value already on a multiple stays put.
uint64_t align_up(uint64_t n, uint64_t alignment) {
  return (n + alignment - 1) / alignment * alignment;
}

// The bytes ByteWriter::put produces for one scalar, used as a metadata payload.
template <class T>
std::vector<uint8_t> encode(T v) {
  ByteWriter w;
  w.put(v);
  return w.take();
}

// A nonzero per-row stride overrides the header's, e.g. 4 experts with row stride 0 and header
// stride 1024 give a 4096-byte region.
uint64_t row_region_bytes(const SlabHeader& header, const SlabRow& row) {
  const uint64_t stride = row.expert_stride != 0 ? row.expert_stride : header.expert_stride;
  return uint64_t{row.n_experts} * stride;
}

}  // namespace

// The uint8_t cast wraps the sum modulo 256, e.g. layer 1, expert 2, byte 3 gives 131 + 62 + 21 +
// 1 = 215; the +1 keeps byte 0 of expert 0 in layer 0 from being zero.
uint8_t expert_fill_byte(uint32_t logical_layer, uint64_t expert, uint64_t k) {
  return static_cast<uint8_t>(logical_layer * 131 + expert * 31 + k * 7 + 1);
}

// Entries are written in call order and duplicate keys are not merged, so adding a key twice
// writes it twice.
SyntheticImage& SyntheticImage::add_raw(const std::string& key, GgufWire type,
                                        std::vector<uint8_t> payload) {
  entries_.push_back({key, type, std::move(payload)});
  return *this;
}

SyntheticImage& SyntheticImage::add_u8(const std::string& k, uint8_t v) {
  return add_raw(k, GgufWire::U8, encode(v));
}
SyntheticImage& SyntheticImage::add_i8(const std::string& k, int8_t v) {
  return add_raw(k, GgufWire::I8, encode(v));
}
SyntheticImage& SyntheticImage::add_u16(const std::string& k, uint16_t v) {
  return add_raw(k, GgufWire::U16, encode(v));
}
SyntheticImage& SyntheticImage::add_i16(const std::string& k, int16_t v) {
  return add_raw(k, GgufWire::I16, encode(v));
}
SyntheticImage& SyntheticImage::add_u32(const std::string& k, uint32_t v) {
  return add_raw(k, GgufWire::U32, encode(v));
}
SyntheticImage& SyntheticImage::add_i32(const std::string& k, int32_t v) {
  return add_raw(k, GgufWire::I32, encode(v));
}
SyntheticImage& SyntheticImage::add_f32(const std::string& k, float v) {
  return add_raw(k, GgufWire::F32, encode(v));
}
SyntheticImage& SyntheticImage::add_bool(const std::string& k, bool v) {
  // Stored as a single byte, 0 or 1.
  return add_raw(k, GgufWire::Bool, encode(uint8_t{v}));
}
SyntheticImage& SyntheticImage::add_u64(const std::string& k, uint64_t v) {
  return add_raw(k, GgufWire::U64, encode(v));
}
SyntheticImage& SyntheticImage::add_i64(const std::string& k, int64_t v) {
  return add_raw(k, GgufWire::I64, encode(v));
}
SyntheticImage& SyntheticImage::add_f64(const std::string& k, double v) {
  return add_raw(k, GgufWire::F64, encode(v));
}

SyntheticImage& SyntheticImage::add_string(const std::string& key, const std::string& v) {
  return add_raw(key, GgufWire::String, ByteWriter().str(v).take());
}

// An array payload is the element wire type as u32, the element count as u64, then the elements,
// all under the Array wire type.
SyntheticImage& SyntheticImage::add_string_array(const std::string& key,
                                                 const std::vector<std::string>& v) {
  ByteWriter w;
  w.u32(static_cast<uint32_t>(GgufWire::String)).u64(v.size());
  for (const std::string& s : v) w.str(s);
  return add_raw(key, GgufWire::Array, w.take());
}

SyntheticImage& SyntheticImage::add_i32_array(const std::string& key,
                                              const std::vector<int32_t>& v) {
  ByteWriter w;
  w.u32(static_cast<uint32_t>(GgufWire::I32)).u64(v.size());
  for (int32_t x : v) w.i32(x);
  return add_raw(key, GgufWire::Array, w.take());
}

SyntheticImage& SyntheticImage::add_f32_array(const std::string& key, const std::vector<float>& v) {
  ByteWriter w;
  w.u32(static_cast<uint32_t>(GgufWire::F32)).u64(v.size());
  for (float x : v) w.f32(x);
  return add_raw(key, GgufWire::Array, w.take());
}

// The architecture key is skipped when empty, but the three parvelin keys are always written, even
// with empty strings.
SyntheticImage& SyntheticImage::add_identity(const ImageIdentity& id) {
  if (!id.architecture.empty()) add_string("general.architecture", id.architecture);
  add_u32("parvelin.pack.version", id.pack_version);
  add_string("parvelin.expert_store.quant_profile", id.quant_profile);
  return add_string("parvelin.expert_store.format", id.format);
}

SyntheticImage& SyntheticImage::add_tensor(const std::string& name, std::vector<uint64_t> dims,
                                           GgmlType type, std::vector<uint8_t> data) {
  tensors_.push_back({name, std::move(dims), type, std::move(data)});
  return *this;
}

// ggml_packed_byte_len gives no length when the element count is not whole blocks, so a bad shape
// fails here rather than at build time.
SyntheticImage& SyntheticImage::add_zero_tensor(const std::string& name, std::vector<uint64_t> dims,
                                                GgmlType type) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  auto len = ggml_packed_byte_len(type, n);
  if (!len) throw std::invalid_argument("tensor " + name + " is not whole blocks");
  return add_tensor(name, std::move(dims), type, std::vector<uint8_t>(*len, 0));
}

// A zero length is refused too, because hole_bytes 0 means "not a hole" in byte_len and assemble.
SyntheticImage& SyntheticImage::add_hole_tensor(const std::string& name, std::vector<uint64_t> dims,
                                                GgmlType type) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  auto len = ggml_packed_byte_len(type, n);
  if (!len || *len == 0) throw std::invalid_argument("tensor " + name + " is not whole blocks");
  tensors_.push_back({name, std::move(dims), type, {}, *len});
  return *this;
}

SyntheticImage& SyntheticImage::set_expert_store(ExpertStoreSpec store) {
  store_ = std::move(store);
  return *this;
}

// Works on a copy, so the alignment and store-offset keys derived here are added anew on every
// build and never pile up in entries_.
std::vector<uint8_t> SyntheticImage::encode_head(uint64_t store_offset) const {
  std::vector<Entry> entries = entries_;
  bool has_alignment = false;
  for (const Entry& e : entries) has_alignment |= e.key == "general.alignment";
  // A caller-written general.alignment is kept as is and is not checked against the alignment
  // field.
  if (alignment != 32 && !has_alignment) {
    entries.push_back(
        {"general.alignment", GgufWire::U32, encode(static_cast<uint32_t>(alignment))});
  }
  if (store_) {
    // offset_override replaces the real offset in either width, and the u32 form truncates by
    // static_cast.
    const uint64_t offset = store_->offset_override.value_or(store_offset);
    if (store_->offset_as_u32) {
      entries.push_back({store_->offset_key, GgufWire::U32, encode(static_cast<uint32_t>(offset))});
    } else {
      entries.push_back({store_->offset_key, GgufWire::U64, encode(offset)});
    }
  }
  ByteWriter w;
  // The GGUF magic, then version, tensor count and entry count, the two counts as i64.
  w.u32(0x46554747).u32(version).i64(static_cast<int64_t>(tensors_.size()));
  w.i64(static_cast<int64_t>(entries.size()));
  for (const Entry& e : entries) w.str(e.key).u32(static_cast<uint32_t>(e.type)).raw(e.payload);
  // Each tensor's offset is the running total padded to alignment, e.g. with 32, tensors of 10 and
  // 40 bytes get 0 and 32, and a third would get 96. This must match the padding assemble writes
  // after each tensor.
  uint64_t relative = 0;
  for (const Tensor& t : tensors_) {
    w.str(t.name).u32(static_cast<uint32_t>(t.dims.size()));
    for (uint64_t d : t.dims) w.u64(d);
    w.u32(static_cast<uint32_t>(t.type)).u64(relative);
    relative = align_up(relative + t.byte_len(), alignment);
  }
  return w.take();
}

// Where the assembled bytes go: a vector in memory, or pieces of a file whose gaps stay holes.
class ImageSink {
 public:
  // In sparse mode the sink keeps each write as an offset and byte piece; otherwise it grows one
  // contiguous vector.
  explicit ImageSink(bool sparse) : sparse_(sparse) {}
  uint64_t size() const { return size_; }
  void append(const uint8_t* data, uint64_t n) {
    if (sparse_) {
      pieces_.push_back({size_, std::vector<uint8_t>(data, data + n)});
    } else {
      bytes_.insert(bytes_.end(), data, data + n);
    }
    size_ += n;
  }
  void append(const std::vector<uint8_t>& data) { append(data.data(), data.size()); }
  // Zero bytes up to `end`; a sparse file leaves them unwritten.
  void zeros_to(uint64_t end) {
    // Only ever grows the size and never shrinks it.
    if (end <= size_) return;
    if (!sparse_) bytes_.resize(end, 0);
    size_ = end;
  }
  // Dense patching needs offset plus data size within bytes_. A sparse patch is a later piece, and
  // write_file writes pieces in order, so it overwrites what was appended there earlier.
  void patch(uint64_t offset, const std::vector<uint8_t>& data) {
    if (sparse_) {
      pieces_.push_back({offset, data});
    } else {
      std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    }
  }
  // Meaningful only for a dense sink; a sparse sink leaves bytes_ empty.
  std::vector<uint8_t> take() { return std::move(bytes_); }

  // Ranges covered by no piece are never written, so they stay holes that read back as zeros.
  void write_file(const std::string& path) const {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    for (const auto& [offset, data] : pieces_) {
      f.seekp(static_cast<std::streamoff>(offset));
      f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    f.close();
    if (!f) throw std::runtime_error("cannot write " + path);
    // Extends the file to size_, so a trailing zeros_to region that no piece reaches still counts
    // toward its length.
    std::filesystem::resize_file(path, size_);
  }

 private:
  bool sparse_;
  uint64_t size_ = 0;
  std::vector<uint8_t> bytes_;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pieces_;
};

// Every tensor is checked before anything is emitted, so a mismatched tensor leaves the sink
// untouched.
void SyntheticImage::assemble(ImageSink& out) const {
  for (const Tensor& t : tensors_) {
    uint64_t n = 1;
    for (uint64_t d : t.dims) n *= d;
    auto len = ggml_packed_byte_len(t.type, n);
    if (!len || *len != t.byte_len()) {
      throw std::invalid_argument("tensor " + t.name + " data does not match its type and dims");
    }
  }
  // layout_ is mutable so that a const build can record the positions, and it is reset each time.
  layout_ = Layout{};
  // A provisional head holding offset 0, or the override, with the same length as the final one
  // written at the end.
  out.append(encode_head(0));
  out.zeros_to(align_up(out.size(), alignment));
  layout_.data_offset = out.size();
  for (const Tensor& t : tensors_) {
    if (t.hole_bytes != 0) {
      out.zeros_to(out.size() + t.hole_bytes);
    } else {
      out.append(t.data);
    }
    out.zeros_to(align_up(out.size(), alignment));
  }
  if (!store_) return;

  const ExpertStoreSpec& spec = *store_;
  const uint64_t store_offset = out.size();
  layout_.store_offset = store_offset;
  SlabHeader header = spec.header;
  // An override lets the header's row count disagree with the rows that are actually written.
  header.row_count = spec.row_count_override.value_or(static_cast<uint32_t>(spec.rows.size()));
  // Reserves the header and row table as zeros; they are filled by the patch below once every
  // row's data_offset is known.
  out.zeros_to(store_offset + kSlabHeaderBytes + kSlabRowBytes * spec.rows.size());
  std::vector<SlabRow> rows;
  for (const StoreRowSpec& r : spec.rows) {
    SlabRow row = r.row;
    // A row with a nonzero data_offset keeps that value and gets no bytes placed for it.
    if (row.data_offset == 0) {
      // Each placed region starts on data_alignment, 4096 by default.
      out.zeros_to(align_up(out.size(), spec.data_alignment));
      row.data_offset = out.size();
      const uint64_t len = row_region_bytes(header, row);
      if (!r.data.empty() && r.data.size() != len) {
        throw std::invalid_argument("expert row data does not match n_experts x stride");
      }
      if (!r.data.empty()) {
        out.append(r.data);
      } else if (spec.hole_rows) {
        out.zeros_to(out.size() + len);
      } else {
        // The zero-expert guard only avoids a division by zero, since len is then 0 and the loop
        // does not run. With 4 experts and len 4096 the stride is 1024, so byte 1500 belongs to
        // expert 1 at position 476.
        const uint64_t stride = len / (row.n_experts == 0 ? 1 : row.n_experts);
        std::vector<uint8_t> fill(len);
        for (uint64_t k = 0; k < len; ++k) {
          fill[k] = expert_fill_byte(row.logical_layer, k / stride, k % stride);
        }
        out.append(fill);
      }
    }
    layout_.row_data_offsets.push_back(row.data_offset);
    rows.push_back(row);
  }
  // The table is encoded only after the loop, because the row offsets assigned there go into it.
  std::vector<uint8_t> table(kSlabHeaderBytes + kSlabRowBytes * rows.size(), 0);
  encode_slab_header(header, table.data());
  for (size_t i = 0; i < rows.size(); ++i) {
    encode_slab_row(rows[i], table.data() + kSlabHeaderBytes + kSlabRowBytes * i);
  }
  out.patch(store_offset, table);
  // The head again, now holding the real store offset unless it was overridden.
  out.patch(0, encode_head(store_offset));
}

std::vector<uint8_t> SyntheticImage::build() const {
  ImageSink out(false);
  assemble(out);
  return out.take();
}

std::string SyntheticImage::write(const std::string& path) const {
  // A sparse file is needed when hole rows are requested or any tensor is a hole; otherwise the
  // dense bytes are written in one go.
  bool sparse = store_ && store_->hole_rows;
  for (const Tensor& t : tensors_) sparse |= t.hole_bytes != 0;
  if (!sparse) {
    const std::vector<uint8_t> bytes = build();
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
    return path;
  }
  ImageSink out(true);
  assemble(out);
  out.write_file(path);
  return path;
}

}  // namespace parvelin::synth
