/*
 * File and process helpers for the cross-check tests: whole-file binary reads and writes that
 * throw on failure, a shell runner that turns the status from `std::system` into an exit code, and
 * a resolver for paths under tests/engine in the source tree.
 */
#include "engine/tokenizer_test_files.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace parvelin::testing {

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes exactly as stored, which the byte-exact round trips depend on.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  // The stream state is checked after writing, so an open failure or a failed write throws the
  // same error.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

int run_command(const std::string& command) {
  const int status = std::system(command.c_str());
  // Status 0 gives 0 and a negative status (the command could not be run) gives −1. A normal exit
  // gives its exit code, and anything else, such as a signal, gives −1.
  return status == 0 ? 0 : (status < 0 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1));
}

std::filesystem::path engine_test_file(const std::string& name) {
  return std::filesystem::path(PARVELIN_SOURCE_DIR) / "tests" / "engine" / name;
}

}  // namespace parvelin::testing
