// Drives the expert runtime with a routing trace and prints, per trace locality, cache size and
// routing threshold: the true hit rate (experts the router chose that were already resident),
// loads, bytes read, substitutions and disk reads avoided, and the offline optimum (Belady) on the
// same requests the cache was given, after substitution.
//
//   parvelin-cache-bench [--tokens N] [--dir DIR] [--locality L]... [--save-trace FILE]
//                        [--trace FILE]
//
// Without --locality the synthetic trace is swept at 0, 0.5 and 0.8. --save-trace writes the
// (first) trace so it can be replayed; --trace replays a recorded one instead.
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

using parvelin::bench::RoutingTrace;
using parvelin::runtime::ExpertRuntime;

constexpr uint32_t kLayers = 4;
constexpr uint32_t kExperts = 256;
constexpr uint32_t kTopK = 8;
constexpr uint64_t kStride = 64 * 1024;
constexpr uint32_t kEarlyTokens = 32;

std::string write_image(const std::string& dir, const RoutingTrace& trace) {
  parvelin::testing::ExpertStoreSpec spec;
  spec.header.version = 3;
  spec.header.n_experts = trace.experts;
  spec.header.quant_type = static_cast<uint32_t>(parvelin::GgmlType::Q2_K);
  spec.header.expert_stride = kStride;
  for (uint32_t l = 0; l < trace.layers; ++l) {
    parvelin::SlabRow row;
    row.logical_layer = l;
    row.n_experts = trace.experts;
    row.gate_type = row.up_type = row.down_type = spec.header.quant_type;
    spec.rows.push_back({row, {}});
  }
  parvelin::testing::SyntheticImage image;
  image.add_zero_tensor("token_embd.weight", {32}, parvelin::GgmlType::F32);
  image.set_expert_store(spec);
  return image.write(dir + "/parvelin-cache-bench-" + std::to_string(::getpid()) + ".gguf");
}

struct Figures {
  uint64_t lookups = 0, hits = 0, early_lookups = 0, early_hits = 0, served_hits = 0;
  uint64_t loads = 0, bytes_read = 0, substitutions = 0, avoided = 0;
  std::vector<std::vector<int32_t>> requests;  // [layer]: ids given to the cache, in order
};

