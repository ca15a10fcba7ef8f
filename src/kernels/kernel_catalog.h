/* The kernel catalog's flat interface: every launch operation the backends' GPU host code calls.
 *
 * This header is the one declaration of these functions for every backend and for the shared
 * library libparvelin_kernels.so; the argument order of each operation is fixed here.
 *
 * Every launch operation takes the catalog handle and the caller's stream, then its own arguments,
 * validates them, submits the kernel on the stream and returns a CatalogStatus:
 *   0 validated and submitted, 1 invalid input or null handle, 2 HIP failure, 3 internal fault.
 * After a non-zero status, kernel_catalog_last_error() on the same thread gives the message.
 *
 * Pointers are device addresses owned by the caller. f32 data is float, half precision and
 * bfloat16 data is uint16_t, int8 quants are int8_t, packed weight blocks and Q8_K rows are void,
 * and an expert pointer table is an array of 64-bit device addresses (uint64_t).
 * Usable from C and from C++/HIP host code. */
#ifndef PARVELIN_KERNELS_KERNEL_CATALOG_H
#define PARVELIN_KERNELS_KERNEL_CATALOG_H

#include <stdint.h>

#ifdef __cplusplus
#include "gpu/hip.h"
extern "C" {
#else
/* Without the HIP header, C callers get hipStream_t as a pointer to an incomplete struct named
   ihipStream_t, the same spelling the HIP runtime uses. C and C++ translation units therefore pass
   the same pointer type across the extern "C" boundary. */
typedef struct ihipStream_t* hipStream_t;
#endif

/* A fixed-width int32_t rather than an enum, so the status has the same size and signedness for C
   and C++ callers and for the shared library, whatever enum width a compiler would choose. */
typedef int32_t CatalogStatus;

/* An opaque non-null value; the catalog keeps no state behind it. */
typedef struct KernelCatalogOpaque* KernelCatalogHandle;

/* ---- Catalog lifetime and errors ---------------------------------------------------------- */

CatalogStatus kernel_catalog_load(KernelCatalogHandle* out);
/* The handle is taken by value and nothing is returned, so release cannot report a status, and the
   caller's own handle variable keeps its old value after the call. */
void kernel_catalog_release(KernelCatalogHandle handle);
/* The calling thread's last error text, or NULL if none was ever stored on this thread. */
const char* kernel_catalog_last_error(void);

/* ---- Elementwise and activation ------------------------------------------------------------ */

CatalogStatus kernel_catalog_silu_mul(KernelCatalogHandle catalog, hipStream_t stream, float* gate,
                                      const float* up, int32_t n);
/* The batch form inserts tokens after n. Both are int32_t, so swapping them still compiles and
   only the operation's own validation or the results reveal it. gate stays the only writable
   buffer. */
CatalogStatus kernel_catalog_silu_mul_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                            float* gate, const float* up, int32_t n,
                                            int32_t tokens);
/* Unlike silu_mul, which writes into its first input, this takes a separate writable out ahead of
   the two read-only inputs a and b. */
CatalogStatus kernel_catalog_vec_add(KernelCatalogHandle catalog, hipStream_t stream, float* out,
                                     const float* a, const float* b, int32_t n);
/* Same pointer order as vec_add, with tokens appended after n. */
CatalogStatus kernel_catalog_vec_add_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                           float* out, const float* a, const float* b, int32_t n,
                                           int32_t tokens);
/* The parameter list is identical to kernel_catalog_vec_add_batch. A call can switch between the
   two names with no change to its arguments, and the compiler will not tell them apart. */
CatalogStatus kernel_catalog_vec_add_batch_flat(KernelCatalogHandle catalog, hipStream_t stream,
                                                float* out, const float* a, const float* b,
                                                int32_t n, int32_t tokens);
/* y is the only writable pointer, so the result lands in y in place. scale is a by-value float
   that sits between x and n. */
CatalogStatus kernel_catalog_vec_scaled_add_inplace(KernelCatalogHandle catalog, hipStream_t stream,
                                                    float* y, const float* x, float scale,
                                                    int32_t n);
/* The output pointer comes after both inputs here, not first as in vec_add. n precedes count, and
   both are int32_t. */
CatalogStatus kernel_catalog_weighted_sum(KernelCatalogHandle catalog, hipStream_t stream,
                                          const float* expert_outputs, const float* weights,
                                          float* out, int32_t n, int32_t count);
/* Takes a single writable buffer and no separate output, so the operation can only leave its
   result in x. */
CatalogStatus kernel_catalog_sigmoid(KernelCatalogHandle catalog, hipStream_t stream, float* x,
                                     int32_t n);
/* Here x is written and gate is read-only, the reverse of silu_mul, where gate is the written
   buffer. */
CatalogStatus kernel_catalog_sigmoid_mul(KernelCatalogHandle catalog, hipStream_t stream, float* x,
                                         const float* gate, int32_t n);

/* ---- Normalisation -------------------------------------------------------------------------- */

CatalogStatus kernel_catalog_rms_norm(KernelCatalogHandle catalog, hipStream_t stream,
                                      const float* x, const float* weight, float* out, int32_t n,
                                      float eps);
/* Pointer order is input, weight, output, as in kernel_catalog_rms_norm. rows is inserted between
   n and the trailing eps. */
CatalogStatus kernel_catalog_rms_norm_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                            const float* x, const float* weight, float* out,
                                            int32_t n, int32_t rows, float eps);
/* Same parameter list as kernel_catalog_rms_norm_batch, so the compiler does not distinguish calls
   to one from the other. */
CatalogStatus kernel_catalog_rms_norm_w_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                              const float* x, const float* weight, float* out,
                                              int32_t n, int32_t rows, float eps);
