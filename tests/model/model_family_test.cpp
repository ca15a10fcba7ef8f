#include "model/model_family.h"

#include <gtest/gtest.h>

namespace parvelin::model {
namespace {

TEST(ModelFamilyByName, FindsEachFamilyByItsExactName) {
  for (const char* name : {"deepseek4", "qwen35moe", "glm52"}) {
    const auto family = model_family_by_name(name);
    ASSERT_TRUE(family) << name;
    EXPECT_EQ((*family)->name(), name);
  }
}

TEST(ModelFamilyByName, RejectsAnyOtherTextWithTheFixedMessage) {
  for (const char* name : {"GLM52", "glm-dsa", "qwen35moe ", "", "deepseek"}) {
    const auto family = model_family_by_name(name);
    ASSERT_FALSE(family) << name;
    EXPECT_EQ(family.error().message(), std::string("unknown PARVELIN model family ") + name);
  }
}

TEST(ModelFamilyInfo, RecordsCarryEachFamilysFixedValues) {
  const ModelFamilyInfo& ds = deepseek4_family().info();
  EXPECT_EQ(ds.architecture, "deepseek4");
  EXPECT_EQ(ds.reasoning_efforts, (std::vector<std::string_view>{"low", "high", "max"}));
  ASSERT_EQ(ds.special_tokens.size(), 7u);
  EXPECT_EQ(ds.special_tokens[0],
            "<\xEF\xBD\x9C"
            "begin\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>");
  EXPECT_EQ(ds.special_tokens[6],
            "\xEF\xBD\x9C"
            "DSML\xEF\xBD\x9C");
  EXPECT_EQ(ds.stop_strings, (std::vector<std::string_view>{"<\xEF\xBD\x9CUser\xEF\xBD\x9C>"}));
  EXPECT_EQ(ds.end_of_turn,
            "<\xEF\xBD\x9C"
            "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>");
  EXPECT_EQ(ds.leading_dense_layers, 0u);

  const ModelFamilyInfo& qwen = qwen35moe_family().info();
  EXPECT_EQ(qwen.architecture, "qwen35moe");
  EXPECT_TRUE(qwen.reasoning_efforts.empty());
  ASSERT_EQ(qwen.special_tokens.size(), 26u);
  EXPECT_EQ(qwen.special_tokens[14], "<tool_call>");
  EXPECT_EQ(qwen.special_tokens[25], "</think>");
  EXPECT_EQ(qwen.stop_strings, (std::vector<std::string_view>{"<|im_end|>", "<|endoftext|>"}));
  EXPECT_EQ(qwen.end_of_turn, "<|im_end|>");

  const ModelFamilyInfo& glm = glm52_family().info();
  EXPECT_EQ(glm.architecture, "glm-dsa");
  EXPECT_EQ(glm.metadata_prefix, "glm-dsa");
  EXPECT_EQ(glm.reasoning_efforts, (std::vector<std::string_view>{"high", "max"}));
  ASSERT_EQ(glm.special_tokens.size(), 21u);
  EXPECT_EQ(glm.special_tokens[0], "[gMASK]");
  EXPECT_EQ(glm.special_tokens[20], "/nothink");
  EXPECT_EQ(glm.stop_strings,
            (std::vector<std::string_view>{"<|user|>", "<|observation|>", "<|endoftext|>"}));
  EXPECT_EQ(glm.end_of_turn, "<|endoftext|>");
  EXPECT_EQ(glm.leading_dense_layers, 3u);
  EXPECT_FLOAT_EQ(glm.repetition_penalty, 1.2f);
}

TEST(ModelFamily, DefaultRenderOptionsFollowTheFamilyDefaults) {
  struct Case {
    const ModelFamily& family;
    std::optional<std::string> effort;
    bool thinking;
  };
  const Case cases[] = {
      {glm52_family(), "max", true},
      {qwen35moe_family(), std::nullopt, true},
      {deepseek4_family(), "low", false},
  };
  for (const Case& c : cases) {
    const RenderOptions options = c.family.default_render_options();
    EXPECT_EQ(options.reasoning_effort, c.effort) << c.family.name();
    EXPECT_EQ(options.enable_thinking, c.thinking) << c.family.name();
    EXPECT_TRUE(options.clear_thinking);
    EXPECT_TRUE(options.add_generation_prompt);
  }
}

TEST(CombineThinkingHistory, AgreeingSwitchesSetClearThinkingAndConflictsNameTheOption) {
  using B = std::optional<bool>;
  struct Case {
    B clear, drop, preserve;
    B expected;
    const char* conflict;
  };
  const Case cases[] = {
      {{}, {}, {}, {}, nullptr},
      {true, {}, {}, true, nullptr},
      {{}, false, {}, false, nullptr},
      {{}, {}, true, false, nullptr},
      {true, true, false, true, nullptr},
      {true, false, {}, {}, "drop_thinking"},
      {{}, true, true, {}, "preserve_thinking"},
      {false, {}, false, {}, "preserve_thinking"},
  };
  for (const Case& c : cases) {
    const auto result = combine_thinking_history(c.clear, c.drop, c.preserve);
    if (c.conflict) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), std::string("chat_template_kwargs.") + c.conflict +
                                              " conflicts with another thinking-history option");
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, c.expected);
    }
  }
}

}  // namespace
}  // namespace parvelin::model
