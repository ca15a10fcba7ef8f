/*
 * Chooses the model image path. A path given directly is returned unchecked; otherwise the model
 * directory is listed once with readdir, filtered to UTF-8 names ending in the image suffix, and
 * must yield exactly one match.
 */
#include "launch/model_discovery.h"

#include <dirent.h>
#include <errno.h>

#include <memory>

#include "common/os_error.h"
#include "common/text.h"

namespace parvelin::launch {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

bool has_model_suffix(std::string_view file_name) {
  return file_name.size() >= kModelImageSuffix.size() && file_name.ends_with(kModelImageSuffix);
}

Expected<std::vector<std::filesystem::path>> scan_model_dir(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, DirCloser> listing(opendir(dir.c_str()));
  if (!listing) return unexpected(Error("reading " + dir.string(), Error(os_error_text(errno))));
  std::vector<std::filesystem::path> found;
  while (dirent* entry = readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!is_valid_utf8(name) || !has_model_suffix(name)) continue;
    found.push_back(dir / name);
  }
  return found;
}

Expected<std::filesystem::path> resolve_model_path(
    const std::optional<std::filesystem::path>& model,
    const std::optional<std::filesystem::path>& gguf,
    const std::optional<std::filesystem::path>& model_dir) {
  // Neither direct path is checked here for existence or for the image suffix.
  if (model) return *model;
  if (gguf) return *gguf;
  if (!model_dir) return fail("--model PATH is required");
  const std::filesystem::path& dir = *model_dir;
  auto found = scan_model_dir(dir);
  if (!found) return unexpected(std::move(found).error());
  if (found->empty()) return fail("no .parvelin.gguf found in " + dir.string());
  // More than one match fails instead of choosing one by listing order.
  if (found->size() > 1) {
    return fail("multiple .parvelin.gguf images in " + dir.string() + "; pass --model");
  }
  return found->front();
}

}  // namespace parvelin::launch
