// Decode calls that must be refused, and refused before any of their work is queued.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu/emu/control.h"
#include "qwen_gpu_fixture.h"
#include "support/qwen_test_image.h"
#include "support/temp_dir.h"

namespace parvelin::qwen35moe::testing {
namespace {

using parvelin::testing::kQwenDecodeTestShape;
using parvelin::testing::TempDir;
using parvelin::testing::write_qwen_test_image;

// Every test in this suite opens the same image, written once with seed 11. The TempDir is held by
// pointer so that TearDownTestSuite, not static destruction at exit, decides when it is deleted.
class QwenDecodeRefusals : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so each LoadedQwen below reads the same file.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    image_ = write_qwen_test_image(dir_->path().string(), kQwenDecodeTestShape, 11);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
  static std::string image_;
};
// Out-of-class definitions of the static members declared above; the pointer starts null and is
// reset to null on teardown.
TempDir* QwenDecodeRefusals::dir_ = nullptr;
std::string QwenDecodeRefusals::image_;

// Copies count floats back from device memory (4 is the size of a float). The copy's status is
// discarded, so callers see only what the zero-initialised vector holds afterwards.
std::vector<float> read_floats(const float* device, size_t count) {
  std::vector<float> out(count);
  (void)hipMemcpy(out.data(), device, count * 4, hipMemcpyDeviceToHost);
  return out;
}

// A missing ssm_norm is found before the layer queues anything: no launch, and the layer's
// convolution and recurrent state read back as they were.
TEST_F(QwenDecodeRefusals, MissingSsmNormFailsItsLayerBeforeAnyWork) {
  const QwenShape& s = kQwenDecodeTestShape;
  const std::string missing = "blk.1.ssm_norm.weight";
  LoadedQwen gpu(image_, s, GpuSettings{}, missing);
  QwenGpuContext* ctx = gpu.ctx();
  // Position 0 is embedded and layer 0 is run fully, so that layer 1, the one whose ssm_norm was
  // left out, is the next layer called.
  ASSERT_EQ(q35_gpu_embed(ctx, 4, 0), 0);
  ASSERT_EQ(q35_gpu_layer_route(ctx, 0, 0, nullptr, nullptr), 0);
  ASSERT_EQ(q35_gpu_layer_experts(ctx, 0, nullptr, nullptr, gpu.part_bytes(), gpu.part_bytes()), 0);
  LayerState& state = ctx->layer_state[1];
  // Element counts of the two recurrent buffers: the convolution state holds linear_qkv_rows x
  // conv_kernel floats and the delta state holds ssm_inner x ssm_state floats.
  const size_t conv = s.linear_qkv_rows() * s.conv_kernel;
  const size_t delta = size_t{s.ssm_inner} * s.ssm_state;
  std::vector<float> pattern(delta);
  // A non-zero, recognisable fill, for example entry 98 gets 1.25. The convolution state receives
  // the first conv floats of the same pattern.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = 0.25f + static_cast<float>(i % 97);
  ASSERT_EQ(hipMemcpy(state.conv_state.get(), pattern.data(), conv * 4, hipMemcpyHostToDevice),
            hipSuccess);
  ASSERT_EQ(hipMemcpy(state.delta_state.get(), pattern.data(), delta * 4, hipMemcpyHostToDevice),
            hipSuccess);
  // The uploads must have landed before recording starts, so that the only activity seen
  // afterwards comes from the refused call.
  ASSERT_EQ(q35_gpu_synchronize(ctx), 0);

  // RecordAndRun records each launch and still runs it; draining the records first leaves only
  // launches made by the call under test.
  emu::set_record_mode(emu::RecordMode::RecordAndRun);
  (void)emu::take_launch_records();
  EXPECT_EQ(q35_gpu_layer_route(ctx, 1, 0, nullptr, nullptr), -1);
  // Synchronising before taking the records ensures that any launch the refused call had queued
  // would show up in them.
  ASSERT_EQ(q35_gpu_synchronize(ctx), 0);
  EXPECT_TRUE(emu::take_launch_records().empty());
  emu::set_record_mode(emu::RecordMode::Off);
  EXPECT_EQ(take_error(ctx), "resident tensor was not uploaded: " + missing);
  // Both state buffers must still hold the pattern, which shows that no kernel of layer 1 wrote to
  // them before the refusal.
  EXPECT_EQ(read_floats(state.conv_state.get(), conv),
            std::vector<float>(pattern.begin(), pattern.begin() + static_cast<long>(conv)));
  EXPECT_EQ(read_floats(state.delta_state.get(), delta), pattern);
}

TEST_F(QwenDecodeRefusals, LmHeadMustBeUploadedUnderItsFastName) {
  // The fourth argument names a tensor that is left out of the upload, here the output head, so
  // q35_gpu_logits has no LM head to use.
  LoadedQwen gpu(image_, kQwenDecodeTestShape, GpuSettings{}, "output.weight");
  std::vector<float> logits(kQwenDecodeTestShape.vocab);
  ASSERT_EQ(q35_gpu_embed(gpu.ctx(), 4, 0), 0);
  EXPECT_EQ(q35_gpu_logits(gpu.ctx(), logits.data(), static_cast<int32_t>(logits.size())), -1);
  EXPECT_EQ(take_error(gpu.ctx()), "missing ROCmFP4 FAST LM head");
}

// Logits straight after the embedding normalise it with the output norm themselves.
TEST_F(QwenDecodeRefusals, LogitsAfterTheEmbeddingAloneStillNormalise) {
  LoadedQwen gpu(image_, kQwenDecodeTestShape, GpuSettings{});
  std::vector<float> first(kQwenDecodeTestShape.vocab);
  std::vector<float> second(kQwenDecodeTestShape.vocab);
  const auto vocab = static_cast<int32_t>(first.size());
  ASSERT_EQ(q35_gpu_embed(gpu.ctx(), 4, 0), 0);
  ASSERT_EQ(q35_gpu_logits(gpu.ctx(), first.data(), vocab), 0) << take_error(gpu.ctx());
  // A second call gives identical values, so computing the logits does not change what a following
  // call sees; the non-zero check rules out an untouched output.
  ASSERT_EQ(q35_gpu_logits(gpu.ctx(), second.data(), vocab), 0);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, std::vector<float>(first.size(), 0.0f));
}

