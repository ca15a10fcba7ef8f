/* Calls the CPU helpers from C: returns 0 when top-k and half-to-float answer as expected. */
#include "runtime/native_cpu.h"

int native_cpu_c_check(void) {
  const float scores[4] = {0.5f, 0.9f, 0.9f, 0.1f};
  int32_t ids[3];
  float values[3];
  native_cpu_top_k(scores, 4, 3, ids, values);
  if (ids[0] != 1 || ids[1] != 2 || ids[2] != 0) return 1;
  return native_half_to_float(0x3C00) == 1.0f ? 0 : 2;
}