/* There is no weight pointer, and out comes first, before x. In the weighted forms the output
   follows the inputs. */
CatalogStatus kernel_catalog_rms_norm_nw(KernelCatalogHandle catalog, hipStream_t stream,
                                         float* out, const float* x, int32_t n, float eps);
/* Adds rows after n. The output-first pointer order of kernel_catalog_rms_norm_nw is kept. */
CatalogStatus kernel_catalog_rms_norm_nw_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                               float* out, const float* x, int32_t n, int32_t rows,
                                               float eps);
/* x is the only writable data pointer, so the result is written in place. row_stride is passed
   right after x and separately from n, so the buffer is described by two distinct int32_t widths
   that must not be swapped. */
CatalogStatus kernel_catalog_rms_prefix_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                              float* x, int32_t row_stride, const float* weight,
                                              int32_t n, int32_t rows, float eps);
/* bias is a second read-only parameter vector next to weight. The output pointer follows all three
   inputs. */
CatalogStatus kernel_catalog_layer_norm(KernelCatalogHandle catalog, hipStream_t stream,
                                        const float* x, const float* weight, const float* bias,
                                        float* out, int32_t n, float eps);
/* Unlike the single-row kernel_catalog_layer_norm, this batch form has no out pointer and x is
   writable. Results can only be stored back into x. */
CatalogStatus kernel_catalog_layer_norm_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                              float* x, const float* weight, const float* bias,
                                              int32_t n, int32_t rows, float eps);
/* In place on x. heads comes before head_dim, and both are int32_t, so their order is the only
   thing keeping them apart. */
CatalogStatus kernel_catalog_per_head_rms_nw(KernelCatalogHandle catalog, hipStream_t stream,
                                             float* x, int32_t heads, int32_t head_dim, float eps);
/* tokens is added between head_dim and eps. Everything else matches the single-token form. */
CatalogStatus kernel_catalog_per_head_rms_nw_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                                   float* x, int32_t heads, int32_t head_dim,
                                                   int32_t tokens, float eps);

/* ---- Rotary position embedding -------------------------------------------------------------- */

CatalogStatus kernel_catalog_rope_neox(KernelCatalogHandle catalog, hipStream_t stream, float* x,
                                       int32_t vector_count, int32_t head_dim, int32_t offset,
                                       int32_t rope_dim, int32_t position, float base,
                                       int32_t mode);
/* The batch form replaces position with start_position and adds tokens, inserting row_stride right
   after x. Seven int32_t values follow x in a fixed order, and any transposition still compiles. */
CatalogStatus kernel_catalog_rope_neox_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                             float* x, int32_t row_stride, int32_t vector_count,
                                             int32_t head_dim, int32_t offset, int32_t rope_dim,
                                             int32_t start_position, int32_t tokens, float base,
                                             int32_t mode);
/* trained_context is the only uint64_t among the sizes, so callers holding it in a 32-bit variable
   widen it implicitly. Five floats follow base in a row (freq_scale, ext_factor, mag_factor,
   beta_fast, beta_slow), and the compiler cannot catch a reordering. inverse is an int32_t, so C
   callers need no bool type. */
CatalogStatus kernel_catalog_rope_tail(KernelCatalogHandle catalog, hipStream_t stream, float* x,
                                       int32_t rows, int32_t head_dim, int32_t rope_dim,
                                       int32_t position, uint64_t trained_context, float base,
                                       float freq_scale, float ext_factor, float mag_factor,
                                       float beta_fast, float beta_slow, int32_t inverse);
/* Mirrors kernel_catalog_rope_tail, with position replaced by start_position and tokens inserted
   before trained_context. */
CatalogStatus kernel_catalog_rope_tail_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                             float* x, int32_t rows, int32_t head_dim,
                                             int32_t rope_dim, int32_t start_position,
                                             int32_t tokens, uint64_t trained_context, float base,
                                             float freq_scale, float ext_factor, float mag_factor,
                                             float beta_fast, float beta_slow, int32_t inverse);
/* rows from the batch form becomes heads here, and position_stride sits between start_position and
   tokens. Both of those neighbours are int32_t, so argument order is the only guard. */
CatalogStatus kernel_catalog_rope_tail_batch_stride(
    KernelCatalogHandle catalog, hipStream_t stream, float* x, int32_t heads, int32_t head_dim,
    int32_t rope_dim, int32_t start_position, int32_t position_stride, int32_t tokens,
    uint64_t trained_context, float base, float freq_scale, float ext_factor, float mag_factor,
    float beta_fast, float beta_slow, int32_t inverse);

/* ---- Recurrent layers ------------------------------------------------------------------------ */

CatalogStatus kernel_catalog_causal_depthwise_conv1d_silu(KernelCatalogHandle catalog,
                                                          hipStream_t stream, float* out,
                                                          const float* x, const float* weight,
                                                          float* state, int32_t channels,
                                                          int32_t width, int32_t tokens);

/* ---- Dense matrix-vector products ------------------------------------------------------------ */

CatalogStatus kernel_catalog_f32_matvec(KernelCatalogHandle catalog, hipStream_t stream,
                                        const float* weights, const float* x, float* out,
                                        int32_t rows, int32_t cols);
/* Identical parameters to kernel_catalog_f32_matvec. Each matvec here and its _coop counterpart
   share a signature, so a caller can switch between them without touching the arguments. */
CatalogStatus kernel_catalog_f32_matvec_coop(KernelCatalogHandle catalog, hipStream_t stream,
                                             const float* weights, const float* x, float* out,
                                             int32_t rows, int32_t cols);