// Per layer, the most popular experts first: what a measured frequency profile gives.
void seed_from_popularity(ExpertRuntime& runtime, const RoutingTrace& trace) {
  std::vector<uint16_t> ids;
  std::vector<uint32_t> offsets{0};
  for (uint32_t l = 0; l < trace.layers; ++l) {
    std::vector<uint16_t> order(trace.experts);
    for (uint32_t e = 0; e < trace.experts; ++e) order[e] = static_cast<uint16_t>(e);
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

bool run(const std::string& path, const RoutingTrace& trace, uint32_t slots,
         const char* threshold, bool seed, Figures& f) {
  parvelin::settings::SettingsOverlay overlay;
  overlay.insert("DORV_CAR_THRESHOLD", threshold);
  parvelin::settings::ScopedSettings scope(&overlay);
  auto runtime = ExpertRuntime::open_expert_source(path);
  if (!runtime) return report(runtime.error());
  CacheInitArgs args{};
  args.requested_mib = -1;
  args.available_bytes = uint64_t{slots} * kStride * trace.layers;
  args.model_layers = trace.layers;
  args.experts_per_layer = trace.experts;
  if (auto init = (*runtime)->init_expert_cache(args, false); !init) return report(init.error());
  if (seed) seed_from_popularity(**runtime, trace);
  f.requests.assign(trace.layers, {});
  const auto before = (*runtime)->cache_state()->cache->stats();
  const auto substituted_before = (*runtime)->car().car_substitutions;
  const auto avoided_before = (*runtime)->car().car_nvme_avoided;
  for (size_t t = 0; t < trace.tokens.size(); ++t) {
    auto& car = (*runtime)->car();
    if (car.enabled) ++car.tokens;
    for (uint32_t l = 0; l < trace.layers; ++l) {
      parvelin::bench::TokenRoute route = trace.tokens[t][l];
      std::vector<uint8_t> map(trace.experts);
      if (auto ok = (*runtime)->expert_residency_map(l, map); !ok) return report(ok.error());
      std::vector<uint8_t> miss(trace.top_k);
      for (uint32_t i = 0; i < trace.top_k; ++i) miss[i] = map[route.ids[i]] ? 0 : 1;
      // The true hit rate is of what the router chose, before any substitution.
      for (uint8_t missed : miss) {
        ++f.lookups;
        f.hits += !missed;
        if (t < kEarlyTokens) {
          ++f.early_lookups;
          f.early_hits += !missed;
        }
      }
      parvelin::car::CarRoute car_route{
          route.ids, route.weights, route.scores, miss, static_cast<int32_t>(l),
          static_cast<int32_t>(trace.experts), static_cast<int32_t>(trace.experts), 1.0f, false};
      parvelin::car::CarOutcome outcome;
      (*runtime)->car_substitute_resident(car_route, outcome);
      for (int32_t id : route.ids) f.served_hits += map[id] != 0;
      f.requests[l].insert(f.requests[l].end(), route.ids.begin(), route.ids.end());
      auto leased = (*runtime)->acquire_experts(static_cast<int32_t>(l), route.ids);
      if (!leased) return report(leased.error());
    }
    (*runtime)->release_held_leases();
  }
  const auto after = (*runtime)->cache_state()->cache->stats();
  f.loads = after.totals.misses - before.totals.misses;
  f.bytes_read = after.totals.bytes_read - before.totals.bytes_read;
  f.substitutions = (*runtime)->car().car_substitutions - substituted_before;
  f.avoided = (*runtime)->car().car_nvme_avoided - avoided_before;
  return true;
}

// The optimum of a cache of |slots| per layer serving exactly |requests|.
double belady_rate(const std::vector<std::vector<int32_t>>& requests, uint32_t slots) {
  uint64_t hits = 0, accesses = 0;
  for (const auto& sequence : requests) {
    const auto result = parvelin::bench::belady(sequence, slots);
    hits += result.hits;
    accesses += result.accesses;
  }
  return accesses ? 100.0 * hits / accesses : 0.0;
}

double pct(uint64_t part, uint64_t whole) { return whole ? 100.0 * part / whole : 0.0; }

bool sweep(const std::string& dir, const RoutingTrace& trace, const std::string& label) {
  const std::string path = write_image(dir, trace);
  std::fprintf(stderr, "trace %s: %u layers x %u experts of %llu KiB, %zu tokens, top-%u\n",
               label.c_str(), trace.layers, trace.experts,
               static_cast<unsigned long long>(kStride >> 10), trace.tokens.size(), trace.top_k);
  bool ok = true;
  for (uint32_t slots : {16u, 32u, 64u, 128u}) {
    if (slots >= trace.experts) continue;
    for (const char* threshold : {"1.0", "0.9", "0.7", "0.5", "0.3"}) {
      for (bool seed : {false, true}) {
        if (seed && std::string(threshold) != "1.0") continue;
        Figures f;
        if (!run(path, trace, slots, threshold, seed, f)) {
          std::fprintf(stderr, "run failed: slots %u threshold %s\n", slots, threshold);
          ok = false;
          break;
        }
        const double served = pct(f.served_hits, f.lookups);
        const double optimal = belady_rate(f.requests, slots);
        std::printf(
            "| %s | %u | %s | %s | %.1f | %.1f | %llu | %.1f | %llu | %llu | %.1f | %.1f | %.2f |\n",
            label.c_str(), slots, threshold, seed ? "yes" : "no", pct(f.hits, f.lookups),
            pct(f.early_hits, f.early_lookups), static_cast<unsigned long long>(f.loads),
            f.bytes_read / 1048576.0, static_cast<unsigned long long>(f.substitutions),
            static_cast<unsigned long long>(f.avoided), served, optimal,
            optimal > 0 ? served / optimal : 0.0);
        std::fflush(stdout);
      }
      if (!ok) break;
    }
    if (!ok) break;
  }
  std::filesystem::remove(path);
  return ok;
}

void print_header() {
  std::printf(
      "| trace | slots/layer | CAR threshold | seeded | true hit %% | early hit %% | loads | "
      "MiB read | substitutions | disk reads avoided | served hit %% | Belady hit %% (same "
      "requests) | served/Belady |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
}

int usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: parvelin-cache-bench [--tokens N] [--dir DIR] [--locality L]... "
               "[--save-trace FILE] [--trace FILE]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t tokens = 512;
  std::string dir = std::filesystem::temp_directory_path().string();
  std::vector<double> localities;
  std::string save_path, trace_path;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + flag).c_str());
    const char* value = argv[++i];
    char* end = nullptr;
    if (flag == "--tokens") {
      const unsigned long n = std::strtoul(value, &end, 10);
      if (*end != '\0' || n == 0) return usage("--tokens takes a positive count");
      tokens = static_cast<uint32_t>(n);
    } else if (flag == "--dir") {
      dir = value;
    } else if (flag == "--locality") {
      const double l = std::strtod(value, &end);
      if (*end != '\0' || !(l >= 0.0 && l <= 1.0)) return usage("--locality takes 0..1");
      localities.push_back(l);
    } else if (flag == "--save-trace") {
      save_path = value;
    } else if (flag == "--trace") {
      trace_path = value;
    } else {
      return usage(("unknown option " + flag).c_str());
    }
  }
  if (!trace_path.empty()) {
    RoutingTrace trace;
    if (const std::string error = parvelin::bench::load_trace(trace_path, trace); !error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    print_header();
    return sweep(dir, trace, "recorded") ? 0 : 1;
  }
  if (localities.empty()) localities = {0.0, 0.5, 0.8};
  print_header();
  for (size_t i = 0; i < localities.size(); ++i) {
    const auto trace =
        parvelin::bench::make_trace(kLayers, kExperts, kTopK, tokens, 1.0, localities[i], 42);
    if (i == 0 && !save_path.empty()) {
      if (const std::string error = parvelin::bench::save_trace(trace, save_path); !error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
    }
    char label[32];
    std::snprintf(label, sizeof label, "locality %.2g", localities[i]);
    if (!sweep(dir, trace, label)) return 1;
  }
  return 0;
}
