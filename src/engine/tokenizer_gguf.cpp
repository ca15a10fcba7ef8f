// Tokenizer construction from a model file's tokenizer metadata, checks in a fixed order.
#include <string>
#include <utility>

#include "common/format.h"
#include "engine/tokenizer.h"
#include "storage/gguf_file.h"
#include "storage/metadata_read.h"

namespace parvelin {
namespace {

// The six metadata keys read here; the special-token id keys are listed in read_special_ids
// instead.
constexpr const char* kModelKey = "tokenizer.ggml.model";
constexpr const char* kPreKey = "tokenizer.ggml.pre";
constexpr const char* kChatTemplateKey = "tokenizer.chat_template";
constexpr const char* kTokensKey = "tokenizer.ggml.tokens";
constexpr const char* kTokenTypeKey = "tokenizer.ggml.token_type";
constexpr const char* kMergesKey = "tokenizer.ggml.merges";

// Wraps a message as the failing TokenizerResult value, so each check can return it directly.
Unexpected<TokenizerError> error(std::string message) {
  return unexpected(TokenizerError{std::move(message)});
}

// An absent or empty pre-tokenizer name means no pre-tokenizer; any name other than the three
// listed is refused with the name quoted.
TokenizerResult<PreTokenizer> read_pre_tokenizer(const GgufFile& file) {
  const auto pre = file.get_str(kPreKey);
  if (!pre || pre->empty()) return PreTokenizer::None;
  if (*pre == "qwen35") return PreTokenizer::Qwen35;
  if (*pre == "glm4") return PreTokenizer::Glm4;
  if (*pre == "deepseek-v3") return PreTokenizer::DeepSeekV3;
  return error("unsupported tokenizer pre-tokenizer " + debug_quote(*pre));
}

// An id of any integer kind whose value fits a u32, as the hyper-parameters are read; any other
// kind is refused naming the key.
TokenizerResult<std::optional<TokenId>> read_id(const GgufFile& file, const char* key) {
  auto stored = read_u32(file, key);
  if (!stored) return error(stored.error().message());
  const std::optional<uint32_t> value = *stored;
  // An absent key is not an error: it yields an empty optional, and callers decide whether that is
  // allowed.
  if (!value) return std::optional<TokenId>{};
  // The bound is the largest i32, so a stored 4294967295 is refused as "… value 4294967295 exceeds
  // i32" rather than wrapping negative.
  if (*value > 2147483647u) {
    return error(std::string(key) + " value " + std::to_string(*value) + " exceeds i32");
  }
  return std::optional<TokenId>(*value);
}

TokenizerResult<TokenId> read_required_id(const GgufFile& file, const char* key) {
  auto id = read_id(file, key);
  if (!id) return unexpected(std::move(id).error());
  // Absence is only refused here; a wrongly typed or too-large value has already failed in
  // read_id.
  if (!*id) return error(std::string("missing u32 key ") + key);
  return **id;
}

// Each of the three required ids fails the whole read at the first one missing, while the three
// optional ids stay empty when absent; a malformed optional id still fails.
TokenizerResult<SpecialTokenIds> read_special_ids(const GgufFile& file) {
  SpecialTokenIds ids;
  const std::pair<const char*, TokenId*> required[] = {
      {"tokenizer.ggml.bos_token_id", &ids.bos},
      {"tokenizer.ggml.eos_token_id", &ids.eos},
      {"tokenizer.ggml.padding_token_id", &ids.padding},
  };
  for (const auto& [key, slot] : required) {
    auto id = read_required_id(file, key);
    if (!id) return unexpected(std::move(id).error());
    *slot = *id;
  }
  const std::pair<const char*, std::optional<TokenId>*> optional[] = {
      {"tokenizer.ggml.unknown_token_id", &ids.unknown},
      {"tokenizer.ggml.eot_token_id", &ids.eot},
      {"tokenizer.ggml.eom_token_id", &ids.eom},
  };
  for (const auto& [key, slot] : optional) {
    auto id = read_id(file, key);
    if (!id) return unexpected(std::move(id).error());
    *slot = *id;
  }
  return ids;
}

// The types as i32 values, from an array of any integer element kind whose values fit; an i32
// array is moved out, as it may be as long as the vocabulary.
TokenizerResult<std::vector<int32_t>> read_token_types(GgufFile& file) {
  // When the key is not held as an i32 array, the value is looked up again and converted element
  // by element, which fails if any value does not fit.
  if (auto types = file.take_i32_array(kTokenTypeKey)) return std::move(*types);
  const MetadataValue* value = file.get(kTokenTypeKey);
  if (value == nullptr || metadata_kind(*value) != MetadataKind::IntegerArray) {
    return error(std::string("missing i32 array ") + kTokenTypeKey);
  }
  auto types = metadata_i32_list(kTokenTypeKey, *value);
  if (!types) return error(types.error().message());
  return std::move(*types);
}

}  // namespace

TokenizerResult<Tokenizer> Tokenizer::from_gguf(GgufFile file) {
  // A file without a model name is accepted; only a present name other than "gpt2" is refused.
  if (const auto model = file.get_str(kModelKey); model && *model != "gpt2") {
    return error("unsupported tokenizer model " + debug_quote(*model) + "; expected \"gpt2\"");
  }
  auto pre = read_pre_tokenizer(file);
  if (!pre) return unexpected(std::move(pre).error());
  // The chat template is optional and never checked; it is passed through to build as it is.
  std::optional<std::string> chat_template = file.get_str(kChatTemplateKey);
  auto special = read_special_ids(file);
  if (!special) return unexpected(std::move(special).error());

  auto tokens = file.take_string_array(kTokensKey);
  if (!tokens) return error(std::string("missing string array ") + kTokensKey);
  // The vocabulary is taken before the types, and the per-id checks below need its size.
  if (tokens->empty()) return error("tokenizer vocabulary is empty");
  auto types = read_token_types(file);
  if (!types) return unexpected(std::move(types).error());
  if (types->size() != tokens->size()) {
    return error(std::string(kTokenTypeKey) + " has " + std::to_string(types->size()) +
                 " entries for a " + std::to_string(tokens->size()) + "-token vocabulary");
  }
  // Special ids are checked against the vocabulary size only now, since that size is not known
  // until the tokens are read.
  if (auto valid = special->validate(tokens->size()); !valid) {
    return unexpected(std::move(valid).error());
  }
  auto merges = file.take_string_array(kMergesKey);
  // Only a missing merges array is refused; an empty one reaches build.
  if (!merges) return error(std::string("missing string array ") + kMergesKey);
  return build(std::move(*tokens), std::move(*types), std::move(*merges), *special, *pre,
               std::move(chat_template));
}

}  // namespace parvelin
