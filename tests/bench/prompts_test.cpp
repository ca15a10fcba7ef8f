#include "bench/prompts.h"

#include <gtest/gtest.h>

#include <map>

namespace parvelin::bench {
namespace {

// One id per byte (byte value + 100) and a few whole-entry texts.
struct ByteEngine {
  std::map<std::string, TokenId, std::less<>> entries;
  std::vector<TokenId> encode(std::string_view text) const {
    std::vector<TokenId> ids;
    for (unsigned char c : text) ids.push_back(c + 100u);
    return ids;
  }
  std::optional<TokenId> token_id(std::string_view text) const {
    auto it = entries.find(text);
    return it == entries.end() ? std::nullopt : std::optional<TokenId>(it->second);
  }
};

struct FakeFamily : model::ModelFamily {
  model::ModelFamilyInfo info_{};
  bool keep_content = true;
  FakeFamily() {
    info_.name = "fake";
    info_.special_tokens = {"<s>", "<s>x", "<end>"};
    info_.stop_strings = {"<end>", "<eos>", "missing"};
  }
  const model::ModelFamilyInfo& info() const override { return info_; }
  std::string render_prompt(std::span<const model::Json> messages, std::span<const model::Json>,
                            const model::RenderOptions& options) const override {
    std::string content = keep_content ? messages[0]["content"].get<std::string>() : "";
    return std::string("<s>") + (options.enable_thinking ? "T" : "") + content + "<end>";
  }
  std::unique_ptr<model::ToolCallParser> new_tool_parser(bool) const override { return nullptr; }
};

ByteEngine engine_with_specials() { return ByteEngine{{{"<s>", 1}, {"<s>x", 2}, {"<end>", 3}}}; }

TEST(PromptUnit, LineFeedOnlyWhenTextDoesNotEndInWhiteSpace) {
  EXPECT_EQ(prompt_unit("abc"), "abc\n");
  EXPECT_EQ(prompt_unit("abc "), "abc ");
  EXPECT_EQ(prompt_unit("abc\n"), "abc\n");
  EXPECT_EQ(prompt_unit("  "), "  ");
  EXPECT_EQ(prompt_unit("a\xe3\x80\x80"), "a\xe3\x80\x80");
  EXPECT_EQ(prompt_unit(""), "\n");
}

TEST(EncodePromptTokens, RepeatsTheUnitAndCutsAtTheCount) {
  ByteEngine e;
  EXPECT_EQ(*encode_prompt_tokens(e, "ab", 7),
            (std::vector<TokenId>{197, 198, 110, 197, 198, 110, 197}));
  EXPECT_TRUE(encode_prompt_tokens(e, "ab", 0)->empty());
}

TEST(EncodeWithSpecialTokens, ControlTextsBecomeSingleIdsLongestFirst) {
  ByteEngine e = engine_with_specials();
  FakeFamily f;
  EXPECT_EQ(encode_with_special_tokens(e, f, "a<s>xb<end><s>"),
            (std::vector<TokenId>{197, 2, 198, 3, 1}));
  EXPECT_TRUE(encode_with_special_tokens(e, f, "").empty());
  ByteEngine plain;  // no control text is one vocabulary entry
  EXPECT_EQ(encode_with_special_tokens(plain, f, "<s>").size(), 3u);
}

TEST(BuildSizedPrompt, ExactChatPromptHoldsTemplateAndBody) {
  ByteEngine e = engine_with_specials();
  FakeFamily f;
  // Wrapper: "<s>" + "<end>" = 2 tokens.
  EXPECT_EQ(*build_sized_prompt(e, f, "ab", PromptTarget{2}, false, false),
            (std::vector<TokenId>{1, 3}));
  EXPECT_EQ(*build_sized_prompt(e, f, "ab", PromptTarget{6}, false, false),
            (std::vector<TokenId>{1, 197, 198, 110, 197, 3}));
  EXPECT_EQ(build_sized_prompt(e, f, "ab", PromptTarget{2}, false, true).error().message(),
            "--prompt-tokens 2 is smaller than the 3-token fake wrapper");
  EXPECT_EQ(*build_sized_prompt(e, f, "a<end>", PromptTarget{}, false, false),
            (std::vector<TokenId>{1, 197, 3, 3}));
  EXPECT_EQ(*build_sized_prompt(e, f, "a<end>", PromptTarget{}, true, false), e.encode("a<end>"));
  EXPECT_EQ(*build_sized_prompt(e, f, "ab", PromptTarget{4}, true, false),
            (std::vector<TokenId>{197, 198, 110, 197}));
  f.keep_content = false;
  EXPECT_EQ(build_sized_prompt(e, f, "ab", PromptTarget{6}, false, false).error().message(),
            "model renderer did not preserve benchmark body marker");
  EXPECT_TRUE(build_sized_prompt(e, f, "ab", PromptTarget{}, false, false));
}

TEST(CollectStopTokens, EndOfSequenceFirstWithoutRepeats) {
  ByteEngine e = engine_with_specials();
  e.entries["<eos>"] = 9;
  FakeFamily f;
  EXPECT_EQ(collect_stop_tokens(e, f, TokenId{3}), (std::vector<TokenId>{3, 9}));
  EXPECT_EQ(collect_stop_tokens(e, f, std::nullopt), (std::vector<TokenId>{3, 9}));
}

}  // namespace
}  // namespace parvelin::bench