/* Weights are half precision carried as uint16_t, while x and out stay f32, so only the weight
   buffer changes type between the f32 and f16 forms. */
CatalogStatus kernel_catalog_f16_matvec(KernelCatalogHandle catalog, hipStream_t stream,
                                        const uint16_t* weights, const float* x, float* out,
                                        int32_t rows, int32_t cols);
/* Same signature as kernel_catalog_f16_matvec. */
CatalogStatus kernel_catalog_f16_matvec_coop(KernelCatalogHandle catalog, hipStream_t stream,
                                             const uint16_t* weights, const float* x, float* out,
                                             int32_t rows, int32_t cols);
/* bfloat16 weights use the same uint16_t type as half precision. Passing an f16 buffer to this
   function, or the reverse, compiles without a warning. */
CatalogStatus kernel_catalog_bf16_matvec(KernelCatalogHandle catalog, hipStream_t stream,
                                         const uint16_t* weights, const float* x, float* out,
                                         int32_t rows, int32_t cols);
/* Same signature as kernel_catalog_bf16_matvec. */
CatalogStatus kernel_catalog_bf16_matvec_coop(KernelCatalogHandle catalog, hipStream_t stream,
                                              const uint16_t* weights, const float* x, float* out,
                                              int32_t rows, int32_t cols);
/* Packed weight blocks are const void*, so the compiler checks nothing about the block format. A
   buffer in another quantised layout is accepted at compile time. */
CatalogStatus kernel_catalog_q4k_matvec_single(KernelCatalogHandle catalog, hipStream_t stream,
                                               const void* weights, const float* x, float* out,
                                               int32_t rows, int32_t cols);
/* Same signature as kernel_catalog_q4k_matvec_single. */
CatalogStatus kernel_catalog_q4k_matvec_coop(KernelCatalogHandle catalog, hipStream_t stream,
                                             const void* weights, const float* x, float* out,
                                             int32_t rows, int32_t cols);
/* Same shape as the q4k forms; only the expected block layout behind the void pointer differs by
   name. */
CatalogStatus kernel_catalog_q5k_matvec_single(KernelCatalogHandle catalog, hipStream_t stream,
                                               const void* weights, const float* x, float* out,
                                               int32_t rows, int32_t cols);
/* Same signature as kernel_catalog_q5k_matvec_single. */
CatalogStatus kernel_catalog_q5k_matvec_coop(KernelCatalogHandle catalog, hipStream_t stream,
                                             const void* weights, const float* x, float* out,
                                             int32_t rows, int32_t cols);
/* Same shape as the q4k and q5k forms, again with an untyped weight pointer. */
CatalogStatus kernel_catalog_q6k_matvec_single(KernelCatalogHandle catalog, hipStream_t stream,
                                               const void* weights, const float* x, float* out,
                                               int32_t rows, int32_t cols);
/* Same signature as kernel_catalog_q6k_matvec_single. */
CatalogStatus kernel_catalog_q6k_matvec_coop(KernelCatalogHandle catalog, hipStream_t stream,
                                             const void* weights, const float* x, float* out,
                                             int32_t rows, int32_t cols);
/* This q8_0 form takes f32 x directly. The other q8_0 matvecs below take the input already split
   into int8 quants and float scales. */
CatalogStatus kernel_catalog_q8_0_matvec_coop(KernelCatalogHandle catalog, hipStream_t stream,
                                              const void* weights, const float* x, float* out,
                                              int32_t rows, int32_t cols);
/* Two weight matrices and two outputs share one x and a single rows/cols pair, so both matrices
   must have the same shape for one call. */
CatalogStatus kernel_catalog_f16_matvec_pair_coop(KernelCatalogHandle catalog, hipStream_t stream,
                                                  const uint16_t* weights_a,
                                                  const uint16_t* weights_b, const float* x,
                                                  float* out_a, float* out_b, int32_t rows,
                                                  int32_t cols);
/* token_count is appended after rows and cols. x and out hold that many vectors, of cols and rows
   length respectively if laid out per token. */
CatalogStatus kernel_catalog_f32_matvec_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                              const float* weights, const float* x, float* out,
                                              int32_t rows, int32_t cols, int32_t token_count);
/* Same layout as kernel_catalog_f32_matvec_batch, with half-precision weights as uint16_t. */
CatalogStatus kernel_catalog_f16_matvec_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                              const uint16_t* weights, const float* x, float* out,
                                              int32_t rows, int32_t cols, int32_t token_count);
/* The input arrives as int8_t quants plus float scales, the same types
   kernel_catalog_quantize_q8_batch writes, so its outputs can be passed straight in. */
CatalogStatus kernel_catalog_q8_matvec_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                             const void* weights, const int8_t* input_quants,
                                             const float* input_scales, float* out, int32_t rows,
                                             int32_t cols, int32_t token_count);
/* Single-vector quantised input. Its quants/scales pair matches by type what
   kernel_catalog_quantize_f32_q8 produces. */
CatalogStatus kernel_catalog_q8_0_matvec_dp4a(KernelCatalogHandle catalog, hipStream_t stream,
                                              const void* weights, const int8_t* input_quants,
                                              const float* input_scales, float* out, int32_t rows,
                                              int32_t cols);
/* Same signature as kernel_catalog_q8_0_matvec_dp4a. */
CatalogStatus kernel_catalog_q8_0_matvec_dp4a_mw_4(KernelCatalogHandle catalog, hipStream_t stream,
                                                   const void* weights, const int8_t* input_quants,
                                                   const float* input_scales, float* out,
                                                   int32_t rows, int32_t cols);
/* groups is inserted before rows and cols. All three are int32_t, so their order is fixed only by
   this declaration. */
