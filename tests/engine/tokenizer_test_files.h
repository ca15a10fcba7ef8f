// Scratch files and child programs for the tokenizer's cross-check tests.
#pragma once

#include <filesystem>
#include <string>

namespace parvelin::testing {

// A fresh directory under the system temporary directory, removed on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Runs a shell command; returns its exit status (non-zero also when it could not start).
int run_command(const std::string& command);

// Source-tree path of a file under tests/engine.
std::filesystem::path engine_test_file(const std::string& name);

}  // namespace parvelin::testing
