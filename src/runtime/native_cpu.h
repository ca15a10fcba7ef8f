/* CPU helpers for GPU host code: block dequantisers, half-to-float and top-k selection. They
 * take C-compatible arguments, return no status, allocate nothing and do nothing at all when
 * their arguments are unusable. This header is C. */
#ifndef PARVELIN_RUNTIME_NATIVE_CPU_H
#define PARVELIN_RUNTIME_NATIVE_CPU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decode the whole blocks among the first n values; values past the last whole block are left
 * untouched. Nothing happens for n < 0, n >= 2^61, n below one block, or a null pointer. */
void native_dequantize_q4_k(const uint8_t* src, float* dst, int64_t n);
void native_dequantize_q5_0(const uint8_t* src, float* dst, int64_t n);
void native_dequantize_q5_k(const uint8_t* src, float* dst, int64_t n);
void native_dequantize_q6_k(const uint8_t* src, float* dst, int64_t n);
void native_dequantize_q8_0(const uint8_t* src, float* dst, int64_t n);

float native_half_to_float(uint16_t bits);

/* The k highest scores in descending order with their positions; ties keep the earlier
 * position first. Unfilled slots hold id -1 and value -1e30; NaN scores are never chosen. */
void native_cpu_top_k(const float* scores, int64_t n, int32_t k, int32_t* ids, float* values);

#ifdef __cplusplus
}
#endif

#endif /* PARVELIN_RUNTIME_NATIVE_CPU_H */