CatalogStatus kernel_catalog_q8_0_grouped_matvec_coop(KernelCatalogHandle catalog,
                                                      hipStream_t stream, const void* weights,
                                                      const float* x, float* out, int32_t groups,
                                                      int32_t rows, int32_t cols);

/* ---- Conversion, quantisation and embedding ------------------------------------------------- */

CatalogStatus kernel_catalog_f16_to_f32(KernelCatalogHandle catalog, hipStream_t stream, float* out,
                                        const uint16_t* in, int32_t count);
/* Keeps the output-first order of kernel_catalog_f16_to_f32. With an int32_t count, at most
   2147483647 elements can be described. */
CatalogStatus kernel_catalog_f32_to_f16(KernelCatalogHandle catalog, hipStream_t stream,
                                        uint16_t* out, const float* in, int32_t count);
/* The int64_t count covers buffers beyond the int32_t limit. For example, 3000000000 values cannot
   be expressed through kernel_catalog_f32_to_f16 but can through this form. */
CatalogStatus kernel_catalog_f32_to_f16_i64(KernelCatalogHandle catalog, hipStream_t stream,
                                            uint16_t* out, const float* in, int64_t count);
/* The table is half precision as uint16_t, while out receives f32. A single token id is passed
   together with dimension and vocab_size, all as int32_t. */
CatalogStatus kernel_catalog_embedding_lookup_f16(KernelCatalogHandle catalog, hipStream_t stream,
                                                  float* out, const uint16_t* table, int32_t token,
                                                  int32_t dimension, int32_t vocab_size);
/* in is read-only; quants and scales are both written, so the caller supplies two output buffers
   for one input. */
CatalogStatus kernel_catalog_quantize_f32_q8(KernelCatalogHandle catalog, hipStream_t stream,
                                             const float* in, int8_t* quants, float* scales,
                                             int32_t count);
/* dimension comes before token_count. The outputs are the int8_t/float pair consumed by
   kernel_catalog_q8_matvec_batch. */
CatalogStatus kernel_catalog_quantize_q8_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                               const float* in, int8_t* quants, float* scales,
                                               int32_t dimension, int32_t token_count);
/* The output is untyped (void*), as Q8_K rows are described in the header, so its layout is not
   checked by the compiler. */
CatalogStatus kernel_catalog_q8k_quantize_rows(KernelCatalogHandle catalog, hipStream_t stream,
                                               void* out, const float* in, int32_t dimension,
                                               int32_t row_count);
/* row_indices is a device int32_t array, and row_count governs it alongside dimension. */
CatalogStatus kernel_catalog_q8k_quantize_indexed(KernelCatalogHandle catalog, hipStream_t stream,
                                                  void* out, const float* in,
                                                  const int32_t* row_indices, int32_t dimension,
                                                  int32_t row_count);
/* Output-first like the other conversions. out is half precision as uint16_t and weights are
   untyped packed blocks. */
CatalogStatus kernel_catalog_q5k_dequant_to_f16(KernelCatalogHandle catalog, hipStream_t stream,
                                                uint16_t* out, const void* weights, int32_t rows,
                                                int32_t cols);
/* Same signature as kernel_catalog_q5k_dequant_to_f16. */
CatalogStatus kernel_catalog_q6k_dequant_to_f16(KernelCatalogHandle catalog, hipStream_t stream,
                                                uint16_t* out, const void* weights, int32_t rows,
                                                int32_t cols);
/* Same signature as the q5k and q6k dequantisers. */
CatalogStatus kernel_catalog_q8_0_dequant_to_f16(KernelCatalogHandle catalog, hipStream_t stream,
                                                 uint16_t* out, const void* weights, int32_t rows,
                                                 int32_t cols);

/* ---- Expert matrix-vector and fused gate/up ------------------------------------------------- */

CatalogStatus kernel_catalog_expert_matvec(KernelCatalogHandle catalog, hipStream_t stream,
                                           int32_t kind, const uint64_t* expert_table,
                                           const float* x, float* out, int32_t experts,
                                           int32_t rows, int32_t cols, uint64_t matrix_offset,
                                           int32_t rows_per_block);
/* Takes a fused_type selector where expert_matvec takes kind. gate_offset and up_offset are two
   uint64_t values applied with one expert_table. rows_per_block is last, as in
   kernel_catalog_expert_matvec. */
CatalogStatus kernel_catalog_expert_gate_up_silu(KernelCatalogHandle catalog, hipStream_t stream,
                                                 int32_t fused_type, const uint64_t* expert_table,
                                                 const float* x, float* out, int32_t experts,
                                                 int32_t rows, int32_t cols, uint64_t gate_offset,
                                                 uint64_t up_offset, int32_t rows_per_block);
/* Gate and up weights come as two direct pointers rather than through an expert table. The input
   is the pre-quantised int8_t/float pair used by the other q8_0 dp4a forms. */
CatalogStatus kernel_catalog_q8_0_gate_up_silu_dp4a_mw_4(
    KernelCatalogHandle catalog, hipStream_t stream, const void* gate_weights,
    const void* up_weights, const int8_t* input_quants, const float* input_scales, float* out,
    int32_t rows, int32_t cols);

/* ---- MoE pairs and tiles -------------------------------------------------------------------- */

CatalogStatus kernel_catalog_moe_count_pairs(KernelCatalogHandle catalog, hipStream_t stream,
                                             uint32_t* counts, const int32_t* selected,
                                             uint32_t pair_count);
/* offsets and cursors are written and counts is read. No length is passed, so the caller gives no
   element count for these arrays. */
CatalogStatus kernel_catalog_moe_prefix_pairs(KernelCatalogHandle catalog, hipStream_t stream,
                                              uint32_t* offsets, uint32_t* cursors,
                                              const uint32_t* counts);
