#include "routing_trace.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <random>

namespace parvelin::bench {

namespace {

TokenRoute route_from_scores(std::vector<int32_t> ids, std::vector<float> scores) {
  TokenRoute route;
  float chosen = 0;
  for (int32_t id : ids) chosen += scores[id];
  for (int32_t id : ids) route.weights.push_back(scores[id] / chosen);
  route.ids = std::move(ids);
  route.scores = std::move(scores);
  return route;
}

}  // namespace

RoutingTrace make_trace(uint32_t layers, uint32_t experts, uint32_t top_k, uint32_t tokens,
                        double zipf_s, double locality, uint64_t seed) {
  std::mt19937_64 rng(seed);
  RoutingTrace trace{layers, experts, top_k, {}, {}};
  for (uint32_t l = 0; l < layers; ++l) {
    std::vector<uint32_t> order(experts);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<double> p(experts);
    double total = 0;
    for (uint32_t rank = 0; rank < experts; ++rank) {
      p[order[rank]] = 1.0 / std::pow(rank + 1.0, zipf_s);
      total += p[order[rank]];
    }
    for (double& v : p) v /= total;
    trace.popularity.push_back(std::move(p));
  }
  std::uniform_real_distribution<double> uniform(1e-12, 1.0);
  std::vector<std::vector<double>> noise(layers, std::vector<double>(experts));
  for (uint32_t t = 0; t < tokens; ++t) {
    std::vector<TokenRoute> per_layer;
    for (uint32_t l = 0; l < layers; ++l) {
      std::vector<double> logits(experts);
      for (uint32_t e = 0; e < experts; ++e) {
        if (t == 0 || uniform(rng) >= locality) noise[l][e] = -std::log(-std::log(uniform(rng)));
        logits[e] = std::log(trace.popularity[l][e]) + noise[l][e];
      }
      const double top = *std::max_element(logits.begin(), logits.end());
      std::vector<float> scores(experts);
      double sum = 0;
      for (uint32_t e = 0; e < experts; ++e) sum += std::exp(logits[e] - top);
      for (uint32_t e = 0; e < experts; ++e) {
        scores[e] = static_cast<float>(std::exp(logits[e] - top) / sum);
      }
      std::vector<int32_t> ids(experts);
      std::iota(ids.begin(), ids.end(), 0);
      std::partial_sort(ids.begin(), ids.begin() + top_k, ids.end(),
                        [&](int32_t a, int32_t b) { return logits[a] > logits[b]; });
      ids.resize(top_k);
      per_layer.push_back(route_from_scores(std::move(ids), std::move(scores)));
    }
    trace.tokens.push_back(std::move(per_layer));
  }
  return trace;
}

std::string save_trace(const RoutingTrace& trace, const std::string& path) {
  std::ofstream out(path);
  if (!out) return "cannot create " + path;
  out.precision(9);
  out << "parvelin-routing-trace 1 " << trace.layers << ' ' << trace.experts << ' '
      << trace.top_k << ' ' << trace.tokens.size() << '\n';
  for (const auto& layer : trace.popularity) {
    for (size_t e = 0; e < layer.size(); ++e) out << (e ? " " : "") << layer[e];
    out << '\n';
  }
  for (const auto& token : trace.tokens) {
    for (const TokenRoute& route : token) {
      for (int32_t id : route.ids) out << id << ' ';
      for (size_t e = 0; e < route.scores.size(); ++e) out << (e ? " " : "") << route.scores[e];
      out << '\n';
    }
  }
  out.close();
  return out ? "" : "writing " + path + " failed";
}

std::string load_trace(const std::string& path, RoutingTrace& trace) {
  std::ifstream in(path);
  if (!in) return "cannot open " + path;
  std::string magic;
  int version = 0;
  size_t tokens = 0;
  in >> magic >> version >> trace.layers >> trace.experts >> trace.top_k >> tokens;
  if (!in || magic != "parvelin-routing-trace" || version != 1) {
    return path + " is not a routing trace (version 1)";
  }
  if (trace.layers == 0 || trace.experts == 0 || trace.top_k == 0 || trace.top_k > trace.experts) {
    return path + ": layers, experts and top_k must be positive, top_k at most experts";
  }
  trace.popularity.assign(trace.layers, std::vector<double>(trace.experts));
  for (auto& layer : trace.popularity) {
    for (double& p : layer) in >> p;
  }
  trace.tokens.clear();
  for (size_t t = 0; t < tokens && in; ++t) {
    std::vector<TokenRoute> per_layer;
    for (uint32_t l = 0; l < trace.layers; ++l) {
      std::vector<int32_t> ids(trace.top_k);
      for (int32_t& id : ids) {
        in >> id;
        if (in && (id < 0 || static_cast<uint32_t>(id) >= trace.experts)) {
          return path + ": token " + std::to_string(t) + " routes to expert " +
                 std::to_string(id) + " of " + std::to_string(trace.experts);
        }
      }
      std::vector<float> scores(trace.experts);
      for (float& score : scores) in >> score;
      per_layer.push_back(route_from_scores(std::move(ids), std::move(scores)));
    }
    trace.tokens.push_back(std::move(per_layer));
  }
  if (!in) return path + " ends early or holds a value that is not a number";
  return "";
}

}  // namespace parvelin::bench
