// The order the prefill entries insist on and their refusals, the miss slab's sizing, the
// prefill profile line, and the tile count of a batch whose tokens all choose the same experts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "backends/qwen35moe/gpu/q35_sizes.h"
#include "decode_image_suite.h"
#include "prefill_fixture.h"
#include "support/qwen_test_image.h"

namespace parvelin::qwen35moe::testing {
namespace {

using parvelin::testing::kQwenDecodeTestShape;

const QwenShape& kShape = kQwenDecodeTestShape;
// Sixty-four tokens of context: a prefill that begins at position p may take at most 64 - p
// tokens.
constexpr int32_t kContext = 64;

class QwenPrefillProtocol : public DecodeImageSuite {
 protected:
  // With direct_table the loaded context gets the full expert table. Without it, experts are
  // handed over by address for each layer, which the partial entries need: a partial begin with
  // every expert resident is refused below.
  static GpuSettings settings(bool direct_table) {
    GpuSettings g;
    g.context_tokens = kContext;
    g.direct_table = direct_table;
    return g;
  }
};

TEST_F(QwenPrefillProtocol, OutOfRangeCallsAreRefusedWithTheirTexts) {
  LoadedQwen gpu(image_, kShape, settings(true));
  QwenGpuContext* ctx = gpu.ctx();
  const uint64_t part = gpu.part_bytes();
  std::vector<float> logits(kShape.vocab);
  const auto vocab = static_cast<int32_t>(kShape.vocab);
  // Sixty tokens starting at position 5 reach position 65, one past the 64-token context; `fits`
  // drops the last token so that 5 + 59 = 64 exactly.
  const std::vector<uint32_t> room = prompt_tokens(kContext - 5 + 1, kShape.vocab);
  std::vector<uint32_t> outside = prompt_tokens(4, kShape.vocab);
  // Valid token ids run from 0 to vocab - 1, so a token equal to vocab must be rejected before
  // anything runs.
  outside[2] = kShape.vocab;
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    const char* message;
  };
  // Each case names the refusal and the exact error text, so a message changed in the library
  // fails here by name.
  const Case cases[] = {
      {"one token more than the context holds",
       [&] {
         return q35_gpu_prefill(ctx, room.data(), static_cast<int32_t>(room.size()), 5, part, part,
                                logits.data(), vocab);
       },
       "invalid Qwen batched prefill begin call"},
      {"no tokens",
       [&] { return q35_gpu_prefill(ctx, room.data(), 0, 0, part, part, logits.data(), vocab); },
       "invalid Qwen batched prefill begin call"},
      {"a token equal to the vocabulary size",
       [&] { return q35_gpu_prefill(ctx, outside.data(), 4, 0, part, part, logits.data(), vocab); },
       "Qwen prefill token is outside the vocabulary"},
      {"another vocabulary size",
       [&] { return q35_gpu_prefill(ctx, room.data(), 2, 0, part, part, logits.data(), 7); },
       "invalid Qwen batched prefill call"},
      {"no expert sizes",
       [&] { return q35_gpu_prefill(ctx, room.data(), 2, 0, 0, part, logits.data(), vocab); },
       "invalid Qwen batched prefill call"},
      {"a partial prefill with every expert resident",
       [&] { return q35_gpu_prefill_partial_begin(ctx, room.data(), 2, 0); },
       "invalid or repeated partial Qwen prefill begin"},
  };
  // Each refused call must return -1 and leave its message behind for take_error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(take_error(ctx), c.message);
  }
  // Exactly the room left is accepted.
  const std::vector<uint32_t> fits(room.begin(), room.end() - 1);
  EXPECT_EQ(q35_gpu_prefill(ctx, fits.data(), static_cast<int32_t>(fits.size()), 5, part, part,
                            logits.data(), vocab),
            0)
      << take_error(ctx);
}