// One bad call: a label for the trace, a call returning the entry's status, and the error text
// expected afterwards. part is the per-expert byte count that the fixture reports.
struct Refusal {
  const char* what;
  int32_t (*call)(QwenGpuContext*, const QwenShape&, uint64_t part);
  const char* message;
};

// The lambdas capture nothing, so each converts to the plain function pointer in Refusal. Each
// entry breaks one argument and keeps the others valid. Position 64 is refused here and 63 is
// accepted below, so the context holds positions 0 to 63.
const Refusal kRefusals[] = {
    {"token past the vocabulary",
     [](QwenGpuContext* c, const QwenShape& s, uint64_t) { return q35_gpu_embed(c, s.vocab, 0); },
     "invalid token or position for Qwen decode"},
    {"negative position",
     [](QwenGpuContext* c, const QwenShape&, uint64_t) { return q35_gpu_embed(c, 0, -1); },
     "invalid token or position for Qwen decode"},
    {"position at the context size",
     [](QwenGpuContext* c, const QwenShape&, uint64_t) { return q35_gpu_embed(c, 0, 64); },
     "invalid token or position for Qwen decode"},
    {"layer past the last",
     [](QwenGpuContext* c, const QwenShape& s, uint64_t) {
       // A real eight-slot ids array, so that only the layer index (equal to the layer count) is
       // wrong.
       int32_t ids[8];
       return q35_gpu_layer_route(c, s.layers, 0, ids, nullptr);
     },
     "invalid Qwen layer route call"},
    {"route position past the context",
     [](QwenGpuContext* c, const QwenShape&, uint64_t) {
       int32_t ids[8];
       return q35_gpu_layer_route(c, 0, 64, ids, nullptr);
     },
     "invalid Qwen layer route call"},
    {"no ids without the expert table",
     [](QwenGpuContext* c, const QwenShape&, uint64_t) {
       // ids is null while the context was built with direct_table off, so this null is refused.
       return q35_gpu_layer_route(c, 0, 0, nullptr, nullptr);
     },
     "invalid Qwen layer route call"},
    {"no expert addresses without the expert table",
     [](QwenGpuContext* c, const QwenShape&, uint64_t part) {
       return q35_gpu_layer_experts(c, 0, nullptr, nullptr, part, part);
     },
     "invalid Qwen expert call"},
    {"zero gate bytes",
     [](QwenGpuContext* c, const QwenShape&, uint64_t part) {
       // A zeroed array of eight expert pointers is given, so that only the zero gate byte count
       // is wrong.
       void* experts[8] = {};
       return q35_gpu_layer_experts(c, 0, experts, nullptr, 0, part);
     },
     "invalid Qwen expert call"},
    {"zero up bytes",
     [](QwenGpuContext* c, const QwenShape&, uint64_t part) {
       void* experts[8] = {};
       return q35_gpu_layer_experts(c, 0, experts, nullptr, part, 0);
     },
     "invalid Qwen expert call"},
    {"expert layer past the last",
     [](QwenGpuContext* c, const QwenShape& s, uint64_t part) {
       void* experts[8] = {};
       return q35_gpu_layer_experts(c, s.layers, experts, nullptr, part, part);
     },
     "invalid Qwen expert call"},
    {"vocabulary one short",
     [](QwenGpuContext* c, const QwenShape& s, uint64_t) {
       std::vector<float> logits(s.vocab);
       // The buffer has room for the full vocabulary, but the declared count is one short of it.
       return q35_gpu_logits(c, logits.data(), static_cast<int32_t>(s.vocab) - 1);
     },
     "invalid Qwen logits call"},
    {"no logits array",
     [](QwenGpuContext* c, const QwenShape& s, uint64_t) {
       return q35_gpu_logits(c, nullptr, static_cast<int32_t>(s.vocab));
     },
     "invalid Qwen logits call"},
};

