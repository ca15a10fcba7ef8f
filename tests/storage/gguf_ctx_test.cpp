// The flat GGUF handle: sentinels on every failure, stable string copies, and a C program.
#include "storage/gguf_ctx.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cmath>
#include <cstring>

#include "support/synthetic_image.h"
#include "support/temp_dir.h"

namespace parvelin {
namespace {

// Builds raw Q8_0 blocks. Each block is a 34-byte run: a two-byte little-endian half-float scale
// (0x3C00 is 1.0), then 32 quants 0..31. So 128 blocks cover 4096 elements, and element i decodes
// to i % 32.
std::vector<uint8_t> q8_blocks(size_t blocks) {
  std::vector<uint8_t> out;
  for (size_t b = 0; b < blocks; ++b) {
    out.push_back(0x00), out.push_back(0x3C);  // scale 1.0
    for (int i = 0; i < 32; ++i) out.push_back(static_cast<uint8_t>(i));
  }
  return out;
}

// Each test gets a freshly written image and an open handle over it. TearDown frees the handle.
class GgufCtxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SyntheticImage image;
    image.add_u32("test.n", 4096).add_u64("test.big", 1ull << 40).add_f32("test.eps", 0.25f);
    // "with.nul" is a three-byte string with a NUL in the middle. A C string would cut it short,
    // and the string test expects it to be refused.
    image.add_string("general.name", "tiny").add_string("with.nul", std::string("a\0b", 3));
    image.add_i32_array("ids", {4, -5, 6}).add_i32_array("empty", {});
    image.add_string_array("tokens", {"x", "y"});
    // Tensors take indices in the order they are added: blk.0.q8 is 0, iq is 1, f16 is 2. The
    // tests below use index 0 directly and expect f16 at 2.
    image.add_tensor("blk.0.q8", {4096}, GgmlType::Q8_0, q8_blocks(128));
    // An IQ2_XS tensor of 512 elements. Decoding it to f32 is expected to give 0 even with room
    // for all 512 values.
    image.add_zero_tensor("iq", {256, 2}, GgmlType::IQ2_XS);
    // Two elements in four bytes of little-endian half floats: 0x3C00 is 1.0 and 0xC000 is -2.0.
    image.add_tensor("f16", {1, 2, 1}, GgmlType::F16, {0x00, 0x3C, 0x00, 0xC0});
    path_ = image.write((dir_.path() / "ctx.gguf").string());
    ctx_ = gguf_ctx_open(path_.c_str());
    // An ASSERT in SetUp ends the test before its body runs, so no test sees a null handle.
    ASSERT_NE(ctx_, nullptr);
  }
  // ctx_ can still be null here when the open failed. The C program checks that freeing NULL is
  // accepted.
  void TearDown() override { gguf_ctx_free(ctx_); }

  testing::TempDir dir_;
  std::string path_;
  GgufContext* ctx_ = nullptr;
};

// Index lookups give -1 for a missing or invalid name. Per-tensor queries give -1 (type) or 0
// (counts, sizes, dims) for any position outside 0..2 or a null handle.
TEST_F(GgufCtxTest, TensorQueriesAnswerOrReturnTheirSentinels) {
  const int64_t f16 = gguf_ctx_find_tensor(ctx_, "f16");
  EXPECT_EQ(f16, 2);
  EXPECT_EQ(gguf_ctx_find_tensor(ctx_, "nope"), -1);
  EXPECT_EQ(gguf_ctx_find_tensor(ctx_, nullptr), -1);
  EXPECT_EQ(gguf_ctx_find_tensor(ctx_, "\xFF"), -1);
  EXPECT_EQ(gguf_ctx_tensor_n_dims(ctx_, f16), 3u);
  // Dims are indexed from 0: dim 1 of {1, 2, 1} is 2. Index 3 equals n_dims and index 4 is beyond
  // it, and both give 0.
  EXPECT_EQ(gguf_ctx_tensor_dim(ctx_, f16, 1), 2);
  EXPECT_EQ(gguf_ctx_tensor_dim(ctx_, f16, 3), 0);
  EXPECT_EQ(gguf_ctx_tensor_dim(ctx_, f16, 4), 0);
  EXPECT_EQ(gguf_ctx_tensor_element_count(ctx_, f16), 2u);
  EXPECT_EQ(gguf_ctx_tensor_byte_size(ctx_, f16), 4u);
  EXPECT_EQ(gguf_ctx_tensor_type(ctx_, f16), 1);
  // -1 is negative, 3 is one past the last of the three tensors, and INT64_MAX tests the far end.
  for (int64_t bad : {int64_t{-1}, int64_t{3}, INT64_MAX}) {
    EXPECT_EQ(gguf_ctx_tensor_type(ctx_, bad), -1);
    EXPECT_EQ(gguf_ctx_tensor_n_dims(ctx_, bad), 0u);
    EXPECT_EQ(gguf_ctx_tensor_element_count(ctx_, bad), 0u);
    EXPECT_EQ(gguf_ctx_tensor_byte_size(ctx_, bad), 0u);
  }
  EXPECT_EQ(gguf_ctx_tensor_type(nullptr, 0), -1);
}

