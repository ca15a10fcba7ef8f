// GgufFile::parse: header, metadata, tensor table, data offset and tensor ranges, each checked
// before it is trusted. Reservations sized by counts in the file are bounded by the bytes that
// remain, so a damaged file cannot make the reader reserve more than the file could describe.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/format.h"
#include "common/try.h"
#include "storage/gguf_cursor.h"
#include "storage/gguf_file.h"
#include "storage/metadata_read.h"

namespace parvelin {
namespace {

constexpr uint32_t kGgufMagic = 0x46554747;  // "GGUF" read as a little-endian u32
// These are the upper bounds read_header applies to the header's counts before anything is sized
// from them. The tensor bound also limits how many times read_tensor_table loops.
constexpr int64_t kMaxTensorCount = 16'000'000;
constexpr int64_t kMaxKvCount = 1'000'000;
constexpr uint32_t kMaxDims = 4;
// Smallest possible tensor description: empty name, one dimension, type and offset.
constexpr uint64_t kMinTensorDescBytes = 8 + 4 + 8 + 4 + 8;

// These are the type codes the file stores before each metadata value and as each array's element
// type. read_array and skip_nested_arrays refuse any code above kF64.
enum WireType : uint32_t {
  kU8 = 0,
  kI8 = 1,
  kU16 = 2,
  kI16 = 3,
  kU32 = 4,
  kI32 = 5,
  kF32 = 6,
  kBool = 7,
  kString = 8,
  kArray = 9,
  kU64 = 10,
  kI64 = 11,
  kF64 = 12,
};

// Gives the byte width of a fixed-size element. read_flat_array reaches it only for f32, bool and
// f64 arrays, which are skipped: f32 is 4 bytes, bool 1 and f64 8.
uint64_t element_width(uint32_t type) {
  switch (type) {
    case kU8:
    case kI8:
    case kBool:
      return 1;
    case kU16:
    case kI16:
      return 2;
    case kU32:
    case kF32:
      return 4;
    default:
      return 8;  // u64, i64, f64
  }
}

// Turns a reservation the allocator cannot meet into false, so a huge count becomes a refusal
// instead of an exception escaping parse.
template <class Vec>
bool try_reserve(Vec& v, uint64_t n) {
  try {
    v.reserve(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

Expected<MetadataValue> read_string_array(GgufCursor& cur, uint64_t count, const std::string& key) {
  // Every string needs at least its 8-byte length field, so more than remaining/8 strings cannot
  // fit in the file. With 800 bytes left, at most 100 strings can follow.
  if (count > cur.remaining() / 8) return fail("gguf: string array exceeds remaining file bytes");
  StringArray items;
  if (!try_reserve(items, count)) {
    return fail("gguf: cannot allocate string array with " + std::to_string(count) + " entries");
  }
  for (uint64_t i = 0; i < count; ++i) {
    PARVELIN_TRY(s, cur.read_string([&] { return key + "[" + std::to_string(i) + "]"; }));
    items.push_back(std::move(s));
  }
  return MetadataValue(std::move(items));
}

Expected<MetadataValue> read_i32_array(GgufCursor& cur, uint64_t count) {
  // Keeps count * 4 from wrapping: any count up to 2^62 - 1, multiplied by 4, stays below 2^64.
  if (count > (1ull << 62) - 1) return fail("gguf: array size overflow");
  if (count * 4 > cur.remaining()) return fail("gguf: i32 array exceeds remaining file bytes");
  I32Array items;
  if (!try_reserve(items, count)) {
    return fail("gguf: cannot allocate i32 array with " + std::to_string(count) + " entries");
  }
  PARVELIN_TRY(p, cur.take(count * 4));
  // The capacity was already reserved, so resize does not reallocate. The memcpy then fills the
  // elements with the file's little-endian bytes.
  items.resize(count);
  if (count != 0) std::memcpy(items.data(), p, count * 4);
  return MetadataValue(std::move(items));
}

// The array's values, taken from the file before the vector is sized: a count the remaining
// bytes cannot hold reserves nothing.
template <class T>
Expected<MetadataValue> read_integer_array(GgufCursor& cur, uint64_t count) {
  uint64_t len = 0;
  if (__builtin_mul_overflow(count, sizeof(T), &len)) return fail("gguf: array size overflow");
  // For example, 3 u16 values take 6 bytes. A count of 2^63 overflows the product and fails before
  // anything is taken or allocated.
  PARVELIN_TRY(p, cur.take(len));
  std::vector<T> items(count);
  if (count != 0) std::memcpy(items.data(), p, len);
  return MetadataValue(IntegerArray(std::move(items)));
}

// An array whose elements are not arrays.
Expected<MetadataValue> read_flat_array(GgufCursor& cur, uint32_t elem, uint64_t count,
                                        const std::string& key) {
  switch (elem) {
    case kString:
      return read_string_array(cur, count, key);
    case kI32:
      return read_i32_array(cur, count);
    case kU8:
      return read_integer_array<uint8_t>(cur, count);
    case kI8:
      return read_integer_array<int8_t>(cur, count);
    case kU16:
      return read_integer_array<uint16_t>(cur, count);
    case kI16:
      return read_integer_array<int16_t>(cur, count);
    case kU32:
      return read_integer_array<uint32_t>(cur, count);
    case kU64:
      return read_integer_array<uint64_t>(cur, count);
    case kI64:
      return read_integer_array<int64_t>(cur, count);
    default:
      break;
  }
  // f32, bool and f64 arrays are not kept. Their bytes are still consumed so the next key starts
  // at the right place, and the entry is recorded as Skipped.
  uint64_t len = 0;
  if (__builtin_mul_overflow(count, element_width(elem), &len)) {
    return fail("gguf: array size overflow");
  }
  PARVELIN_CHECK(cur.take(len));
  return MetadataValue(Skipped{});
}

Unexpected<Error> unknown_element(uint32_t elem) {
  return fail("gguf: array of unknown elem type " + std::to_string(static_cast<int32_t>(elem)));
}

// No reader takes an array of arrays, so one is read only to be passed over. The walk keeps the
// count of inner arrays still to read at each depth instead of recursing, so that no nesting
// depth can exhaust the stack; every level it opens was read from twelve bytes of the file.
Expected<void> skip_nested_arrays(GgufCursor& cur, uint64_t count, const std::string& key) {
  // Each element of pending counts the inner arrays still unread at one depth. For an outer count
  // of 2 whose first entry is an array of 3 u8 arrays, pending goes {2} → {1} → {1, 3}, then back
  // down as each inner array is skipped.
  std::vector<uint64_t> pending{count};
  while (!pending.empty()) {
    if (pending.back() == 0) {
      pending.pop_back();
      continue;
    }
    // Counting the array as done before reading it means that when its own inner count is pushed,
    // the level below already reflects it.
    --pending.back();
    PARVELIN_TRY(elem, cur.read<uint32_t>());
    PARVELIN_TRY(inner, cur.read<uint64_t>());
    if (elem > kF64) return unknown_element(elem);
    if (elem == kArray) {
      pending.push_back(inner);
    } else {
      PARVELIN_CHECK(read_flat_array(cur, elem, inner, key));
    }
  }
  return {};
}

Expected<MetadataValue> read_array(GgufCursor& cur, const std::string& key) {
  PARVELIN_TRY(elem, cur.read<uint32_t>());
  PARVELIN_TRY(count, cur.read<uint64_t>());
  // The element code is checked before the count is used, so an unknown code fails even for an
  // empty array.
  if (elem > kF64) return unknown_element(elem);
  if (elem != kArray) return read_flat_array(cur, elem, count, key);
  PARVELIN_CHECK(skip_nested_arrays(cur, count, key));
  return MetadataValue(Skipped{});
}

// Narrow wire integers widen to the kept kind; a bool is true for any non-zero byte.
template <class Wire, class Kept>
Expected<MetadataValue> read_scalar(GgufCursor& cur) {
  PARVELIN_TRY(v, cur.read<Wire>());
  return MetadataValue(static_cast<Kept>(v));
}

// Narrow wire integers are stored as u32 or i32, so readers face fewer kinds. Every case consumes
// exactly the value's bytes, leaving the cursor on the next key.
Expected<MetadataValue> read_value(GgufCursor& cur, uint32_t type, const std::string& key) {
  switch (type) {
    case kU8:
      return read_scalar<uint8_t, uint32_t>(cur);
    case kI8:
      return read_scalar<int8_t, int32_t>(cur);
    case kU16:
      return read_scalar<uint16_t, uint32_t>(cur);
    case kI16:
      return read_scalar<int16_t, int32_t>(cur);
    case kU32:
      return read_scalar<uint32_t, uint32_t>(cur);
    case kI32:
      return read_scalar<int32_t, int32_t>(cur);
    case kF32:
      return read_scalar<float, float>(cur);
    case kBool:
      return read_scalar<uint8_t, bool>(cur);
    case kU64:
      return read_scalar<uint64_t, uint64_t>(cur);
    case kI64:
      return read_scalar<int64_t, int64_t>(cur);
    case kString: {
      PARVELIN_TRY(v, cur.read_string([&] { return key; }));
      return MetadataValue(std::move(v));
    }
    case kArray:
      return read_array(cur, key);
    case kF64:
      return read_scalar<double, double>(cur);
    default:
      return fail("gguf: unknown kv type " + std::to_string(static_cast<int32_t>(type)));
  }
}

struct Counts {
  uint64_t tensors;
  uint64_t kvs;
};

Expected<Counts> read_header(GgufCursor& cur, uint32_t* version) {
  PARVELIN_TRY(magic, cur.read<uint32_t>());
  if (magic != kGgufMagic) return fail("gguf: bad magic " + hex32(magic));
  PARVELIN_TRY(v, cur.read<uint32_t>());
  if (v != 2 && v != 3) return fail("gguf: unsupported version " + std::to_string(v));
  *version = v;
  // The counts are read as signed so that a negative value can be named in its refusal. The four
  // header reads must happen in this order: magic, version, tensor count, kv count.
  PARVELIN_TRY(n_tensors, cur.read<int64_t>());
  PARVELIN_TRY(n_kv, cur.read<int64_t>());
  if (n_tensors < 0) return fail("gguf: negative tensor count");
  if (n_kv < 0) return fail("gguf: negative kv count");
  if (n_tensors > kMaxTensorCount) {
    return fail("gguf: tensor count " + std::to_string(n_tensors) + " exceeds safety limit " +
                std::to_string(kMaxTensorCount));
  }
  if (n_kv > kMaxKvCount) {
    return fail("gguf: kv count " + std::to_string(n_kv) + " exceeds safety limit " +
                std::to_string(kMaxKvCount));
  }
  // Both counts now lie between 0 and their limits, so the casts keep their values.
  return Counts{static_cast<uint64_t>(n_tensors), static_cast<uint64_t>(n_kv)};
}

Expected<void> read_metadata(GgufCursor& cur, uint64_t n_kv, GgufFile& file) {
  for (uint64_t i = 0; i < n_kv; ++i) {
    PARVELIN_TRY(key,
                 cur.read_string([&] { return "the key of metadata entry " + std::to_string(i); }));
    PARVELIN_TRY(type, cur.read<uint32_t>());
    PARVELIN_TRY(value, read_value(cur, type, key));
    // A second value under a key would leave the reader to pick one of two models.
    if (!file.metadata.try_emplace(key, std::move(value)).second) {
      return fail("gguf: duplicate metadata key '" + key + "'");
    }
  }
  return {};
}

// Of any integer kind whose value fits a u32; absent, 32.
Expected<uint64_t> alignment_of(const GgufFile& file) {
  // A refusal from read_u32, such as a string or a value above the u32 range, is passed on under
  // the gguf prefix.
  auto stated = read_u32(file, "general.alignment");
  if (!stated) return fail("gguf: " + stated.error().message());
  return stated->value_or(32);
}

std::string quoted_name(const std::string& name) { return "'" + name + "'"; }

Expected<TensorInfo> read_tensor(GgufCursor& cur, uint64_t index, uint64_t alignment) {
  TensorInfo t;
  PARVELIN_TRY(name,
               cur.read_string([&] { return "the name of tensor " + std::to_string(index); }));
  t.name = std::move(name);
  const std::string prefix = "gguf: tensor " + quoted_name(t.name);
  PARVELIN_TRY(n_dims, cur.read<uint32_t>());
  if (n_dims < 1 || n_dims > kMaxDims) {
    return fail(prefix + " has " + std::to_string(n_dims) +
                " dimensions (expected 1..=" + std::to_string(kMaxDims) + ")");
  }
  uint64_t elements = 1;
  for (uint32_t d = 0; d < n_dims; ++d) {
    PARVELIN_TRY(dim, cur.read<int64_t>());
    // A zero or negative extent is refused, so elements stays at least 1 and no tensor has zero
    // bytes.
    if (dim < 1) return fail(prefix + " has non-positive dimension " + std::to_string(dim));
    if (__builtin_mul_overflow(elements, static_cast<uint64_t>(dim), &elements)) {
      return fail(prefix + " element count overflows u64");
    }
    t.dims.push_back(static_cast<uint64_t>(dim));
  }
  PARVELIN_TRY(type_id, cur.read<uint32_t>());
  // A type id that is negative when read as signed is refused without a lookup. Other ids go to
  // ggml_type_from_id, and an id it yields no type for is refused below.
  auto type = static_cast<int32_t>(type_id) < 0 ? std::nullopt : ggml_type_from_id(type_id);
  if (!type) {
    return fail(prefix + " has unsupported dtype " + std::to_string(static_cast<int32_t>(type_id)));
  }
  t.ggml_type = *type;
  const uint64_t block = ggml_block_elements(*type);
  // The element count must be a whole number of the type's blocks. With a block of 32, 4096
  // elements pass as 128 blocks, while 100 are refused.
  if (elements % block != 0) {
    return fail(prefix + " element count " + std::to_string(elements) + " is not a multiple of " +
                std::string(ggml_type_name(*type)) + " block size " + std::to_string(block));
  }
  auto len = ggml_packed_byte_len(*type, elements);
  if (!len) return fail(prefix + " packed byte length overflows u64");
  t.byte_len = *len;
  PARVELIN_TRY(offset, cur.read<uint64_t>());
  // Offsets are relative to the data section, which place_tensors starts on an alignment boundary.
  // An aligned relative offset therefore gives an aligned absolute one.
  if (offset % alignment != 0) {
    return fail(prefix + " offset " + std::to_string(offset) + " is not aligned to " +
                std::to_string(alignment));
  }
  t.relative_offset = offset;
  return t;
}

Expected<void> read_tensor_table(GgufCursor& cur, uint64_t n_tensors, GgufFile& file) {
  const uint64_t alignment = file.alignment;
  // The alignment must be a power of two, because place_tensors rounds with a mask and read_tensor
  // takes offset % alignment, which zero would break. x & (x - 1) clears the lowest set bit: 32 &
  // 31 is 0, while 48 & 47 is 32 and is refused.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    return fail("gguf: general.alignment " + std::to_string(alignment) +
                " is not a non-zero power of two");
  }
  // Descriptions the remaining bytes cannot hold are never reserved: reading them fails anyway.
  const uint64_t reservable = std::min(n_tensors, cur.remaining() / kMinTensorDescBytes);
  if (!try_reserve(file.tensors, reservable)) {
    return fail("gguf: cannot allocate " + std::to_string(n_tensors) + " tensor entries");
  }
  for (uint64_t i = 0; i < n_tensors; ++i) {
    PARVELIN_TRY(t, read_tensor(cur, i, alignment));
    // The index recorded is the tensor's slot before push_back, so tensor_index_by_name maps each
    // name to its position in tensors. A repeated name fails before that tensor is added.
    auto [it, inserted] = file.tensor_index_by_name.try_emplace(t.name, file.tensors.size());
    if (!inserted) return fail("gguf: duplicate tensor name " + quoted_name(t.name));
    file.tensors.push_back(std::move(t));
  }
  return {};
}

Expected<void> place_tensors(uint64_t position, uint64_t file_len, GgufFile& file) {
  uint64_t raised = 0;
  // Rounds the cursor position up to the next multiple of the alignment. Position 1000 with
  // alignment 32 gives 1031 & ~31 = 1024, and a position that is already aligned stays the same.
  if (__builtin_add_overflow(position, file.alignment - 1, &raised)) {
    return fail("gguf: data offset overflow");
  }
  file.data_offset = raised & ~(file.alignment - 1);
  // With no tensors, the data offset may lie past the end of the file, and the loop below has
  // nothing to check.
  if (!file.tensors.empty() && file.data_offset > file_len) {
    return fail("gguf: aligned data offset " + std::to_string(file.data_offset) +
                " exceeds file size " + std::to_string(file_len));
  }
  for (TensorInfo& t : file.tensors) {
    const std::string prefix = "gguf: tensor " + quoted_name(t.name);
    // For example, data offset 1024 plus relative offset 64 gives 1088. With a byte_len of 4096
    // the range ends at 5184, which must not exceed the file size.
    if (__builtin_add_overflow(file.data_offset, t.relative_offset, &t.absolute_offset)) {
      return fail(prefix + " absolute offset overflows u64");
    }
    uint64_t end = 0;
    if (__builtin_add_overflow(t.absolute_offset, t.byte_len, &end)) {
      return fail(prefix + " end offset overflows u64");
    }
    if (end > file_len) {
      return fail(prefix + " range [" + std::to_string(t.absolute_offset) + ".." +
                  std::to_string(end) + ") exceeds file size " + std::to_string(file_len));
    }
  }
  return {};
}

}  // namespace

// The steps depend on each other in this order. The metadata supplies the alignment that the
// tensor table checks against, and the cursor position after the table fixes the data offset that
// place_tensors uses.
Expected<GgufFile> GgufFile::parse(std::span<const uint8_t> bytes) {
  GgufCursor cur(bytes);
  GgufFile file;
  PARVELIN_TRY(counts, read_header(cur, &file.version));
  file.tensor_count = counts.tensors;
  PARVELIN_CHECK(read_metadata(cur, counts.kvs, file));
  PARVELIN_TRY(alignment, alignment_of(file));
  file.alignment = alignment;
  PARVELIN_CHECK(read_tensor_table(cur, counts.tensors, file));
  PARVELIN_CHECK(place_tensors(cur.position(), bytes.size(), file));
  return file;
}

}  // namespace parvelin
