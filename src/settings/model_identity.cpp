#include "settings/model_identity.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <variant>

#include "common/os_error.h"
#include "settings/sha256.h"
#include "storage/gguf_file.h"

namespace parvelin::settings {
namespace {

// The whole file, mapped read-only for the time it takes to parse its header region.
class ReadOnlyMap {
 public:
  ~ReadOnlyMap() {
    if (data_ != nullptr) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
  }

  static Expected<std::unique_ptr<ReadOnlyMap>> open(const std::filesystem::path& path) {
    auto map = std::unique_ptr<ReadOnlyMap>(new ReadOnlyMap());
    map->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (map->fd_ < 0) return fail("opening " + path.string() + ": " + os_error_text(errno));
    struct stat st;
    if (fstat(map->fd_, &st) != 0) return mapping_error(path, errno);
    map->size_ = static_cast<size_t>(st.st_size);
    // mmap refuses zero lengths; an empty file is simply an empty byte range.
    if (map->size_ == 0) return map;
    void* data = mmap(nullptr, map->size_, PROT_READ, MAP_PRIVATE, map->fd_, 0);
    if (data == MAP_FAILED) return mapping_error(path, errno);
    map->data_ = data;
    return map;
  }

  std::span<const uint8_t> bytes() const {
    return {static_cast<const uint8_t*>(data_), data_ == nullptr ? 0 : size_};
  }

 private:
  ReadOnlyMap() = default;
  static Unexpected<Error> mapping_error(const std::filesystem::path& path, int err) {
    return fail("mapping " + path.string() + ": " + os_error_text(err));
  }

  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
};

Expected<GgufFile> parse_file(const std::filesystem::path& path) {
  auto map = ReadOnlyMap::open(path);
  if (!map) return unexpected(std::move(map).error());
  return GgufFile::parse((*map)->bytes());
}

void hash_text(Sha256& hash, std::string_view text) {
  hash.update_u64(text.size());
  hash.update(text);
}

}  // namespace

Expected<GgufIdentity> compute_model_fingerprint(const std::filesystem::path& path) {
  auto parsed = parse_file(path);
  if (!parsed) return unexpected(std::move(parsed).error());
  const GgufFile& file = *parsed;

  GgufIdentity identity;
  identity.path = path;
  identity.gguf_version = file.version;
  auto architecture = file.get_str("general.architecture");
  if (!architecture) return fail("model is missing general.architecture");
  identity.architecture = std::move(*architecture);
  identity.quantization_profile = file.product_str("expert_store.quant_profile");
  identity.pack_version = file.product_u32("pack.version");

  Sha256 hash;
  hash.update(kFingerprintDomain);
  hash.update(std::string_view("\0", 1));
  hash.update_u32(identity.gguf_version);
  // The size tells apart files whose metadata agree but whose contents were cut or extended.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  hash.update_u64(static_cast<uint64_t>(st.st_size));
  hash_text(hash, identity.architecture);
  hash_text(hash, identity.quantization_profile.value_or(""));
  hash.update_u32(identity.pack_version.value_or(0));
  const MetadataValue* tokens = file.get("tokenizer.ggml.tokens");
  if (const auto* list = tokens ? std::get_if<StringArray>(tokens) : nullptr) {
    hash.update_u64(list->size());
    for (const auto& token : *list) hash_text(hash, token);
  }
  identity.fingerprint = hash.finish_hex();
  return identity;
}

}  // namespace parvelin::settings
