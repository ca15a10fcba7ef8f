/*
 * Wraps one OpenSSL digest context that the constructor sets to SHA-256, the update calls feed and
 * finish_hex closes. Integers are fed as fixed-width little-endian bytes, so the digest does not
 * depend on host byte order.
 */
#include "settings/sha256.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace parvelin::settings {

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (context_->ctx == nullptr) throw std::bad_alloc();
  // If this throws, context_ is already a constructed member, so its destructor still frees the
  // context.
  if (EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

// Defined here, where Context is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::span<const uint8_t> bytes) {
  EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

void Sha256::update_u32(uint32_t value) {
  uint8_t bytes[4];
  // Example: 0x01020304 becomes the bytes 04 03 02 01.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  update(bytes);
}

void Sha256::update_u64(uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  update(bytes);
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(context_->ctx, digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // Example: digest byte 0xAB appends "a" then "b".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace parvelin::settings
