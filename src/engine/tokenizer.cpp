/*
 * Builds the tokenizer's lookup tables from vocabulary and merge lines, and runs byte-level BPE.
 * build cuts texts at NUL and decodes each entry to raw bytes. It maps each text to its first id
 * and records a repeated text's last id apart, then derives the id-keyed byte and pair tables and
 * the text-keyed merge ranks. encode cuts text with the chosen pre-tokenizer and passes each piece
 * to bpe_word, which seeds one symbol per byte, runs the merge loop and turns the surviving
 * symbols into ids. Every mutable buffer of an encoding is local to the call, so concurrent
 * encodes read only the shared tables.
 */
#include "engine/tokenizer.h"

#include <limits>
#include <utility>

#include "engine/tokenizer_bpe.h"
#include "engine/tokenizer_byte_level.h"
#include "engine/tokenizer_pretokenize.h"

namespace parvelin {
namespace {

// Everything from the first NUL on is dropped; text without a NUL is left unchanged.
void cut_at_nul(std::string& text) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
}

// Example: check_id("bos", 5, 3) fails with "bos token id 5 is outside vocabulary size 3".
TokenizerResult<void> check_id(const char* name, TokenId id, std::size_t vocab_size) {
  if (id >= vocab_size) {
    return unexpected(TokenizerError{std::string(name) + " token id " + std::to_string(id) +
                                     " is outside vocabulary size " + std::to_string(vocab_size)});
  }
  return {};
}

}  // namespace

TokenizerResult<void> SpecialTokenIds::validate(std::size_t vocab_size) const {
  // bos, eos and padding are plain ids and become engaged optionals here, so they are always
  // checked. The optional ones are checked only when set, in the listed order.
  const std::pair<const char*, std::optional<TokenId>> checks[] = {
      {"bos", bos},         {"eos", eos},         {"padding", padding},
      {"unknown", unknown}, {"end-of-turn", eot}, {"end-of-message", eom},
  };
  for (const auto& [name, id] : checks) {
    if (!id) continue;
    if (auto checked = check_id(name, *id, vocab_size); !checked) return checked;
  }
  return {};
}

TokenizerResult<Tokenizer> Tokenizer::build(std::vector<std::string> tokens,
                                            std::vector<int32_t> token_types,
                                            std::vector<std::string> merges,
                                            SpecialTokenIds special, PreTokenizer pre_tokenizer,
                                            std::optional<std::string> chat_template) {
  // Done before any table is built, so every map key and decoded text sees the cut strings.
  for (auto& token : tokens) cut_at_nul(token);
  for (auto& merge : merges) cut_at_nul(merge);

  const ByteLevelTables& tables = byte_level_tables();
  Tokenizer tokenizer;
  tokenizer.decoded_tokens_.reserve(tokens.size());
  for (const auto& token : tokens) {
    tokenizer.decoded_tokens_.push_back(decode_byte_level_token(token, tables));
  }

  // Ids are stored as int32_t, so at most 2^31 entries, ids 0 to 2^31 - 1, fit.
  constexpr auto kMaxIds = static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) + 1;
  if (tokens.size() > kMaxIds) {
    return unexpected(TokenizerError{"tokenizer vocabulary exceeds i32 ids"});
  }
  tokenizer.token_ids_.reserve(tokens.size());
  for (std::size_t id = 0; id < tokens.size(); ++id) {
    // emplace keeps the first id of a repeated text in token_ids_. The later occurrence overwrites
    // later_token_ids_, so that map ends with the last id of each repeated text.
    const auto [it, inserted] = tokenizer.token_ids_.emplace(tokens[id], static_cast<int32_t>(id));
    if (!inserted) tokenizer.later_token_ids_[tokens[id]] = static_cast<int32_t>(id);
  }

  // Must run after token_ids_ is filled, since it looks ids up by text. It must also run before
  // the loop below, which rewrites and moves the merge lines.
  tokenizer.build_id_tables(merges);
  tokenizer.merge_ranks_.reserve(merges.size());
  // The rank is the line's position, lowest first. A line without a space is skipped but still
  // uses up its rank. A duplicate line keeps its later rank here, just as insert_or_assign does in
  // pair_merges_, so the two tables agree.
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    std::string& line = merges[rank];
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    line[space] = kMergePairSeparator;
    tokenizer.merge_ranks_.insert_or_assign(std::move(line), rank);
  }

  tokenizer.tokens_ = std::move(tokens);
  tokenizer.token_types_ = std::move(token_types);
  tokenizer.special_ = special;
  tokenizer.pre_tokenizer_ = pre_tokenizer;
  tokenizer.chat_template_ = std::move(chat_template);
  return tokenizer;
}

void Tokenizer::build_id_tables(const std::vector<std::string>& merge_lines) {
  const auto& byte_chars = byte_level_tables().byte_chars;
  // Each byte gets the first id of its byte character, or -1 when the vocabulary lacks it.
  for (std::size_t b = 0; b < 256; ++b) byte_ids_[b] = token_id(byte_chars[b]).value_or(-1);
  pair_merges_.reserve(merge_lines.size());
  std::string joined;
  for (std::size_t rank = 0; rank < merge_lines.size(); ++rank) {
    const std::string_view line = merge_lines[rank];
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    // A merge is stored by ids only when both halves are vocabulary texts. merged_id is -1 when
    // the joined text has no entry.
    const auto left = token_id(line.substr(0, space));
    const auto right = token_id(line.substr(space + 1));
    if (!left || !right) continue;
    joined.assign(line.substr(0, space));
    joined += line.substr(space + 1);
    const auto merged = token_id(joined);
    pair_merges_.insert_or_assign(*left, *right,
                                  {rank, merged ? static_cast<int32_t>(*merged) : int32_t{-1}});
  }
}

