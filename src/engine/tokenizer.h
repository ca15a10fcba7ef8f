// Byte-level BPE tokenizer whose whole definition comes from a model's tokenizer metadata:
// vocabulary, token types, merge list, special ids, pre-tokenizer kind and chat template.
// Immutable after construction; encoding may run on several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "engine/token.h"
#include "engine/tokenizer_pair_merges.h"

namespace parvelin {

struct GgufFile;
struct BpeScratch;

// How text is cut into pieces before BPE.
enum class PreTokenizer : uint8_t { None = 0, Glm4 = 1, Qwen35 = 2, DeepSeekV3 = 3 };

struct TokenizerError {
  std::string message;
  const std::string& display() const { return message; }
};

template <class T>
using TokenizerResult = Result<T, TokenizerError>;

struct SpecialTokenIds {
  TokenId bos = 0;
  TokenId eos = 0;
  TokenId padding = 0;
  std::optional<TokenId> unknown;
  std::optional<TokenId> eot;  // end of turn
  std::optional<TokenId> eom;  // end of message

  // Every present id must lie in [0, vocab_size); the first that does not is named.
  TokenizerResult<void> validate(std::size_t vocab_size) const;
};

// Exact-text maps with lookups by string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
using TextIdMap = std::unordered_map<std::string, int32_t, TextHash, std::equal_to<>>;
using MergeRankMap = std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>;

// Key of a merge pair in MergeRankMap: the two texts joined by the byte 0x01.
inline constexpr char kMergePairSeparator = '\x01';

class Tokenizer {
 public:
  // Reads every tokenizer key of a parsed model file; the file is consumed.
  static TokenizerResult<Tokenizer> from_gguf(GgufFile file);

  // Table construction from already checked parts.
  static TokenizerResult<Tokenizer> build(std::vector<std::string> tokens,
                                          std::vector<int32_t> token_types,
                                          std::vector<std::string> merges, SpecialTokenIds special,
                                          PreTokenizer pre_tokenizer,
                                          std::optional<std::string> chat_template);

  std::size_t vocab_size() const { return tokens_.size(); }
  const std::vector<std::string>& tokens() const { return tokens_; }
  const std::vector<std::string>& decoded_tokens() const { return decoded_tokens_; }
  const std::vector<int32_t>& token_types() const { return token_types_; }
  const std::array<std::string, 256>& byte_chars() const;
  const std::optional<std::string>& chat_template() const { return chat_template_; }
  const TextIdMap& token_ids() const { return token_ids_; }
  const TextIdMap& later_token_ids() const { return later_token_ids_; }
  const MergeRankMap& merge_ranks() const { return merge_ranks_; }
  const SpecialTokenIds& special() const { return special_; }
  PreTokenizer pre_tokenizer() const { return pre_tokenizer_; }

  // First id of the vocabulary entry whose text is exactly `text`.
  std::optional<TokenId> token_id(std::string_view text) const;
  // Raw bytes the token stands for; empty for an id outside the vocabulary.
  std::string_view token_text(int64_t id) const;

  // Plain text to ids: no special-token recognition, nothing added. Never fails.
  std::vector<TokenId> encode(std::string_view text) const;
  // Byte-level BPE of one piece, appended to `ids`.
  void bpe_word(std::string_view piece, std::vector<TokenId>& ids) const;

 private:
  Tokenizer() = default;

  // Id of a symbol text: its last id when repeated, else its only id.
  std::optional<int32_t> encoding_id(std::string_view text) const;
  void append_symbol_ids(std::string_view symbol, std::vector<TokenId>& ids) const;
  void build_id_tables(const std::vector<std::string>& merge_lines);
  void bpe_word(std::string_view piece, std::vector<TokenId>& ids, BpeScratch& scratch) const;
  void encode_pieces(const std::vector<std::string_view>& pieces, std::vector<TokenId>& ids) const;

  std::vector<std::string> tokens_;
  std::vector<std::string> decoded_tokens_;
  std::vector<int32_t> token_types_;
  std::optional<std::string> chat_template_;
  TextIdMap token_ids_;
  TextIdMap later_token_ids_;
  MergeRankMap merge_ranks_;
  // Derived from the tables above so that BPE works on ids instead of texts where it can.
  PairMergeTable pair_merges_;
  std::array<int32_t, 256> byte_ids_{};
  SpecialTokenIds special_;
  PreTokenizer pre_tokenizer_ = PreTokenizer::None;
};

}  // namespace parvelin
