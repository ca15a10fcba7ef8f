/* Flat GGUF handle for GPU host code: an opaque GgufContext with C-compatible query functions.
 * Failures return a sentinel (NULL, 0, -1, 0.0, false); only gguf_ctx_open reports anything,
 * as one line on standard error. No C++ exception crosses these functions. This header is C. */
#ifndef PARVELIN_STORAGE_GGUF_CTX_H
#define PARVELIN_STORAGE_GGUF_CTX_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GgufContext GgufContext;

GgufContext* gguf_ctx_open(const char* path);
void gguf_ctx_free(GgufContext* ctx);

/* Tensors by position in the file's tensor table; -1 / 0 for unknown names and positions. */
int64_t gguf_ctx_find_tensor(const GgufContext* ctx, const char* name);
uint32_t gguf_ctx_tensor_n_dims(const GgufContext* ctx, int64_t position);
int64_t gguf_ctx_tensor_dim(const GgufContext* ctx, int64_t position, uint32_t dim);
uint64_t gguf_ctx_tensor_element_count(const GgufContext* ctx, int64_t position);
uint64_t gguf_ctx_tensor_byte_size(const GgufContext* ctx, int64_t position);
int32_t gguf_ctx_tensor_type(const GgufContext* ctx, int64_t position);
/* Copies the packed bytes when capacity suffices; returns the bytes copied or 0. */
uint64_t gguf_ctx_read_tensor(const GgufContext* ctx, int64_t position, void* dst,
                              uint64_t capacity);
/* Decodes to f32 when the type decodes and capacity (in values) suffices; returns the count or 0.
 */
uint64_t gguf_ctx_decode_tensor_f32(const GgufContext* ctx, int64_t position, float* dst,
                                    uint64_t capacity);

/* Metadata by exact key. An integer reads from any integer kind whose value fits, an f32 from an
 * f32 or an f64 within the f32 range; any other kind reads as absent (storage/metadata_read.h,
 * and storage/gguf_ctx_metadata.h for why). */
uint32_t gguf_ctx_get_u32(const GgufContext* ctx, const char* key);
float gguf_ctx_get_f32(const GgufContext* ctx, const char* key);
/* Whether the key is present, whatever its kind (arrays the reader does not keep included). */
bool gguf_ctx_has_key(const GgufContext* ctx, const char* key);
bool gguf_ctx_try_get_u32(const GgufContext* ctx, const char* key, uint32_t* out);
bool gguf_ctx_try_get_f32(const GgufContext* ctx, const char* key, float* out);
bool gguf_ctx_try_get_u64(const GgufContext* ctx, const char* key, uint64_t* out);
/* A flag stored as a boolean or as an integer of any kind (non-zero is true). */
bool gguf_ctx_try_get_bool(const GgufContext* ctx, const char* key, bool* out);
/* A NUL-terminated copy owned by the handle; the same pointer for the same key until free. */
const char* gguf_ctx_get_string(GgufContext* ctx, const char* key);
uint64_t gguf_ctx_get_array_len(const GgufContext* ctx, const char* key);
/* Points into the handle's metadata; its length is gguf_ctx_get_array_len. */
const int32_t* gguf_ctx_get_i32_array(const GgufContext* ctx, const char* key);

/* Lower-case type name for messages; "unknown" for ids outside the type table. */
const char* gguf_type_name(int32_t id);

#ifdef __cplusplus
}
#endif

#endif /* PARVELIN_STORAGE_GGUF_CTX_H */