/* cursors is writable here as well as in kernel_catalog_moe_prefix_pairs, and the types line up so
   one buffer can pass from that call to this one. pair_count is uint32_t, matching
   kernel_catalog_moe_count_pairs. */
CatalogStatus kernel_catalog_moe_scatter_pairs(KernelCatalogHandle catalog, hipStream_t stream,
                                               uint32_t* sorted, uint32_t* cursors,
                                               const int32_t* selected, uint32_t pair_count);
/* tile_count is a single device output next to the tile_ids and tile_starts arrays. counts is
   read-only, the same uint32_t array kernel_catalog_moe_count_pairs writes. */
CatalogStatus kernel_catalog_moe_build_tiles(KernelCatalogHandle catalog, hipStream_t stream,
                                             uint32_t* tile_count, uint32_t* tile_ids,
                                             uint32_t* tile_starts, const uint32_t* counts,
                                             uint32_t tile_size);
/* Reads sorted, offsets, counts, tile_count, tile_ids and tile_starts as const, the buffers the
   preceding MoE pair and tile operations write. tile_count arrives as a device pointer, not a
   value, so it need not be read back to the host between launches. tile_bound is a separate host
   value. */
CatalogStatus kernel_catalog_moe_gate_up_tile8_q4k(
    KernelCatalogHandle catalog, hipStream_t stream, float* activations,
    const uint64_t* expert_table, const void* token_input, const uint32_t* sorted,
    float activation_parameter, const uint32_t* offsets, const uint32_t* counts,
    const uint32_t* tile_count, const uint32_t* tile_ids, const uint32_t* tile_starts,
    const float* scores, uint64_t up_offset, uint32_t blocks_per_row, uint32_t intermediate_size,
    uint32_t top_k, uint32_t tile_bound);
/* Takes the same pair and tile buffers as kernel_catalog_moe_gate_up_tile8_q4k but no scores.
   pair_activations is untyped, and token_output is the only writable pointer. */
CatalogStatus kernel_catalog_moe_down_tile8_q4k_atomic(
    KernelCatalogHandle catalog, hipStream_t stream, float* token_output,
    const uint64_t* expert_table, const void* pair_activations, const uint32_t* sorted,
    const uint32_t* offsets, const uint32_t* counts, const uint32_t* tile_count,
    const uint32_t* tile_ids, const uint32_t* tile_starts, uint64_t down_offset,
    uint32_t blocks_per_row, uint32_t embedding_size, uint32_t top_k, uint32_t tile_bound);
/* pair_results, pair_tokens and pair_weights are all read-only and indexed by pair_count.
   token_output is the single writable buffer, and width is its row length parameter. */
CatalogStatus kernel_catalog_moe_scatter_down(KernelCatalogHandle catalog, hipStream_t stream,
                                              float* token_output, const float* pair_results,
                                              const int32_t* pair_tokens, const float* pair_weights,
                                              int32_t width, int32_t pair_count);

/* ---- Q2_K experts and router activation ----------------------------------------------------- */

CatalogStatus kernel_catalog_q2k_matvec_dp4a_experts(
    KernelCatalogHandle catalog, hipStream_t stream, const uint64_t* expert_table,
    const void* input, float* out, int32_t experts, int32_t rows, int32_t cols,
    uint64_t matrix_offset, int32_t per_expert_input);
/* pair_counts, pair_offsets and tile_offsets are uint32_t arrays like the MoE tile buffers.
   indexed_input is a trailing int32_t flag next to token_index. */
CatalogStatus kernel_catalog_q2k_matvec_dp4a_grouped_8(
    KernelCatalogHandle catalog, hipStream_t stream, const uint64_t* expert_table,
    const void* input, const int32_t* token_index, const uint32_t* pair_counts,
    const uint32_t* pair_offsets, const uint32_t* tile_offsets, float* out, int32_t experts,
    int32_t tile_count, int32_t rows, int32_t cols, uint64_t matrix_offset, int32_t indexed_input);
/* A single expert_base pointer plus matrix_offset replaces the expert table. The input here is
   f32, not the untyped input of the grouped form. */
CatalogStatus kernel_catalog_q2k_batch_indexed_8(KernelCatalogHandle catalog, hipStream_t stream,
                                                 const void* expert_base, uint64_t matrix_offset,
                                                 const float* input, const int32_t* token_index,
                                                 float* out, int32_t rows, int32_t cols,
                                                 int32_t item_count);
/* The same as kernel_catalog_q2k_batch_indexed_8 without token_index. */
CatalogStatus kernel_catalog_q2k_batch_contig_8(KernelCatalogHandle catalog, hipStream_t stream,
                                                const void* expert_base, uint64_t matrix_offset,
                                                const float* input, float* out, int32_t rows,
                                                int32_t cols, int32_t item_count);
/* logits is modified in place; experts is the only size given. */
CatalogStatus kernel_catalog_router_act(KernelCatalogHandle catalog, hipStream_t stream,
                                        float* logits, int32_t experts);
/* token_count is appended after experts, and logits stays the in-place buffer. */
CatalogStatus kernel_catalog_router_act_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                              float* logits, int32_t experts, int32_t token_count);

/* ---- Grouped-query attention and KV-cache writes -------------------------------------------- */

CatalogStatus kernel_catalog_gqa_attention(KernelCatalogHandle catalog, hipStream_t stream,
                                           float* output, const float* query,
                                           const float* key_cache, const float* value_cache,
                                           int32_t query_heads, int32_t kv_heads, int32_t head_dim,
                                           int32_t position, int32_t token_count,
                                           int32_t context_size, float scale);
