// Runs the independent float64 reference of Qwen decode steps (reference/qwen_decode_reference.py,
// numpy under /usr/bin/python3) on an image and reads back what it computed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace parvelin::qwen35moe::testing {

struct ReferenceRun {
  int positions = 0;
  int layers = 0;
  int vocab = 0;
  std::vector<double> norms;    // [position][layer]: residual stream norm after the layer
  std::vector<double> logits;   // [position][vocab]
  std::vector<double> margins;  // [position][layer]: gap between the k-th and next probability
  std::vector<int32_t> agree;   // [position][layer]: 1 when the forced ids are its own choice
  double step_seconds = 0;      // mean wall time of one reference decode step
};

template <class T>
std::vector<T> read_array(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return {};
  const auto bytes = static_cast<size_t>(f.tellg());
  std::vector<T> out(bytes / sizeof(T));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(T)));
  return out;
}

template <class T>
void write_array(const std::filesystem::path& path, const std::vector<T>& values) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(values.data()),
          static_cast<std::streamsize>(values.size() * sizeof(T)));
}

inline std::string reference_script() {
  return std::string(PARVELIN_SOURCE_DIR) +
         "/tests/backends/qwen35moe/reference/qwen_decode_reference.py";
}

// Decodes `tokens` from position 0; with `routes` ([position][layer][k] ids) the reference uses
// those experts instead of its own choice. Empty result when the script failed.
inline std::optional<ReferenceRun> run_reference(const std::filesystem::path& dir,
                                                 const std::string& image,
                                                 const std::vector<int32_t>& tokens,
                                                 const std::vector<int32_t>* routes, int layers,
                                                 int vocab) {
  const std::filesystem::path out = dir / "reference";
  std::filesystem::create_directories(out);
  write_array(dir / "tokens.i32", tokens);
  std::string routes_arg = "-";
  if (routes != nullptr) {
    write_array(dir / "routes.i32", *routes);
    routes_arg = (dir / "routes.i32").string();
  }
  const std::string command = "/usr/bin/python3 '" + reference_script() + "' decode '" + image +
                              "' '" + (dir / "tokens.i32").string() + "' '" + routes_arg + "' '" +
                              out.string() + "'";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  ReferenceRun run;
  run.positions = static_cast<int>(tokens.size());
  run.layers = layers;
  run.vocab = vocab;
  run.norms = read_array<double>(out / "norms.f64");
  run.logits = read_array<double>(out / "logits.f64");
  run.margins = read_array<double>(out / "margins.f64");
  run.agree = read_array<int32_t>(out / "agree.i32");
  std::ifstream(out / "step_seconds.txt") >> run.step_seconds;
  const size_t cells = tokens.size() * static_cast<size_t>(layers);
  if (run.norms.size() != cells || run.margins.size() != cells || run.agree.size() != cells ||
      run.logits.size() != tokens.size() * static_cast<size_t>(vocab)) {
    return std::nullopt;
  }
  return run;
}

// The reference's own decoding of one tensor, or of expert part "expert.<layer>.<id>.<part>".
inline std::vector<double> reference_values(const std::filesystem::path& dir,
                                            const std::string& image, const std::string& name) {
  const std::filesystem::path out = dir / "dump.f64";
  const std::string command = "/usr/bin/python3 '" + reference_script() + "' dump '" + image +
                              "' '" + name + "' '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  return read_array<double>(out);
}

}  // namespace parvelin::qwen35moe::testing
