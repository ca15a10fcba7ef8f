// Drivers of the Qwen prefill tests on a loaded context: a plain decode step, the whole prefill,
// and the partial protocol with the experts handed over by address (optionally some of them
// through the miss slab, optionally with the host's own routing).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/qwen35moe/gpu/q35_gpu_prefill.h"
#include "qwen_gpu_fixture.h"

namespace parvelin::qwen35moe::testing {

// A prompt that visits the vocabulary without repeating itself too soon.
inline std::vector<uint32_t> prompt_tokens(int n, uint32_t vocab, uint32_t salt = 11) {
  std::vector<uint32_t> tokens(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) tokens[i] = (37u * static_cast<uint32_t>(i) + salt) % vocab;
  return tokens;
}

inline void expect_ok(QwenGpuContext* ctx, int32_t status, const std::string& what) {
  if (status != 0) throw std::runtime_error(what + ": " + take_error(ctx));
}

// One decode token through the direct expert table; returns its logits.
inline std::vector<float> decode_step(QwenGpuContext* ctx, const QwenShape& s, uint64_t part_bytes,
                                      uint32_t token, int32_t position) {
  expect_ok(ctx, q35_gpu_embed(ctx, token, position), "embed");
  for (uint32_t l = 0; l < s.layers; ++l) {
    expect_ok(ctx, q35_gpu_layer_route(ctx, l, position, nullptr, nullptr), "route");
    expect_ok(ctx, q35_gpu_layer_experts(ctx, l, nullptr, nullptr, part_bytes, part_bytes),
              "experts");
  }
  std::vector<float> logits(s.vocab);
  expect_ok(ctx, q35_gpu_logits(ctx, logits.data(), static_cast<int32_t>(s.vocab)), "logits");
  return logits;
}

// Decode steps of `tokens` from `position` with the experts and weights of `routes` and `weights`
// ([token][layer][k]) handed over by address; returns the last token's logits.
inline std::vector<float> decode_forced(LoadedQwen& gpu, const QwenShape& s,
                                        const std::vector<uint32_t>& tokens, int32_t position,
                                        const std::vector<int32_t>& routes,
                                        const std::vector<float>& weights) {
  QwenGpuContext* ctx = gpu.ctx();
  const uint32_t k = s.experts_used;
  std::vector<int32_t> ids(k);
  std::vector<void*> addresses(k);
  std::vector<float> logits(s.vocab);
  for (size_t t = 0; t < tokens.size(); ++t) {
    const auto p = position + static_cast<int32_t>(t);
    expect_ok(ctx, q35_gpu_embed(ctx, tokens[t], p), "embed");
    for (uint32_t l = 0; l < s.layers; ++l) {
      expect_ok(ctx, q35_gpu_layer_route(ctx, l, p, ids.data(), nullptr), "route");
      const size_t cell = (t * s.layers + l) * k;
      for (uint32_t j = 0; j < k; ++j) addresses[j] = gpu.expert_address(l, routes[cell + j]);
      expect_ok(ctx,
                q35_gpu_layer_experts(ctx, l, addresses.data(), weights.data() + cell,
                                      gpu.part_bytes(), gpu.part_bytes()),
                "experts");
    }
    expect_ok(ctx, q35_gpu_logits(ctx, logits.data(), static_cast<int32_t>(s.vocab)), "logits");
  }
  return logits;
}

inline std::vector<float> full_prefill(QwenGpuContext* ctx, const QwenShape& s, uint64_t part_bytes,
                                       const std::vector<uint32_t>& tokens, int32_t position) {
  std::vector<float> logits(s.vocab);
  expect_ok(ctx,
            q35_gpu_prefill(ctx, tokens.data(), static_cast<int32_t>(tokens.size()), position,
                            part_bytes, part_bytes, logits.data(), static_cast<int32_t>(s.vocab)),
            "prefill");
  return logits;
}

struct PartialRun {
  std::vector<float> logits;
  std::vector<int32_t> routes;  // [token][layer][k], as the reference takes forced routes
  std::vector<float> weights;   // the same cells; only with the router values fetched
};

// How a partial prefill supplies a layer's experts. `through_slab` picks the experts uploaded
// into the miss slab (from a host copy) instead of used in place; `frozen` may rewrite the
// routing (ids and weights, 8 per token) that the layer then uses.
struct PartialPlan {
  std::function<bool(uint32_t layer, int32_t expert)> through_slab;
  std::function<void(uint32_t layer, std::vector<int32_t>& ids, std::vector<float>& weights)>
      frozen;
  bool fetch_router_values = false;
};

inline PartialRun partial_prefill(LoadedQwen& gpu, const QwenShape& s,
                                  const std::vector<uint32_t>& tokens, int32_t position,
                                  const PartialPlan& plan = {}) {
  QwenGpuContext* ctx = gpu.ctx();
  const auto n = static_cast<int32_t>(tokens.size());
  const uint32_t k = s.experts_used;
  PartialRun run;
  run.routes.assign(tokens.size() * s.layers * k, -1);
  run.weights.assign(run.routes.size(), 0.0f);
  expect_ok(ctx, q35_gpu_prefill_partial_begin(ctx, tokens.data(), n, position), "begin");
  const bool values = plan.fetch_router_values || plan.frozen != nullptr;
  std::vector<int32_t> ids(tokens.size() * k);
  std::vector<float> weights(values ? ids.size() : 0);
  std::vector<float> probabilities(values ? tokens.size() * s.experts : 0);
  std::vector<std::vector<uint8_t>> staged;  // host copies of the slab's experts, kept alive
  const uint64_t stride = s.expert_stride();
  for (uint32_t l = 0; l < s.layers; ++l) {
    expect_ok(ctx,
              q35_gpu_prefill_partial_route(ctx, l, position, n, ids.data(),
                                            values ? weights.data() : nullptr,
                                            values ? probabilities.data() : nullptr),
              "route");
    if (plan.frozen) plan.frozen(l, ids, weights);
    for (size_t t = 0; t < tokens.size(); ++t) {
      for (uint32_t j = 0; j < k; ++j) {
        run.routes[(t * s.layers + l) * k + j] = ids[t * k + j];
        if (values) run.weights[(t * s.layers + l) * k + j] = weights[t * k + j];
      }
    }
    std::set<int32_t> chosen(ids.begin(), ids.end());
    std::vector<int32_t> misses;
    std::vector<void*> table(s.experts, nullptr);
    for (int32_t e : chosen) {
      if (plan.through_slab && plan.through_slab(l, e)) {
        misses.push_back(e);
      } else {
        table[e] = gpu.expert_address(l, e);
      }
    }
    if (!misses.empty()) {
      expect_ok(ctx, q35_gpu_prefill_miss_slab(ctx, static_cast<int32_t>(misses.size()), stride),
                "miss slab");
      for (size_t i = 0; i < misses.size(); ++i) {
        staged.emplace_back(stride);
        (void)hipMemcpy(staged.back().data(), gpu.expert_address(l, misses[i]), stride,
                        hipMemcpyDeviceToHost);
        void* slot =
            q35_gpu_prefill_miss_upload(ctx, static_cast<int32_t>(i), staged.back().data(), stride);
        if (slot == nullptr) throw std::runtime_error("miss upload: " + take_error(ctx));
        table[misses[i]] = slot;
      }
    }
    expect_ok(ctx,
              q35_gpu_prefill_partial_layer(ctx, l, n, gpu.part_bytes(), gpu.part_bytes(),
                                            table.data(), plan.frozen ? ids.data() : nullptr,
                                            plan.frozen ? weights.data() : nullptr),
              "layer");
  }
  run.logits.assign(s.vocab, 0.0f);
  expect_ok(ctx,
            q35_gpu_prefill_partial_end(ctx, n, run.logits.data(), static_cast<int32_t>(s.vocab)),
            "end");
  return run;
}

}  // namespace parvelin::qwen35moe::testing
