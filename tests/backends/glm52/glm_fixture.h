// Loading the tiny GLM image through the registry's GLM factory with a given settings map, and
// reading what the backend wrote to standard error.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "backends/glm52/factory.h"
#include "engine/backend.h"
#include "settings/load_settings.h"
#include "support/glm_image.h"
#include "support/temp_dir.h"

namespace parvelin::glm52::testing {

using Settings = std::map<std::string, std::string>;

// A cache that holds every expert, whatever the machine's free memory.
inline Settings default_settings() {
  return {{"DORV_CACHE_MB", "64"}, {"DORV_CACHE_RESERVE_MB", "0"}};
}

inline LoadSettings load_settings(const Settings& values) {
  settings::SettingsOverlay overlay;
  for (const auto& [k, v] : values) overlay.insert(k, v);
  return LoadSettings::from_overlay(std::move(overlay));
}

struct Loaded {
  EngineResult<std::unique_ptr<Backend>> backend;
  std::string log;  // standard error during the load
};

inline Loaded load_image(const std::string& path, const Settings& values) {
  ::testing::internal::CaptureStderr();
  auto backend = glm52_factory().load(path, load_settings(values));
  std::string log = ::testing::internal::GetCapturedStderr();
  return {std::move(backend), std::move(log)};
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline bool has_line(const std::string& log, const std::string& line) {
  for (const std::string& l : lines_of(log)) {
    if (l == line) return true;
  }
  return false;
}

// The tokens the decode tests feed: a fixed walk over the vocabulary.
inline std::vector<uint32_t> decode_tokens(size_t n, uint32_t vocab) {
  std::vector<uint32_t> tokens;
  for (size_t i = 0; i < n; ++i) tokens.push_back(static_cast<uint32_t>((i * 37 + 11) % vocab));
  return tokens;
}

// The logits of the first `steps` decode steps over decode_tokens, up to the first that fails.
inline std::vector<std::vector<float>> decode_logits(const Loaded& l, size_t steps) {
  std::vector<std::vector<float>> logits;
  const std::vector<uint32_t> tokens = decode_tokens(steps, 256);
  for (size_t i = 0; i < steps; ++i) {
    auto step = (*l.backend)->forward(tokens[i], static_cast<int32_t>(i));
    if (!step) {
      ADD_FAILURE() << "position " << i << ": " << step.error().message;
      break;
    }
    logits.push_back(std::move(*step));
  }
  return logits;
}

inline size_t argmax(const std::vector<float>& v) {
  return static_cast<size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// Largest |a - b| over the largest |b|: differences measured against the logits' own scale.
inline double relative_difference(const std::vector<float>& a, const std::vector<float>& b) {
  double diff = 0.0, scale = 0.0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    diff = std::max(diff, std::fabs(double(a[i]) - double(b[i])));
    scale = std::max(scale, std::fabs(double(b[i])));
  }
  return diff / scale;
}

// The float64 reference (glm52_reference.py) over `tokens` of the image at `path`, with the
// engine's expert choices `routes` (routes_of) forced; its JSON. Its files go to `dir`.
inline nlohmann::json run_reference(const std::string& path, const std::vector<uint32_t>& tokens,
                                    const nlohmann::json& routes, const std::string& dir) {
  const std::string routes_file = dir + "/routes.json";
  const std::string out = dir + "/reference.json";
  std::ofstream(routes_file) << routes.dump();
  std::string list;
  for (size_t i = 0; i < tokens.size(); ++i) list += (i ? "," : "") + std::to_string(tokens[i]);
  const std::string command = std::string("/usr/bin/python3 ") + PARVELIN_SOURCE_DIR +
                              "/tests/backends/glm52/glm52_reference.py " + path + " --tokens " +
                              list + " --out " + out + " --forced-routes " + routes_file;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(out);
  return nlohmann::json::parse(in, nullptr, false);
}

// "[glm-route] pos=P layer=L ids=a:w,b:w" lines (DORV_GLM_ROUTE_TRACE) as {P: {L: [ids]}}.
inline nlohmann::json routes_of(const std::string& log) {
  nlohmann::json routes = nlohmann::json::object();
  static const std::regex line(R"(\[glm-route\] pos=(\d+) layer=(\d+) ids=(.*))");
  for (const std::string& l : lines_of(log)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    std::vector<int> ids;
    std::stringstream items(m[3].str());
    for (std::string item; std::getline(items, item, ',');) {
      ids.push_back(std::stoi(item.substr(0, item.find(':'))));
    }
    routes[m[1].str()][m[2].str()] = ids;
  }
  return routes;
}

}  // namespace parvelin::glm52::testing