TEST_F(QwenPrefillProtocol, PartialEntriesRefuseCallsOutOfOrder) {
  LoadedQwen gpu(image_, kShape, settings(false));
  QwenGpuContext* ctx = gpu.ctx();
  const uint64_t part = gpu.part_bytes();
  const std::vector<uint32_t> tokens = prompt_tokens(6, kShape.vocab);
  const int32_t n = 6;
  const auto vocab = static_cast<int32_t>(kShape.vocab);
  std::vector<int32_t> ids(n * kShape.experts_used);
  std::vector<float> weights(ids.size());
  std::vector<float> probabilities(n * kShape.experts);
  std::vector<float> logits(kShape.vocab);
  std::vector<void*> table(kShape.experts, nullptr);
  auto expect_refused = [&](int32_t status, const char* message) {
    EXPECT_EQ(status, -1);
    EXPECT_EQ(take_error(ctx), message);
  };

  // One partial prefill is now open for six tokens at position 0; every call below is checked
  // against that state.
  ASSERT_EQ(q35_gpu_prefill_partial_begin(ctx, tokens.data(), n, 0), 0) << take_error(ctx);
  expect_refused(q35_gpu_prefill_partial_begin(ctx, tokens.data(), n, 0),
                 "invalid or repeated partial Qwen prefill begin");
  // A whole prefill cannot start while a partial one is open.
  expect_refused(q35_gpu_prefill(ctx, tokens.data(), n, 0, part, part, logits.data(), vocab),
                 "invalid Qwen batched prefill call");
  const char* route = "invalid partial Qwen prefill layer route";
  // The four route refusals come from a layer other than the next one, a token count other than
  // begin's, a position other than begin's, and weights without probabilities.
  expect_refused(q35_gpu_prefill_partial_route(ctx, 1, 0, n, ids.data(), nullptr, nullptr), route);
  expect_refused(q35_gpu_prefill_partial_route(ctx, 0, 0, n - 1, ids.data(), nullptr, nullptr),
                 route);
  expect_refused(q35_gpu_prefill_partial_route(ctx, 0, 1, n, ids.data(), nullptr, nullptr), route);
  expect_refused(q35_gpu_prefill_partial_route(ctx, 0, 0, n, ids.data(), weights.data(), nullptr),
                 route);
  // A layer cannot be finished before it is routed.
  expect_refused(
      q35_gpu_prefill_partial_layer(ctx, 0, n, part, part, table.data(), nullptr, nullptr),
      "invalid partial Qwen prefill layer finish");
  // The miss slab cannot be sized while a partial prefill is open, though the next test sizes it
  // outside one.
  expect_refused(q35_gpu_prefill_miss_slab(ctx, 4, part * 3),
                 "invalid Qwen prefill miss-slab allocation");
  expect_refused(q35_gpu_prefill_partial_end(ctx, n, logits.data(), vocab),
                 "invalid partial Qwen prefill end");

  // Every layer but the last, then an end one layer too soon.
  for (uint32_t l = 0; l + 1 < kShape.layers; ++l) {
    // Routing fills ids, weights and probabilities for n tokens and this layer; the expert table
    // is filled below only for the ids it chose.
    ASSERT_EQ(q35_gpu_prefill_partial_route(ctx, l, 0, n, ids.data(), weights.data(),
                                            probabilities.data()),
              0)
        << take_error(ctx);
    // A layer routes only once; routing it again is refused.
    expect_refused(q35_gpu_prefill_partial_route(ctx, l, 0, n, ids.data(), nullptr, nullptr),
                   route);
    for (int32_t id : ids) table[id] = gpu.expert_address(l, id);
    // Finishing with replacement ids but no weights is refused; with both null, the router's own
    // choice is kept.
    expect_refused(
        q35_gpu_prefill_partial_layer(ctx, l, n, part, part, table.data(), ids.data(), nullptr),
        "invalid partial Qwen prefill layer finish");
    ASSERT_EQ(q35_gpu_prefill_partial_layer(ctx, l, n, part, part, table.data(), nullptr, nullptr),
              0)
        << take_error(ctx);
  }
  // The loop stops one layer short of kShape.layers, so end must still be refused.
  expect_refused(q35_gpu_prefill_partial_end(ctx, n, logits.data(), vocab),
                 "invalid partial Qwen prefill end");
  // A reset abandons the partial prefill; a new one may begin.
  ASSERT_EQ(q35_gpu_reset(ctx), 0);
  EXPECT_EQ(q35_gpu_prefill_partial_begin(ctx, tokens.data(), n, 0), 0) << take_error(ctx);
}