/* A single row at position. width is the only row size, and no context length is passed. */
CatalogStatus kernel_catalog_kv_cache_write(KernelCatalogHandle catalog, hipStream_t stream,
                                            float* cache, const float* row, int32_t position,
                                            int32_t width);
/* start_position and token_count replace position, and width stays last. */
CatalogStatus kernel_catalog_kv_cache_write_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                                  float* cache, const float* rows,
                                                  int32_t start_position, int32_t token_count,
                                                  int32_t width);
/* cache_type 0: the cache holds half precision; 1: f32. */
CatalogStatus kernel_catalog_kv_write_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                            void* cache, const float* rows, int32_t start_position,
                                            int32_t token_count, int32_t context_length,
                                            int32_t width, int32_t cache_type);

/* ---- MLA absorbed attention ----------------------------------------------------------------- */

CatalogStatus kernel_catalog_mla_attn_absorbed(
    KernelCatalogHandle catalog, hipStream_t stream, const float* query, const float* key_absorb,
    const float* value_absorb, const float* kv_cache, float* output, int32_t heads,
    int32_t nope_dim, int32_t rope_dim, int32_t query_head_dim, int32_t kv_latent_dim,
    int32_t value_head_dim, int32_t position_count, int32_t diagnostic, float scale);
/* Same as kernel_catalog_mla_attn_absorbed minus the diagnostic argument, so every later parameter
   keeps its position except that scale follows position_count directly. */
CatalogStatus kernel_catalog_mla_attn_absorbed_fast(
    KernelCatalogHandle catalog, hipStream_t stream, const float* query, const float* key_absorb,
    const float* value_absorb, const float* kv_cache, float* output, int32_t heads,
    int32_t nope_dim, int32_t rope_dim, int32_t query_head_dim, int32_t kv_latent_dim,
    int32_t value_head_dim, int32_t position_count, float scale);
/* selected and selection_count are added. diagnostic returns before scale, as in the non-fast
   form. */
CatalogStatus kernel_catalog_mla_attn_absorbed_indexed(
    KernelCatalogHandle catalog, hipStream_t stream, const float* query, const float* key_absorb,
    const float* value_absorb, const float* kv_cache, const int32_t* selected, float* output,
    int32_t heads, int32_t nope_dim, int32_t rope_dim, int32_t query_head_dim,
    int32_t kv_latent_dim, int32_t value_head_dim, int32_t position_count, int32_t selection_count,
    int32_t diagnostic, float scale);
/* The int32_t dimension order differs from the single-token forms: rope_dim, query_head_dim,
   nope_dim here versus nope_dim, rope_dim, query_head_dim there. Copying an argument list across
   compiles silently. */
CatalogStatus kernel_catalog_mla_attn_absorbed_core_batch(
    KernelCatalogHandle catalog, hipStream_t stream, const float* query_rows, float* absorbed_rows,
    const float* kv_cache, int32_t heads, int32_t rope_dim, int32_t query_head_dim,
    int32_t nope_dim, int32_t kv_latent_dim, int32_t token_count, int32_t start_position,
    float scale);
/* Uses the same reordered dimension sequence as kernel_catalog_mla_attn_absorbed_core_batch, with
   selected after kv_cache and selection_count before scale. */
CatalogStatus kernel_catalog_mla_attn_absorbed_indexed_core_batch(
    KernelCatalogHandle catalog, hipStream_t stream, const float* query_rows, float* absorbed_rows,
    const float* kv_cache, const int32_t* selected, int32_t heads, int32_t rope_dim,
    int32_t query_head_dim, int32_t nope_dim, int32_t kv_latent_dim, int32_t token_count,
    int32_t start_position, int32_t selection_count, float scale);
/* input_stride, input_offset and input_dim are three int32_t values in a row describing the input
   rows. output_dim and token_count follow. */
CatalogStatus kernel_catalog_mla_absorb_batch_8(KernelCatalogHandle catalog, hipStream_t stream,
                                                const float* weights, const float* input,
                                                float* output, int32_t heads, int32_t input_stride,
                                                int32_t input_offset, int32_t input_dim,
                                                int32_t output_dim, int32_t token_count);

/* ---- Sparse-attention indexer --------------------------------------------------------------- */

CatalogStatus kernel_catalog_indexer_scores_one(KernelCatalogHandle catalog, hipStream_t stream,
                                                float* scores, const float* query,
                                                const float* head_weights, const float* keys,
                                                int32_t row_count);
/* score_stride is separate from row_count, and start_position comes before it. Four int32_t values
   in sequence depend on order alone. */
CatalogStatus kernel_catalog_indexer_scores_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                                  float* scores, const float* query_rows,
                                                  const float* head_weight_rows, const float* keys,
                                                  int32_t row_count, int32_t token_count,
                                                  int32_t start_position, int32_t score_stride);
/* keys is uint16_t, so per the header it holds half precision or bfloat16, while query and
   head_weights are f32. */
CatalogStatus kernel_catalog_indexer_scores_dsa(KernelCatalogHandle catalog, hipStream_t stream,
                                                float* scores, const float* query,
                                                const float* head_weights, const uint16_t* keys,
                                                int32_t position_count, int32_t head_count,
                                                int32_t key_dim);
/* Batch form of kernel_catalog_indexer_scores_dsa, with token_count, start_position and
   score_stride inserted ahead of head_count and key_dim. */
CatalogStatus kernel_catalog_indexer_scores_dsa_batch(
    KernelCatalogHandle catalog, hipStream_t stream, float* scores, const float* query_rows,
    const float* head_weight_rows, const uint16_t* keys, int32_t token_count,
    int32_t start_position, int32_t score_stride, int32_t head_count, int32_t key_dim);