TEST_F(GgufCtxTest, ReadAndDecodeCopyOnlyWhenTheDestinationFits) {
  const int64_t f16 = gguf_ctx_find_tensor(ctx_, "f16");
  uint8_t raw[4] = {9, 9, 9, 9};
  // Capacity 3 is below the 4-byte size, so the call returns 0 and must leave the destination
  // untouched (raw[0] stays 9).
  EXPECT_EQ(gguf_ctx_read_tensor(ctx_, f16, raw, 3), 0u);
  EXPECT_EQ(raw[0], 9);
  EXPECT_EQ(gguf_ctx_read_tensor(ctx_, f16, nullptr, 4), 0u);
  EXPECT_EQ(gguf_ctx_read_tensor(ctx_, f16, raw, 4), 4u);
  EXPECT_EQ(raw[1], 0x3C);

  float values[2] = {7, 7};
  // For decode, capacity counts floats, not bytes: 1 is below the 2 elements, so nothing is
  // written.
  EXPECT_EQ(gguf_ctx_decode_tensor_f32(ctx_, f16, values, 1), 0u);
  EXPECT_EQ(values[0], 7.0f);
  EXPECT_EQ(gguf_ctx_decode_tensor_f32(ctx_, f16, values, 2), 2u);
  EXPECT_EQ(values[0], 1.0f);
  EXPECT_EQ(values[1], -2.0f);
  std::vector<float> many(512);
  EXPECT_EQ(gguf_ctx_decode_tensor_f32(ctx_, gguf_ctx_find_tensor(ctx_, "iq"), many.data(), 512),
            0u);
  std::vector<float> q8(4096);
  // The last Q8 element is 4095 % 32 = 31 times scale 1.0.
  EXPECT_EQ(gguf_ctx_decode_tensor_f32(ctx_, 0, q8.data(), 4096), 4096u);
  EXPECT_EQ(q8[4095], 31.0f);
}

TEST_F(GgufCtxTest, MetadataGettersAcceptOnlyTheirKinds) {
  uint32_t u32 = 77;
  uint64_t u64 = 77;
  float f32 = 77;
  // 2^40 does not fit a u32. A refused try_get leaves the output at its old value of 77.
  EXPECT_FALSE(gguf_ctx_try_get_u32(ctx_, "test.big", &u32));
  EXPECT_EQ(u32, 77u);
  // The u64 getter also takes a key stored as u32 and widens it.
  EXPECT_TRUE(gguf_ctx_try_get_u64(ctx_, "test.n", &u64));
  EXPECT_EQ(u64, 4096u);
  EXPECT_TRUE(gguf_ctx_try_get_u64(ctx_, "test.big", &u64));
  EXPECT_EQ(u64, 1ull << 40);
  EXPECT_FALSE(gguf_ctx_try_get_u64(ctx_, "test.eps", &u64));
  // A null output pointer makes the call fail even though the key and kind match.
  EXPECT_FALSE(gguf_ctx_try_get_f32(ctx_, "test.eps", nullptr));
  EXPECT_TRUE(gguf_ctx_try_get_f32(ctx_, "test.eps", &f32));
  EXPECT_EQ(f32, 0.25f);
  EXPECT_EQ(gguf_ctx_get_u32(ctx_, "test.eps"), 0u);
  EXPECT_EQ(gguf_ctx_get_f32(ctx_, "test.n"), 0.0f);
  EXPECT_EQ(gguf_ctx_get_u32(nullptr, "test.n"), 0u);
  EXPECT_EQ(gguf_ctx_get_array_len(ctx_, "ids"), 3u);
  EXPECT_EQ(gguf_ctx_get_array_len(ctx_, "tokens"), 2u);
  EXPECT_EQ(gguf_ctx_get_array_len(ctx_, "test.n"), 0u);
  const int32_t* ids = gguf_ctx_get_i32_array(ctx_, "ids");
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(ids[1], -5);
  // An empty i32 array gives nullptr, just like the wrong kind, so callers must check
  // get_array_len to tell them apart.
  EXPECT_EQ(gguf_ctx_get_i32_array(ctx_, "empty"), nullptr);
  EXPECT_EQ(gguf_ctx_get_i32_array(ctx_, "tokens"), nullptr);
}

