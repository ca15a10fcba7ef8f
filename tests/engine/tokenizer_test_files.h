// Scratch files and child programs for the tokenizer's cross-check tests.
#pragma once

#include <filesystem>
#include <string>

namespace parvelin::testing {

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Runs a shell command; returns its exit status (non-zero also when it could not start).
int run_command(const std::string& command);

// Source-tree path of a file under tests/engine.
std::filesystem::path engine_test_file(const std::string& name);

}  // namespace parvelin::testing
