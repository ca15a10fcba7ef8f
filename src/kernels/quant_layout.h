// Block sizes and byte offsets of the quantised formats the kernels read and write (the
// published GGML blocks and the Q8 activation layout; see quant_blocks.h for the values they
// hold). Plain constants, so host code that checks shapes includes this and no device code.
#pragma once

namespace parvelin::kernels {

inline constexpr int kQ8GroupSize = 32;  // Q8_0 block and Q8 activation group
inline constexpr int kSuperBlock = 256;  // K-quants and Q8_K

inline constexpr int kQ2KBlockBytes = 84;
inline constexpr int kQ4KBlockBytes = 144;
inline constexpr int kQ5KBlockBytes = 176;
inline constexpr int kQ6KBlockBytes = 210;
inline constexpr int kQ8_0BlockBytes = 34;
inline constexpr int kQ8KBlockBytes = 292;

// Byte offsets inside one block.
namespace q2k {
inline constexpr int kScales = 0;  // 16 bytes: low nibble scale, high nibble min
inline constexpr int kQs = 16;     // 64 bytes of 2-bit quants
inline constexpr int kD = 80;
inline constexpr int kDmin = 82;
}  // namespace q2k
namespace q4k {
inline constexpr int kD = 0;
inline constexpr int kDmin = 2;
inline constexpr int kScales = 4;  // 12 bytes of packed 6-bit scales and mins
inline constexpr int kQs = 16;     // 128 bytes of 4-bit quants
}  // namespace q4k
namespace q5k {
inline constexpr int kD = 0;
inline constexpr int kDmin = 2;
inline constexpr int kScales = 4;
inline constexpr int kQh = 16;  // 32 bytes: bit s of byte l is the fifth bit of sub-block s
inline constexpr int kQs = 48;
}  // namespace q5k
namespace q6k {
inline constexpr int kQl = 0;        // 128 bytes of low nibbles
inline constexpr int kQh = 128;      // 64 bytes of 2-bit high parts
inline constexpr int kScales = 192;  // 16 int8 scales
inline constexpr int kD = 208;
}  // namespace q6k
namespace q8_0 {
inline constexpr int kD = 0;
inline constexpr int kQs = 2;
}  // namespace q8_0
namespace q8k {
inline constexpr int kD = 0;  // f32
inline constexpr int kQs = 4;
inline constexpr int kBsums = 260;  // 16 int16 sums of 16 consecutive quants
}  // namespace q8k

}  // namespace parvelin::kernels
