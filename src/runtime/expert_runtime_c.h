/* Flat functions through which GPU host code reaches the expert runtime owned by its backend:
 * cache initialisation, the MoE row count, one row's layout and the thread's last error.
 * Codes: 0 success, 1 bad argument, 2 store mismatch, 3 cache failure, 4 read failure,
 * 5 an internal fault stopped at this boundary. */
#ifndef PARVELIN_RUNTIME_EXPERT_RUNTIME_C_H_
#define PARVELIN_RUNTIME_EXPERT_RUNTIME_C_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CacheInitArgs {
  int32_t requested_mib; /* 0 disables the cache, negative: automatic, positive: target MiB */
  uint32_t padding0;
  uint64_t available_bytes;
  uint64_t reserve_bytes;
  uint32_t model_layers;
  uint32_t experts_per_layer;
  uint32_t unused;
  /* Experts one token uses in a MoE layer: a cache with fewer slots per layer is refused.
   * 0 sets no floor. */
  uint32_t experts_per_token;
} CacheInitArgs;

typedef struct CacheInitResult {
  uint32_t enabled;
  uint32_t slots_per_layer;
  uint32_t moe_layers;
  uint32_t experts_per_layer;
  uint64_t actual_bytes;
} CacheInitResult;

typedef struct StoreRowInfo {
  uint32_t logical_layer;
  uint32_t n_experts;
  uint64_t expert_stride;
  uint64_t aux_24;
  uint64_t aux_32;
  uint64_t aux_40;
  uint32_t gate_type;
  uint32_t up_type;
  uint32_t down_type;
  uint32_t layer_flags;
} StoreRowInfo;

int expert_runtime_cache_init(void* runtime, const CacheInitArgs* args, CacheInitResult* result);
int expert_runtime_layer_count(void* runtime, uint32_t* count);
int expert_runtime_layer_info(void* runtime, uint32_t row, StoreRowInfo* info);
/* The calling thread's last error text, or NULL; valid until its next call of the above. */
const char* expert_runtime_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* PARVELIN_RUNTIME_EXPERT_RUNTIME_C_H_ */