TEST_F(QwenPrefillProtocol, MissSlabGrowsOnlyWhenAskedForMoreOrOtherSlots) {
  LoadedQwen gpu(image_, kShape, settings(false));
  QwenGpuContext* ctx = gpu.ctx();
  const uint64_t stride = kShape.expert_stride();
  // The slab holds at most 256 slots: 257 is refused and 256 accepted, as are zero or negative
  // slots and zero slot bytes.
  EXPECT_EQ(q35_gpu_prefill_miss_slab(ctx, 257, stride), -1);
  EXPECT_EQ(take_error(ctx), "invalid Qwen prefill miss-slab allocation");
  for (int32_t slots : {0, -1}) {
    EXPECT_EQ(q35_gpu_prefill_miss_slab(ctx, slots, stride), -1);
    EXPECT_EQ(take_error(ctx), "invalid Qwen prefill miss-slab allocation");
  }
  EXPECT_EQ(q35_gpu_prefill_miss_slab(ctx, 4, 0), -1);
  EXPECT_EQ(take_error(ctx), "invalid Qwen prefill miss-slab allocation");

  ASSERT_EQ(q35_gpu_prefill_miss_slab(ctx, 256, stride), 0) << take_error(ctx);
  const uint8_t* slab = ctx->miss_slab.get();
  // A request for fewer slots of the same size keeps the existing buffer and its 256-slot count.
  ASSERT_EQ(q35_gpu_prefill_miss_slab(ctx, 40, stride), 0);
  EXPECT_EQ(ctx->miss_slab.get(), slab);
  EXPECT_EQ(ctx->miss_slab_slots, 256);
  // A different slot size resizes the slab to exactly the request: 40 slots of stride / 3 bytes.
  ASSERT_EQ(q35_gpu_prefill_miss_slab(ctx, 40, stride / 3), 0);
  EXPECT_EQ(ctx->miss_slab_slots, 40);
  EXPECT_EQ(ctx->miss_slab_slot_bytes, stride / 3);
  // 256 × (UINT64_MAX / 100) exceeds 64 bits, so the byte count overflows and is refused rather
  // than wrapped.
  EXPECT_EQ(q35_gpu_prefill_miss_slab(ctx, 256, UINT64_MAX / 100), -1);
  EXPECT_EQ(take_error(ctx), "Qwen prefill miss slab size overflow");

  // Uploads only into a routed layer of a partial prefill, slot and size as the slab has them.
  ASSERT_EQ(q35_gpu_prefill_miss_slab(ctx, 8, stride), 0);
  std::vector<uint8_t> expert(stride);
  // An upload outside a partial prefill is refused even though the slab exists.
  EXPECT_EQ(q35_gpu_prefill_miss_upload(ctx, 0, expert.data(), stride), nullptr);
  EXPECT_EQ(take_error(ctx), "invalid Qwen prefill miss-slab upload");
  const std::vector<uint32_t> tokens = prompt_tokens(3, kShape.vocab);
  std::vector<int32_t> ids(3 * kShape.experts_used);
  ASSERT_EQ(q35_gpu_prefill_partial_begin(ctx, tokens.data(), 3, 0), 0);
  ASSERT_EQ(q35_gpu_prefill_partial_route(ctx, 0, 0, 3, ids.data(), nullptr, nullptr), 0);
  // Slot 8 is one past the eight slots, -1 is negative, and stride - 1 differs from the slab's
  // slot size; each is refused.
  for (auto [slot, bytes] :
       {std::pair{8, stride}, std::pair{-1, stride}, std::pair{0, stride - 1}}) {
    EXPECT_EQ(q35_gpu_prefill_miss_upload(ctx, slot, expert.data(), bytes), nullptr);
    EXPECT_EQ(take_error(ctx), "invalid Qwen prefill miss-slab upload");
  }
  // A valid upload returns the slot's device address, base + slot × slot bytes, here base + 7 ×
  // stride.
  EXPECT_EQ(q35_gpu_prefill_miss_upload(ctx, 7, expert.data(), stride),
            ctx->miss_slab.get() + 7 * stride);
}