/* selected is an int32_t output. k and score_count are both int32_t and adjacent. */
CatalogStatus kernel_catalog_indexer_topk_simple(KernelCatalogHandle catalog, hipStream_t stream,
                                                 int32_t* selected, const float* scores,
                                                 int32_t score_count, int32_t k);
/* Adds sort_width after k. Otherwise it matches kernel_catalog_indexer_topk_simple. */
CatalogStatus kernel_catalog_indexer_topk_pow2(KernelCatalogHandle catalog, hipStream_t stream,
                                               int32_t* selected, const float* scores,
                                               int32_t score_count, int32_t k, int32_t sort_width);
/* score_stride and start_position follow the convention of kernel_catalog_indexer_scores_batch, so
   the scores buffer it writes can be passed here with the same values. */
CatalogStatus kernel_catalog_indexer_topk_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                                int32_t* selected, const float* scores,
                                                int32_t token_count, int32_t start_position,
                                                int32_t score_stride, int32_t k,
                                                int32_t sort_width);
/* Identical parameters to kernel_catalog_indexer_topk_batch, so the two names are interchangeable
   at the call site as far as the compiler can tell. */
CatalogStatus kernel_catalog_indexer_topk_dsa_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                                    int32_t* selected, const float* scores,
                                                    int32_t token_count, int32_t start_position,
                                                    int32_t score_stride, int32_t k,
                                                    int32_t sort_width);
/* rows is rewritten in place, and row_count is the only size passed. */
CatalogStatus kernel_catalog_indexer_hadamard_fp4(KernelCatalogHandle catalog, hipStream_t stream,
                                                  float* rows, int32_t row_count);

/* ---- Compressed-attention state ------------------------------------------------------------- */

CatalogStatus kernel_catalog_comp_store_one(KernelCatalogHandle catalog, hipStream_t stream,
                                            const float* value_row, const float* score_row,
                                            float* state_values, float* state_scores,
                                            const float* position_embedding, int32_t head_dim,
                                            int32_t ratio, int32_t position);
/* state_values and state_scores are writable here, not only in the store operation, so calling
   this changes the state that kernel_catalog_comp_store_one fills. */
CatalogStatus kernel_catalog_comp_pool_emit(KernelCatalogHandle catalog, hipStream_t stream,
                                            float* compressed_row, float* state_values,
                                            float* state_scores, int32_t head_dim, int32_t ratio);
/* Only width is given, with no head_dim or ratio, and both state buffers are written in place. */
CatalogStatus kernel_catalog_comp_shift_ratio4(KernelCatalogHandle catalog, hipStream_t stream,
                                               float* state_values, float* state_scores,
                                               int32_t width);
/* replay is a trailing int32_t flag. first_compressed_row is written, and both state buffers are
   also writable. */
CatalogStatus kernel_catalog_comp_prefill_pool_batch(
    KernelCatalogHandle catalog, hipStream_t stream, float* first_compressed_row,
    const float* batch_values, const float* batch_scores, float* state_values, float* state_scores,
    const float* position_embedding, int32_t head_dim, int32_t ratio, int32_t start_position,
    int32_t row_count, int32_t replay);
/* Writes both state buffers from read-only batch values and scores, with start_position and
   token_count locating the batch. */
CatalogStatus kernel_catalog_comp_state_from_batch(
    KernelCatalogHandle catalog, hipStream_t stream, float* state_values, float* state_scores,
    const float* batch_values, const float* batch_scores, const float* position_embedding,
    int32_t head_dim, int32_t ratio, int32_t start_position, int32_t token_count);

/* ---- Hyper-connections ---------------------------------------------------------------------- */

CatalogStatus kernel_catalog_hc_init(KernelCatalogHandle catalog, hipStream_t stream, float* state,
                                     const float* embedding, int32_t n, int32_t n_hc);
/* token_count is appended after n_hc. states and embeddings are plural forms of the single-token
   buffers. */
CatalogStatus kernel_catalog_hc_init_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                           float* states, const float* embeddings, int32_t n,
                                           int32_t n_hc, int32_t token_count);
/* Two outputs, block_input and split, are written from one read-only state. eps is the trailing
   float. */
CatalogStatus kernel_catalog_hc_pre_fused(KernelCatalogHandle catalog, hipStream_t stream,
                                          float* block_input, float* split, const float* state,
                                          const float* mix_logits, const float* block_scale,
                                          const float* block_base, const float* norm_weight,
                                          int32_t n, int32_t n_hc, float eps);
/* mix_dim and token_count are inserted before eps. block_inputs and splits are the writable
   outputs. */
CatalogStatus kernel_catalog_hc_pre_fused_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                                float* block_inputs, float* splits,
                                                const float* states, const float* mix_logits,
                                                const float* block_scale, const float* block_base,
                                                const float* norm_weight, int32_t n, int32_t n_hc,
                                                int32_t mix_dim, int32_t token_count, float eps);
/* Takes post_weights and combination as two separate read-only arrays. The batch form below takes
   a single splits buffer in their place. */
CatalogStatus kernel_catalog_hc_post(KernelCatalogHandle catalog, hipStream_t stream,
                                     float* next_state, const float* block_output,
                                     const float* state, const float* post_weights,
                                     const float* combination, int32_t n, int32_t n_hc);
/* splits has the same name and type as the output of kernel_catalog_hc_pre_fused_batch, so one
   buffer can carry it from the pre step to this post step. */
CatalogStatus kernel_catalog_hc_post_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                           float* next_states, const float* block_outputs,
                                           const float* states, const float* splits, int32_t n,
                                           int32_t n_hc, int32_t mix_dim, int32_t token_count);
