// Running the float64 DeepSeek-4 reference (ds4_reference.py) on a tiny image from a test: the
// tokens of positions 0 .. n-1, extra arguments, and the JSON it writes back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace parvelin::deepseek4::testing {

// Writes a JSON value into the directory; its path.
inline std::string write_json(const parvelin::testing::TempDir& dir, const std::string& name,
                              const nlohmann::json& value) {
  const std::string path = (dir.path() / name).string();
  std::ofstream(path) << value.dump();
  return path;
}

inline nlohmann::json run_reference(const parvelin::testing::TempDir& dir, const std::string& image,
                                    const std::vector<int32_t>& tokens,
                                    const std::string& extra = "") {
  const std::string out = (dir.path() / "reference.json").string();
  std::string list;
  for (size_t i = 0; i < tokens.size(); ++i) list += (i ? "," : "") + std::to_string(tokens[i]);
  const std::string command = std::string("/usr/bin/python3 ") + PARVELIN_SOURCE_DIR +
                              "/tests/backends/deepseek4/ds4_reference.py " + image + " --tokens " +
                              list + " --out " + out + extra;
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << "ds4_reference.py" << extra;
  std::ifstream in(out);
  if (status != 0 || !in) return nlohmann::json::object();
  return nlohmann::json::parse(in);
}

}  // namespace parvelin::deepseek4::testing
