// Drives the expert runtime with a synthetic routing trace and prints, per cache size and
// routing threshold: true hit rate (experts already resident), loads, bytes read, substitutions,
// disk reads avoided, and the offline optimal (Belady) hit rate on the unrewritten trace.
//
//   parvelin-cache-bench [TOKENS=512] [DIR=/tmp]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "belady.h"
#include "routing_trace.h"
#include "runtime/expert_runtime.h"
#include "settings/current_settings.h"
#include "support/synthetic_image.h"

namespace {

using parvelin::runtime::ExpertRuntime;

constexpr uint32_t kLayers = 4;
constexpr uint32_t kExperts = 256;
constexpr uint32_t kTopK = 8;
constexpr uint64_t kStride = 64 * 1024;
constexpr uint32_t kEarlyTokens = 32;

std::string write_image(const std::string& dir) {
  parvelin::testing::ExpertStoreSpec spec;
  spec.header.version = 3;
  spec.header.n_experts = kExperts;
  spec.header.quant_type = static_cast<uint32_t>(parvelin::GgmlType::Q2_K);
  spec.header.expert_stride = kStride;
  for (uint32_t l = 0; l < kLayers; ++l) {
    parvelin::SlabRow row;
    row.logical_layer = l;
    row.n_experts = kExperts;
    row.gate_type = row.up_type = row.down_type = spec.header.quant_type;
    spec.rows.push_back({row, {}});
  }
  parvelin::testing::SyntheticImage image;
  image.add_zero_tensor("token_embd.weight", {32}, parvelin::GgmlType::F32);
  image.set_expert_store(spec);
  return image.write(dir + "/parvelin-cache-bench.gguf");
}

struct Figures {
  uint64_t lookups = 0, hits = 0, early_lookups = 0, early_hits = 0;
  uint64_t loads = 0, bytes_read = 0, substitutions = 0, avoided = 0;
};

// Per layer, the most popular experts first: what a measured frequency profile gives.
void seed_from_popularity(ExpertRuntime& runtime, const parvelin::bench::RoutingTrace& trace) {
  std::vector<uint16_t> ids;
  std::vector<uint32_t> offsets{0};
  for (uint32_t l = 0; l < kLayers; ++l) {
    std::vector<uint16_t> order(kExperts);
    for (uint32_t e = 0; e < kExperts; ++e) order[e] = static_cast<uint16_t>(e);
    std::sort(order.begin(), order.end(), [&](uint16_t a, uint16_t b) {
      return trace.popularity[l][a] > trace.popularity[l][b];
    });
    ids.insert(ids.end(), order.begin(), order.end());
    offsets.push_back(static_cast<uint32_t>(ids.size()));
  }
  (void)runtime.seed_expert_cache(std::span<const uint16_t>(ids),
                                  std::span<const uint32_t>(offsets));
}

bool report(const parvelin::runtime::RuntimeError& error) {
  std::fprintf(stderr, "%s (code %u)\n", error.message.c_str(), error.code);
  return false;
}

bool run(const std::string& path, const parvelin::bench::RoutingTrace& trace, uint32_t slots,
         const char* threshold, bool seed, Figures& f) {
  parvelin::settings::SettingsOverlay overlay;
  overlay.insert("DORV_CAR_THRESHOLD", threshold);
  parvelin::settings::ScopedSettings scope(&overlay);
  auto runtime = ExpertRuntime::open_expert_source(path);
  if (!runtime) return report(runtime.error());
  CacheInitArgs args{};
  args.requested_mib = -1;
  args.available_bytes = uint64_t{slots} * kStride * kLayers;
  args.model_layers = kLayers;
  args.experts_per_layer = kExperts;
  if (auto init = (*runtime)->init_expert_cache(args, false); !init) return report(init.error());
  if (seed) seed_from_popularity(**runtime, trace);
  const auto before = (*runtime)->cache_state()->cache->stats();
  for (size_t t = 0; t < trace.tokens.size(); ++t) {
    auto& car = (*runtime)->car();
    if (car.enabled) ++car.tokens;
    for (uint32_t l = 0; l < kLayers; ++l) {
      parvelin::bench::TokenRoute route = trace.tokens[t][l];
      std::vector<uint8_t> map(kExperts);
      if (auto ok = (*runtime)->expert_residency_map(l, map); !ok) return report(ok.error());
      std::vector<uint8_t> miss(kTopK);
      for (uint32_t i = 0; i < kTopK; ++i) miss[i] = map[route.ids[i]] ? 0 : 1;
      parvelin::car::CarRoute car_route{
          route.ids, route.weights, route.scores, miss, static_cast<int32_t>(l),
          kExperts,  kExperts,      1.0f,         false};
      parvelin::car::CarOutcome outcome;
      (*runtime)->car_substitute_resident(car_route, outcome);
      for (int32_t id : route.ids) {
        const bool hit = map[id] != 0;
        ++f.lookups;
        f.hits += hit;
        if (t < kEarlyTokens) {
          ++f.early_lookups;
          f.early_hits += hit;
        }
      }
      auto leased = (*runtime)->acquire_experts(static_cast<int32_t>(l), route.ids);
      if (!leased) return report(leased.error());
    }
    (*runtime)->release_held_leases();
  }
  const auto after = (*runtime)->cache_state()->cache->stats();
  f.loads = after.totals.misses - before.totals.misses;
  f.bytes_read = after.totals.bytes_read - before.totals.bytes_read;
  f.substitutions = (*runtime)->car().car_substitutions;
  f.avoided = (*runtime)->car().car_nvme_avoided;
  return true;
}

double belady_rate(const parvelin::bench::RoutingTrace& trace, uint32_t slots) {
  uint64_t hits = 0, accesses = 0;
  for (uint32_t l = 0; l < kLayers; ++l) {
    std::vector<int32_t> sequence;
    for (const auto& token : trace.tokens) {
      sequence.insert(sequence.end(), token[l].ids.begin(), token[l].ids.end());
    }
    const auto result = parvelin::bench::belady(sequence, slots);
    hits += result.hits;
    accesses += result.accesses;
  }
  return accesses ? 100.0 * hits / accesses : 0.0;
}

double pct(uint64_t part, uint64_t whole) { return whole ? 100.0 * part / whole : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  const uint32_t tokens = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 512;
  const std::string dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  const std::string path = write_image(dir);
  const auto trace = parvelin::bench::make_trace(kLayers, kExperts, kTopK, tokens, 1.0, 42);
  std::fprintf(stderr, "image %s, %u layers x %u experts of %llu KiB, %u tokens, top-%u\n",
               path.c_str(), kLayers, kExperts, static_cast<unsigned long long>(kStride >> 10),
               tokens, kTopK);
  std::printf(
      "| slots/layer | CAR threshold | seeded | hit %% | early hit %% | loads | MiB read | "
      "substitutions | disk reads avoided | Belady hit %% | LRU/Belady |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (uint32_t slots : {16u, 32u, 64u, 128u}) {
    const double optimal = belady_rate(trace, slots);
    for (const char* threshold : {"1.0", "0.9", "0.7", "0.5", "0.3"}) {
      for (bool seed : {false, true}) {
        if (seed && std::string(threshold) != "1.0") continue;
        Figures f;
        // The runtime logs its sizing and seeding lines; keep the table readable.
        if (!run(path, trace, slots, threshold, seed, f)) {
          std::fprintf(stderr, "run failed: slots %u threshold %s\n", slots, threshold);
          return 1;
        }
        const double hit = pct(f.hits, f.lookups);
        std::printf("| %u | %s | %s | %.1f | %.1f | %llu | %.1f | %llu | %llu | %.1f | %.2f |\n",
                    slots, threshold, seed ? "yes" : "no", hit, pct(f.early_hits, f.early_lookups),
                    static_cast<unsigned long long>(f.loads), f.bytes_read / 1048576.0,
                    static_cast<unsigned long long>(f.substitutions),
                    static_cast<unsigned long long>(f.avoided), optimal,
                    optimal > 0 ? hit / optimal : 0.0);
        std::fflush(stdout);
      }
    }
  }
  std::filesystem::remove(path);
  return 0;
}