/* weights is the only writable pointer. projection, scale and base are read-only f32 arrays. */
CatalogStatus kernel_catalog_output_hc_weights_serial(KernelCatalogHandle catalog,
                                                      hipStream_t stream, float* weights,
                                                      const float* state, const float* projection,
                                                      const float* scale, const float* base,
                                                      int32_t n, int32_t n_hc, float eps);
/* Identical parameters to kernel_catalog_output_hc_weights_serial, so a call can switch between
   the serial and parallel names unchanged. */
CatalogStatus kernel_catalog_output_hc_weights_parallel(KernelCatalogHandle catalog,
                                                        hipStream_t stream, float* weights,
                                                        const float* state, const float* projection,
                                                        const float* scale, const float* base,
                                                        int32_t n, int32_t n_hc, float eps);
/* hidden is the only writable buffer; state and weights are read-only. */
CatalogStatus kernel_catalog_hc_wsum(KernelCatalogHandle catalog, hipStream_t stream, float* hidden,
                                     const float* state, const float* weights, int32_t n,
                                     int32_t n_hc);

/* ---- Flash MLA attention -------------------------------------------------------------------- */

CatalogStatus kernel_catalog_mla_attn_flash(KernelCatalogHandle catalog, hipStream_t stream,
                                            float* output, const float* query, const float* raw_kv,
                                            int32_t heads, int32_t sequence_length,
                                            const float* sinks, int32_t head_dim, int32_t window);
/* Adds compressed_kv and compressed_rows to the plain flash form. sinks keeps its place after the
   row counts. */
CatalogStatus kernel_catalog_mla_attn_flash_mixed_dense(
    KernelCatalogHandle catalog, hipStream_t stream, float* output, const float* query,
    const float* raw_kv, const float* compressed_kv, int32_t heads, int32_t sequence_length,
    int32_t compressed_rows, const float* sinks, int32_t head_dim, int32_t window);
/* selected_rows and selection_count take the place of compressed_rows, and the dimension arguments
   keep their order. */
CatalogStatus kernel_catalog_mla_attn_flash_mixed_indexed(
    KernelCatalogHandle catalog, hipStream_t stream, float* output, const float* query,
    const float* raw_kv, const float* compressed_kv, const int32_t* selected_rows, int32_t heads,
    int32_t sequence_length, int32_t selection_count, const float* sinks, int32_t head_dim,
    int32_t window);
/* row_capacity is the last argument, after window. start_position and token_count come before
   ratio, all as int32_t. */
CatalogStatus kernel_catalog_mla_attn_flash_heads_batch_16(
    KernelCatalogHandle catalog, hipStream_t stream, float* output_rows, const float* query_rows,
    const float* raw_kv, const float* compressed_kv, int32_t start_position, int32_t token_count,
    int32_t ratio, const float* sinks, int32_t heads, int32_t head_dim, int32_t window,
    int32_t row_capacity);
/* No ratio here; top_k comes before row_capacity and selected_rows follows compressed_kv. */
CatalogStatus kernel_catalog_mla_attn_flash_indexed_heads_batch_16(
    KernelCatalogHandle catalog, hipStream_t stream, float* output_rows, const float* query_rows,
    const float* raw_kv, const float* compressed_kv, const int32_t* selected_rows,
    int32_t start_position, int32_t token_count, const float* sinks, int32_t heads,
    int32_t head_dim, int32_t window, int32_t top_k, int32_t row_capacity);

/* ---- MLA staged attention ------------------------------------------------------------------- */

CatalogStatus kernel_catalog_mla_qabsorb_staged(KernelCatalogHandle catalog, hipStream_t stream,
                                                const void* key_weights, const float* query,
                                                float* absorbed_query, int32_t heads,
                                                int32_t kv_latent_dim, int32_t query_head_dim,
                                                int32_t nope_dim);
/* position_count and context_length are passed together. scores is the writable output between the
   read-only inputs and the sizes. */
CatalogStatus kernel_catalog_mla_scores_staged(KernelCatalogHandle catalog, hipStream_t stream,
                                               const float* absorbed_query, const float* query,
                                               const float* kv_cache, float* scores, int32_t heads,
                                               int32_t kv_latent_dim, int32_t rope_dim,
                                               int32_t query_head_dim, int32_t nope_dim,
                                               int32_t position_count, int32_t context_length,
                                               float scale);
/* scores is normalised in place, with the same heads, position_count and context_length that
   kernel_catalog_mla_scores_staged receives. */
CatalogStatus kernel_catalog_mla_softmax_staged(KernelCatalogHandle catalog, hipStream_t stream,
                                                float* scores, int32_t heads,
                                                int32_t position_count, int32_t context_length);
/* Writes latent_sum from read-only weights and kv_cache. By name and type it consumes the scores
   buffer left by the softmax step. */
CatalogStatus kernel_catalog_mla_olat_staged(KernelCatalogHandle catalog, hipStream_t stream,
                                             const float* weights, const float* kv_cache,
                                             float* latent_sum, int32_t heads,
                                             int32_t kv_latent_dim, int32_t rope_dim,
                                             int32_t position_count, int32_t context_length);
/* value_weights is untyped here, whereas the absorbed attention forms take f32 value_absorb.
   latent_sum is read-only and matches the output of kernel_catalog_mla_olat_staged. */
CatalogStatus kernel_catalog_mla_vabsorb_staged(KernelCatalogHandle catalog, hipStream_t stream,
                                                const void* value_weights, const float* latent_sum,
                                                float* output, int32_t heads, int32_t kv_latent_dim,
                                                int32_t value_head_dim);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PARVELIN_KERNELS_KERNEL_CATALOG_H */