TEST_F(GgufCtxTest, StringCopiesKeepTheirAddressAndRefuseEmbeddedNul) {
  const char* name = gguf_ctx_get_string(ctx_, "general.name");
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "tiny");
  // A second lookup returns the very same pointer. The copy is kept inside the handle and stays
  // valid until gguf_ctx_free.
  EXPECT_EQ(gguf_ctx_get_string(ctx_, "general.name"), name);
  EXPECT_EQ(gguf_ctx_get_string(ctx_, "test.n"), nullptr);
  EXPECT_EQ(gguf_ctx_get_string(ctx_, "with.nul"), nullptr);
  EXPECT_EQ(gguf_ctx_get_string(ctx_, nullptr), nullptr);
  EXPECT_EQ(gguf_ctx_get_string(nullptr, "general.name"), nullptr);
}

struct Captured {
  std::string out;
  std::string err;
  int status;
};

// Runs the compiled C program through the shell. Each path is wrapped in single quotes and stderr
// goes to a file in dir, while stdout is read from the popen pipe. The status is pclose's wait
// status, which is 0 only when the program exited 0.
Captured run_c_program(const std::string& image, const std::string& missing,
                       const std::filesystem::path& dir) {
  const std::string err_path = (dir / "stderr.txt").string();
  const std::string cmd = std::string("'") + GGUF_CTX_C_PROGRAM + "' '" + image + "' '" + missing +
                          "' 2>'" + err_path + "'";
  Captured c;
  FILE* pipe = popen(cmd.c_str(), "r");
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) c.out.append(buf, n);
  c.status = pclose(pipe);
  FILE* err = fopen(err_path.c_str(), "r");
  while ((n = fread(buf, 1, sizeof buf, err)) > 0) c.err.append(buf, n);
  fclose(err);
  return c;
}

TEST_F(GgufCtxTest, CProgramDecodesAQ8TensorAndAMissingFilePrintsOneLine) {
  const std::string missing = (dir_.path() / "missing.gguf").string();
  Captured c = run_c_program(path_, missing, dir_.path());
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "ok\n");
  // The open failure prints exactly one line: the handle's "gguf: opening PATH" prefix wraps the
  // reader's own "opening PATH" error, which ends with the OS error text and number.
  EXPECT_EQ(c.err, "gguf: opening " + missing + ": opening " + missing +
                       ": No such file or directory (os error 2)\n");
}

// A null path and an unsupported version each print a single line to stderr and return NULL
// instead of aborting.
TEST(GgufCtxOpenTest, NullPathAndDamagedFilesPrintOneLineAndGiveNull) {
  testing::TempDir dir;
  const std::string bad =
      dir.write("bad.gguf", std::vector<uint8_t>{'G', 'G', 'U', 'F', 9, 0, 0, 0});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(gguf_ctx_open(nullptr), nullptr);
  EXPECT_EQ(gguf_ctx_open(bad.c_str()), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "gguf: null filename\ngguf: opening " + bad + ": gguf: unsupported version 9\n");
}

}  // namespace
}  // namespace parvelin