const std::array<std::string, 256>& Tokenizer::byte_chars() const {
  return byte_level_tables().byte_chars;
}

std::optional<TokenId> Tokenizer::token_id(std::string_view text) const {
  const auto found = token_ids_.find(text);
  if (found == token_ids_.end()) return std::nullopt;
  return static_cast<TokenId>(found->second);
}

// The int64 parameter lets negative ids be rejected here; they, and ids at or past the end, give
// an empty view.
std::string_view Tokenizer::token_text(int64_t id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= decoded_tokens_.size()) return {};
  return decoded_tokens_[static_cast<std::size_t>(id)];
}

// For a repeated text the later id wins. Otherwise the first and only id from token_ids_ is
// returned.
std::optional<int32_t> Tokenizer::encoding_id(std::string_view text) const {
  if (const auto later = later_token_ids_.find(text); later != later_token_ids_.end()) {
    return later->second;
  }
  return token_id(text);
}

void Tokenizer::append_symbol_ids(std::string_view symbol, std::vector<TokenId>& ids) const {
  if (const auto id = encoding_id(symbol)) {
    ids.push_back(static_cast<TokenId>(*id));
    return;
  }
  // No entry for the merged text: fall back to its characters; a character without an entry
  // contributes nothing. Symbol texts are made of byte characters, so they are valid UTF-8.
  for (std::size_t i = 0; i < symbol.size();) {
    // The lead byte gives the sequence length: 0xF0 and up 4, 0xE0 and up 3, 0xC0 and up 2,
    // anything else 1. Example: a symbol "ab" with no entry yields the ids of "a" and then "b".
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(symbol[i]);
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    if (const auto id = encoding_id(symbol.substr(i, len))) ids.push_back(static_cast<TokenId>(*id));
    i += len;
  }
}

void Tokenizer::bpe_word(std::string_view piece, std::vector<TokenId>& ids) const {
  BpeScratch scratch;
  bpe_word(piece, ids, scratch);
}

void Tokenizer::bpe_word(std::string_view piece, std::vector<TokenId>& ids,
                         BpeScratch& scratch) const {
  // An empty piece adds no ids and leaves the scratch untouched.
  if (piece.empty()) return;
  BpeWord& word = scratch.word;
  bpe_initial_symbols(piece, byte_ids_, word);
  bpe_merge(BpeTables{merge_ranks_, token_ids_, pair_merges_, byte_ids_}, scratch);
  // Symbol 0 is never retired, because a merge always keeps the left symbol, so walking the next
  // links from 0 visits every live symbol in order.
  for (std::size_t i = 0; i != kNoSymbol; i = word.symbols[i].next) {
    const int32_t id = word.symbols[i].id;
    // The symbol id comes from token_ids_, the first id. It can be pushed directly only when no
    // text is repeated; otherwise encoding_id must choose the later id, and a -1 id must fall back
    // to characters.
    if (id >= 0 && later_token_ids_.empty()) {
      ids.push_back(static_cast<TokenId>(id));  // the text's only id
    } else {
      append_symbol_ids(word.text(i), ids);
    }
  }
}

void Tokenizer::encode_pieces(const std::vector<std::string_view>& pieces,
                              std::vector<TokenId>& ids) const {
  // A piece's ids depend on its bytes alone, so a piece seen before in this text reuses the
  // ids it got then; long pieces are rarely repeated and are not kept.
  constexpr std::size_t kMaxRememberedPieceBytes = 64;
  // Maps a piece's text to the start and count of the ids it produced in `ids`. The views point
  // into the caller's text or pieces, which outlive this call.
  std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> seen;
  BpeScratch scratch;
  for (std::string_view piece : pieces) {
    if (piece.size() > kMaxRememberedPieceBytes) {
      bpe_word(piece, ids, scratch);
      continue;
    }
    // try_emplace inserts an empty range for a new piece; the range is filled in once bpe_word has
    // run.
    const auto [entry, fresh] = seen.try_emplace(piece);
    if (!fresh) {
      const auto [start, count] = entry->second;
      for (std::size_t k = 0; k < count; ++k) {
        // The id is copied out before push_back, which may reallocate `ids`.
        const TokenId id = ids[start + k];
        ids.push_back(id);
      }
      continue;
    }
    const std::size_t start = ids.size();
    bpe_word(piece, ids, scratch);
    entry->second = {start, ids.size() - start};
  }
}

std::vector<TokenId> Tokenizer::encode(std::string_view text) const {
  std::vector<TokenId> ids;
  // Empty text gives no ids, whatever the pre-tokenizer.
  if (text.empty()) return ids;
  switch (pre_tokenizer_) {
    case PreTokenizer::None:
      // With no pre-tokenizer the whole text is a single BPE piece.
      bpe_word(text, ids);
      break;
    case PreTokenizer::Glm4:
      encode_pieces(glm4_pieces(text), ids);
      break;
    case PreTokenizer::Qwen35: {
      // normalized lives until encode_pieces returns, so pieces that qwen35_pieces returns as
      // views into it remain valid while they are encoded.
      std::string normalized;
      encode_pieces(qwen35_pieces(text, normalized), ids);
      break;
    }
    case PreTokenizer::DeepSeekV3:
      encode_pieces(deepseek_v3_pieces(text), ids);
      break;
  }
  return ids;
}

}  // namespace parvelin
