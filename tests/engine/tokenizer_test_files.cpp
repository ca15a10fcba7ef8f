#include "engine/tokenizer_test_files.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace parvelin::testing {

ScratchDir::ScratchDir() {
  std::random_device seed;
  path_ = std::filesystem::temp_directory_path() /
          ("parvelin-tokenizer-" + std::to_string(getpid()) + "-" + std::to_string(seed()));
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

int run_command(const std::string& command) {
  const int status = std::system(command.c_str());
  return status == 0 ? 0 : (status < 0 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1));
}

std::filesystem::path engine_test_file(const std::string& name) {
  return std::filesystem::path(PARVELIN_SOURCE_DIR) / "tests" / "engine" / name;
}

}  // namespace parvelin::testing