// Both profiled prefills take five tokens, at positions 0 and 5, so both lines start with
// tokens=5. The third prefill, at position 10 with the variable unset, must print nothing.
TEST_F(QwenPrefillProtocol, ProfileWritesOneLinePerPrefill) {
  LoadedQwen gpu(image_, kShape, settings(true));
  const std::vector<uint32_t> tokens = prompt_tokens(5, kShape.vocab);
  ::setenv("PARVELIN_QWEN_PREFILL_PROFILE", "1", 1);
  ::testing::internal::CaptureStderr();
  (void)full_prefill(gpu.ctx(), kShape, gpu.part_bytes(), tokens, 0);
  (void)full_prefill(gpu.ctx(), kShape, gpu.part_bytes(), tokens, 5);
  const std::string profiled = ::testing::internal::GetCapturedStderr();
  ::unsetenv("PARVELIN_QWEN_PREFILL_PROFILE");
  ::testing::internal::CaptureStderr();
  (void)full_prefill(gpu.ctx(), kShape, gpu.part_bytes(), tokens, 10);
  const std::string quiet = ::testing::internal::GetCapturedStderr();

  const std::string head = "GPU: Qwen prefill profile tokens=5 embed_ms=";
  size_t lines = 0;
  // Counts each occurrence of the head and checks that every later field is on the same line; if
  // no newline follows, npos makes substr take the rest of the text.
  for (size_t at = profiled.find(head); at != std::string::npos; at = profiled.find(head, at + 1)) {
    ++lines;
    const size_t end = profiled.find('\n', at);
    const std::string line = profiled.substr(at, end - at);
    for (const char* field : {" attention_ms=", " ffn_norm_ms=", " router_shared_ms=",
                              " routed_io_ms=", " residual_ms=", " head_ms=", " total_ms="}) {
      EXPECT_NE(line.find(field), std::string::npos) << line;
    }
  }
  EXPECT_EQ(lines, 2u) << profiled;
  EXPECT_EQ(quiet.find("prefill profile"), std::string::npos) << quiet;
}

// 64 tokens that all choose the same 8 experts: 8 experts with 64 pairs each, 4 tiles apiece.
TEST_F(QwenPrefillProtocol, IdenticalRoutingOfSixtyFourTokensMakesFourTilesPerExpert) {
  LoadedQwen gpu(image_, kShape, settings(false));
  const std::vector<uint32_t> tokens(64, 9);
  PartialPlan plan;
  // Replaces each token's routing: slot i gets expert 10 + 3 × (i mod 8), so every token picks
  // experts 10, 13, …, 31 with equal weights of 0.125.
  plan.frozen = [](uint32_t, std::vector<int32_t>& ids, std::vector<float>& weights) {
    for (size_t i = 0; i < ids.size(); ++i) {
      ids[i] = static_cast<int32_t>(10 + 3 * (i % 8));
      weights[i] = 0.125f;
    }
  };
  (void)partial_prefill(gpu, kShape, tokens, 0, plan);
  uint32_t tiles = 0;
  // The tile count lives in device memory as one 32-bit value, so it is copied back as 4 bytes.
  ASSERT_EQ(hipMemcpy(&tiles, gpu.ctx()->prefill.tile_count.get(), 4, hipMemcpyDeviceToHost),
            hipSuccess);
  // Ceiling division: each of the 8 experts gets (64 + P - 1) / P tiles for P pairs per tile, so
  // the expected total is 8 × ceil(64 / P).
  EXPECT_EQ(tiles, 8u * ((64u + kPrefillTilePairs - 1) / kPrefillTilePairs));
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
