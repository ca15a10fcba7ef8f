/*
 * Wraps a memory-mapped GGUF file in an opaque handle for C callers: gguf_ctx_open builds it, the
 * query functions read its tensor table and metadata, and gguf_ctx_free destroys it. Opening,
 * lookups by name or key, copying and decoding run inside guarded, so any exception becomes the
 * function's sentinel instead of crossing the C boundary. Tensor queries resolve positions through
 * tensor_at and metadata through value_of. String reads are the only writes after opening, filling
 * a per-handle cache under a mutex.
 */
#include "storage/gguf_ctx.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "storage/decode.h"
#include "storage/gguf_ctx_metadata.h"
#include "storage/mapped_gguf.h"
#include "storage/metadata_read.h"

struct GgufContext {
  parvelin::MappedGguf file;
  // Serialises gguf_ctx_get_string, the only function that changes the handle after gguf_ctx_open.
  std::mutex strings_mutex;
  // Cached NUL-terminated copies; unique_ptr keeps each address fixed as the map grows.
  std::map<std::string, std::unique_ptr<char[]>> strings;
};

namespace {

using parvelin::MetadataValue;
using parvelin::TensorInfo;

// Runs body, turning any internal fault into the failure value.
template <class T, class F>
T guarded(T failure, F&& body) noexcept {
  // Catches every exception type, allocation failures included, so the noexcept promise holds for
  // any body.
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// Negative positions and positions at or past the table size give null, e.g. position 5 in a
// five-tensor file.
const TensorInfo* tensor_at(const GgufContext* ctx, int64_t position) {
  if (ctx == nullptr || position < 0) return nullptr;
  const auto& tensors = ctx->file.file.tensors;
  return static_cast<uint64_t>(position) < tensors.size() ? &tensors[position] : nullptr;
}

const MetadataValue* value_of(const GgufContext* ctx, const char* key) {
  if (ctx == nullptr || key == nullptr) return nullptr;
  return ctx->file.file.get(key);
}

// Reads the key as the field `out` sets (storage/metadata_read.h); false, with `out` untouched,
// when it is absent or of a kind the field cannot take.
template <class T>
bool read_as(const GgufContext* ctx, const char* key, T* out,
             parvelin::Expected<T> (*read)(std::string_view, const MetadataValue&)) {
  return guarded(false, [&] {
    const MetadataValue* v = value_of(ctx, key);
    // A null out gives false just as a missing key does, and no read is attempted.
    if (v == nullptr || out == nullptr) return false;
    parvelin::Expected<T> field = read(key, *v);
    if (!field) return false;
    *out = *field;
    return true;
  });
}

// Returns the value only when it holds exactly the alternative T; any other kind under the key
// gives null, as an absent key does.
template <class T>
const T* value_as(const GgufContext* ctx, const char* key) {
  const MetadataValue* v = value_of(ctx, key);
  return v != nullptr ? std::get_if<T>(v) : nullptr;
}

}  // namespace

const MetadataValue* parvelin::gguf_ctx_metadata(const GgufContext* ctx, const char* key) {
  return guarded<const MetadataValue*>(nullptr, [&] { return value_of(ctx, key); });
}

extern "C" {

// On success the caller owns the returned handle and must release it with gguf_ctx_free.
GgufContext* gguf_ctx_open(const char* path) {
  return guarded<GgufContext*>(nullptr, [&]() -> GgufContext* {
    if (path == nullptr) {
      std::fprintf(stderr, "gguf: %s\n", "null filename");
      return nullptr;
    }
    const std::string p(path);
    auto mapped = parvelin::open_gguf_mapped(p);
    if (!mapped) {
      std::fprintf(stderr, "gguf: opening %s: %s\n", p.c_str(), mapped.error().message().c_str());
      return nullptr;
    }
    auto ctx = std::make_unique<GgufContext>();
    ctx->file = std::move(mapped).value();
    return ctx.release();
  });
}

// Deleting a null pointer does nothing, so freeing the result of a failed open is allowed.
void gguf_ctx_free(GgufContext* ctx) { delete ctx; }

int64_t gguf_ctx_find_tensor(const GgufContext* ctx, const char* name) {
  return guarded<int64_t>(-1, [&]() -> int64_t {
    if (ctx == nullptr || name == nullptr) return -1;
    auto pos = ctx->file.file.tensor_index(name);
    return pos ? static_cast<int64_t>(*pos) : -1;
  });
}

uint32_t gguf_ctx_tensor_n_dims(const GgufContext* ctx, int64_t position) {
  const TensorInfo* t = tensor_at(ctx, position);
  return t != nullptr ? static_cast<uint32_t>(t->dims.size()) : 0;
}

int64_t gguf_ctx_tensor_dim(const GgufContext* ctx, int64_t position, uint32_t dim) {
  const TensorInfo* t = tensor_at(ctx, position);
  // A dim index at or past the rank reads as 0, the same value a bad position gives.
  if (t == nullptr || dim >= t->dims.size()) return 0;
  return static_cast<int64_t>(t->dims[dim]);
}

uint64_t gguf_ctx_tensor_element_count(const GgufContext* ctx, int64_t position) {
  const TensorInfo* t = tensor_at(ctx, position);
  return t != nullptr ? t->element_count() : 0;
}

uint64_t gguf_ctx_tensor_byte_size(const GgufContext* ctx, int64_t position) {
  const TensorInfo* t = tensor_at(ctx, position);
  return t != nullptr ? t->byte_len : 0;
}

int32_t gguf_ctx_tensor_type(const GgufContext* ctx, int64_t position) {
  const TensorInfo* t = tensor_at(ctx, position);
  // -1 tells a bad position apart from F32, whose id is 0.
  return t != nullptr ? static_cast<int32_t>(t->ggml_type) : -1;
}

uint64_t gguf_ctx_read_tensor(const GgufContext* ctx, int64_t position, void* dst,
                              uint64_t capacity) {
  return guarded<uint64_t>(0, [&]() -> uint64_t {
    if (tensor_at(ctx, position) == nullptr) return 0;
    auto bytes = ctx->file.tensor_bytes_at(static_cast<size_t>(position));
    // A buffer short by even one byte gets nothing copied; a zero-length tensor also returns 0,
    // the same value as a failure.
    if (!bytes || dst == nullptr || capacity < bytes->size()) return 0;
    if (!bytes->empty()) std::memcpy(dst, bytes->data(), bytes->size());
    return bytes->size();
  });
}

uint64_t gguf_ctx_decode_tensor_f32(const GgufContext* ctx, int64_t position, float* dst,
                                    uint64_t capacity) {
  return guarded<uint64_t>(0, [&]() -> uint64_t {
    const TensorInfo* t = tensor_at(ctx, position);
    if (t == nullptr || dst == nullptr) return 0;
    const uint64_t n = t->element_count();
    // Counts of 2^61 or more are refused before the bytes are fetched, and a capacity one value
    // short fails the whole decode.
    if (n >= (1ull << 61) || capacity < n) return 0;
    auto bytes = ctx->file.tensor_bytes_at(static_cast<size_t>(position));
    if (!bytes) return 0;
    // The output span covers exactly n floats even when capacity is larger.
    auto decoded = parvelin::decode_to_f32(t->ggml_type, *bytes, n, std::span<float>(dst, n));
    return decoded ? n : 0;
  });
}

bool gguf_ctx_has_key(const GgufContext* ctx, const char* key) {
  return guarded(false, [&] { return value_of(ctx, key) != nullptr; });
}

bool gguf_ctx_try_get_u32(const GgufContext* ctx, const char* key, uint32_t* out) {
  return read_as(ctx, key, out, parvelin::metadata_u32);
}

bool gguf_ctx_try_get_f32(const GgufContext* ctx, const char* key, float* out) {
  return read_as(ctx, key, out, parvelin::metadata_f32);
}

bool gguf_ctx_try_get_u64(const GgufContext* ctx, const char* key, uint64_t* out) {
  return read_as(ctx, key, out, parvelin::metadata_u64);
}

bool gguf_ctx_try_get_bool(const GgufContext* ctx, const char* key, bool* out) {
  return read_as(ctx, key, out, parvelin::metadata_flag);
}

uint32_t gguf_ctx_get_u32(const GgufContext* ctx, const char* key) {
  uint32_t v = 0;
  // 0 comes back both for a stored 0 and for a failed read; callers that must tell them apart use
  // gguf_ctx_try_get_u32.
  return gguf_ctx_try_get_u32(ctx, key, &v) ? v : 0;
}

float gguf_ctx_get_f32(const GgufContext* ctx, const char* key) {
  float v = 0.0f;
  return gguf_ctx_try_get_f32(ctx, key, &v) ? v : 0.0f;
}

const char* gguf_ctx_get_string(GgufContext* ctx, const char* key) {
  return guarded<const char*>(nullptr, [&]() -> const char* {
    // The kind check comes before the cache lookup, so a key that does not hold a string returns
    // null without taking the mutex.
    const std::string* v = value_as<std::string>(ctx, key);
    if (v == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(ctx->strings_mutex);
    const std::string cache_key = std::string("s:") + key;
    auto it = ctx->strings.find(cache_key);
    if (it != ctx->strings.end()) return it->second.get();
    // A string with an embedded NUL gives null on every call, since no copy of it is ever cached.
    if (v->find('\0') != std::string::npos) return nullptr;  // no NUL-terminated copy exists
    auto copy = std::make_unique<char[]>(v->size() + 1);
    std::memcpy(copy.get(), v->c_str(), v->size() + 1);
    return ctx->strings.emplace(cache_key, std::move(copy)).first->second.get();
  });
}

uint64_t gguf_ctx_get_array_len(const GgufContext* ctx, const char* key) {
  return guarded<uint64_t>(0, [&]() -> uint64_t {
    // Only string arrays and i32 arrays have a length here; any other kind, a scalar included,
    // reads as 0.
    if (const auto* v = value_as<parvelin::StringArray>(ctx, key)) return v->size();
    if (const auto* v = value_as<parvelin::I32Array>(ctx, key)) return v->size();
    return 0;
  });
}

const int32_t* gguf_ctx_get_i32_array(const GgufContext* ctx, const char* key) {
  return guarded<const int32_t*>(nullptr, [&]() -> const int32_t* {
    const auto* v = value_as<parvelin::I32Array>(ctx, key);
    // An empty array gives null rather than a pointer, matching its length of 0.
    return v != nullptr && !v->empty() ? v->data() : nullptr;
  });
}

}  // extern "C"