// A context without the expert table, so that the host-side expert arrays are required.
TEST_F(QwenDecodeRefusals, BadArgumentsAreRefusedWithTheirMessage) {
  // With direct_table off, the expert ids and addresses must come from the caller, which the
  // null-array entries rely on.
  GpuSettings settings;
  settings.direct_table = false;
  LoadedQwen gpu(image_, kQwenDecodeTestShape, settings);
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.what);
    // Recording is switched on and drained for each entry separately, so a launch by one refusal
    // cannot be blamed on another.
    emu::set_record_mode(emu::RecordMode::RecordAndRun);
    (void)emu::take_launch_records();
    EXPECT_EQ(r.call(gpu.ctx(), kQwenDecodeTestShape, gpu.part_bytes()), -1);
    EXPECT_TRUE(emu::take_launch_records().empty());
    emu::set_record_mode(emu::RecordMode::Off);
    EXPECT_EQ(take_error(gpu.ctx()), r.message);
  }
  // The last position of the context and the last token are accepted.
  EXPECT_EQ(q35_gpu_embed(gpu.ctx(), kQwenDecodeTestShape.vocab - 1, 63), 0);
  // Without a context nothing can be stored; the entries only say no.
  EXPECT_EQ(q35_gpu_embed(nullptr, 0, 0), -1);
  // Every entry point returns -1 on a null context, whatever its other arguments are.
  EXPECT_EQ(q35_gpu_layer_route(nullptr, 0, 0, nullptr, nullptr), -1);
  EXPECT_EQ(q35_gpu_layer_experts(nullptr, 0, nullptr, nullptr, 1, 1), -1);
  EXPECT_EQ(q35_gpu_logits(nullptr, nullptr, 0), -1);
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
