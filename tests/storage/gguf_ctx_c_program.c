/* Uses the flat GGUF handle from C (this file is compiled as C, proving the header is C).
 * Usage: gguf_ctx_c_program IMAGE MISSING_PATH
 * IMAGE holds a Q8_0 tensor "blk.0.q8" of 4096 elements whose every block has scale 1.0 and
 * values 0..31, and the u32 key "test.n" = 4096. Prints "ok" and exits 0 when every check holds. */
#include <stdio.h>
#include <stdlib.h>

#include "storage/gguf_ctx.h"

static int failures = 0;

static void check(int condition, const char* what) {
  if (!condition) {
    printf("FAIL: %s\n", what);
    ++failures;
  }
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  check(gguf_ctx_open(argv[2]) == NULL, "missing file gives NULL");
  gguf_ctx_free(NULL);

  GgufContext* ctx = gguf_ctx_open(argv[1]);
  check(ctx != NULL, "image opens");
  if (ctx == NULL) return 1;
  int64_t pos = gguf_ctx_find_tensor(ctx, "blk.0.q8");
  check(pos >= 0, "tensor found");
  check(gguf_ctx_tensor_type(ctx, pos) == 8, "type is Q8_0");
  check(gguf_ctx_tensor_element_count(ctx, pos) == 4096, "4096 elements");
  check(gguf_ctx_get_u32(ctx, "test.n") == 4096, "u32 metadata");
  float* values = malloc(4096 * sizeof(float));
  check(gguf_ctx_decode_tensor_f32(ctx, pos, values, 4095) == 0, "short capacity refused");
  check(gguf_ctx_decode_tensor_f32(ctx, pos, values, 4096) == 4096, "decodes 4096 values");
  int exact = 1;
  for (int i = 0; i < 4096; ++i) exact &= values[i] == (float)(i % 32);
  check(exact, "decoded values");
  free(values);
  gguf_ctx_free(ctx);
  if (failures == 0) printf("ok\n");
  return failures == 0 ? 0 : 1;
}
