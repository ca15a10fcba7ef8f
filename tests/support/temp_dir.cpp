/*
 * Creates a unique directory under the system temporary directory, writes files into it, and
 * removes the whole tree when destroyed.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace parvelin::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "parvelin-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place in the string's buffer, so pattern then holds the name of
  // the directory it created.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, std::span<const uint8_t> bytes) const {
  const std::filesystem::path file = path_ / name;
  // trunc replaces any file of that name already in the directory.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file.string();
}

}  // namespace parvelin::testing
