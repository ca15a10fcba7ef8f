/*
 * Parses the model image's GGUF header through a read-only mapping, and reads a frequency profile
 * as bytes before parsing it. Each failure is turned into an error that names the path.
 */
#include "launch/preflight_files.h"

#include "common/try.h"
#include "launch/text_file.h"
#include "storage/mapped_file.h"

namespace parvelin::launch {

Expected<GgufFile> parse_model_gguf_for_check(const std::string& path) {
  PARVELIN_TRY(map, map_file_readonly(path, MapMessages::Gguf));
  return GgufFile::parse(map.bytes());
}

Expected<FrequencyProfile> read_frequency_profile_file(const std::string& path) {
  auto bytes = read_file_bytes(path);
  // Read and parse failures are flattened into one message string rather than a nested Error.
  if (!bytes) return fail("reading frequency profile " + path + ": " + bytes.error().text);
  auto profile = FrequencyProfile::parse(*bytes);
  if (!profile) {
    return fail("parsing frequency profile " + path + ": " + profile.error().message());
  }
  return std::move(profile).value();
}

}  // namespace parvelin::launch
