// Images whose metadata is in another form GGUF allows, through the shipping programs from
// start-up to the end: the data alignment in another integer kind with the tensors laid out at
// it, a key holding arrays of arrays, token ids in other integer kinds and DeepSeek-4's
// per-layer ratios as a u16 array run the benchmark to completion; a key stored twice or a token
// id stored as text ends it by itself with one line naming the key. parvelin-server serves an
// image whose bos id is an i32 and ends naming the key when the id is text.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "e2e/http_post.h"
#include "e2e/tiny_models.h"
#include "support/ds4_image.h"
#include "support/glm_image.h"
#include "support/metadata_forms.h"

namespace parvelin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kBos = "tokenizer.ggml.bos_token_id";

int lines_naming(const std::string& text, const std::string& part) {
  std::istringstream lines(text);
  int n = 0;
  for (std::string line; std::getline(lines, line);) n += line.find(part) != std::string::npos;
  return n;
}

uint32_t glm_token(const std::string& text) {
  const std::vector<std::string> tokens = glm_tiny_tokens(GlmTinyShape().vocab);
  return static_cast<uint32_t>(std::find(tokens.begin(), tokens.end(), text) - tokens.begin());
}

struct Form {
  const char* name;
  std::function<std::string(const fs::path& image)> write;  // returns the path written
  const char* says;                                         // null: the run completes
};

std::string write_glm(const fs::path& image, std::function<void(SyntheticImage&)> extra,
                      std::vector<std::string> omitted = {}) {
  GlmImagePlan plan = glm_image_plan();
  plan.omitted_keys = std::move(omitted);
  plan.extra = std::move(extra);
  return plan.write(image.string());
}

const Form kForms[] = {
    {"alignment_as_u64_4096",
     [](const fs::path& p) {
       return write_glm(p, [](SyntheticImage& i) {
         i.alignment = 4096;
         i.add_u64("general.alignment", 4096);
       });
     },
     nullptr},
    {"nested_array_key",
     [](const fs::path& p) {
       return write_glm(p,
                        [](SyntheticImage& i) { add_nested_array(i, "general.nested_example"); });
     },
     nullptr},
    {"token_ids_as_i32_u64_i64",
     [](const fs::path& p) {
       const uint32_t end = glm_token("<|endoftext|>");
       return write_glm(p,
                        [end](SyntheticImage& i) {
                          i.add_i32(kBos, static_cast<int32_t>(glm_token("[gMASK]")));
                          i.add_u64("tokenizer.ggml.eos_token_id", end);
                          i.add_i64("tokenizer.ggml.padding_token_id", end);
                        },
                        {kBos, "tokenizer.ggml.eos_token_id", "tokenizer.ggml.padding_token_id"});
     },
     nullptr},
    {"ds4_ratios_as_u16",
     [](const fs::path& p) {
       Ds4ImagePlan plan = ds4_image_plan();
       plan.omitted_keys.push_back("deepseek4.attention.compress_ratios");
       plan.extra = [](SyntheticImage& i) {
         add_integer_array(i, "deepseek4.attention.compress_ratios", GgufWire::U16, {0, 0, 4, 128});
       };
       return plan.write(p.string());
     },
     nullptr},
    {"epsilon_twice",
     [](const fs::path& p) {
       return write_glm(p, [](SyntheticImage& i) {
         i.add_f32("glm-dsa.attention.layer_norm_rms_epsilon", 1e-3f);
       });
     },
     "gguf: duplicate metadata key 'glm-dsa.attention.layer_norm_rms_epsilon'"},
    {"bos_id_as_text",
     [](const fs::path& p) {
       return write_glm(p, [](SyntheticImage& i) { i.add_string(kBos, "[gMASK]"); }, {kBos});
     },
     "tokenizer.ggml.bos_token_id is stored as a string; expected an integer"},
};

class MetadataForm : public ::testing::TestWithParam<size_t> {};

TEST_P(MetadataForm, BenchCompletesOrEndsWithOneLineNamingTheKey) {
  const Form& form = kForms[GetParam()];
  const fs::path dir = scratch_dir() / "metadata-forms" / form.name;
  fs::create_directories(dir);
  const std::string image = form.write(dir / "form.gguf");
  // No assets can be written for an image that does not parse: a run that must end does so with
  // the unchanged image's.
  const ProgramRun run =
      form.says == nullptr
          ? bench_briefly(image, dir)
          : run_to_end(start_shipping_program(Program::Bench, image, tiny_model("glm52").data_dir,
                                              shortest_run(Program::Bench)),
                       60s);
  ASSERT_TRUE(run.status.has_value()) << "no exit within the limit, or a crash\n" << run.err;
  if (form.says == nullptr) {
    EXPECT_EQ(*run.status, 0) << run.err;
    return;
  }
  EXPECT_NE(*run.status, 0) << run.err;
  EXPECT_EQ(lines_naming(run.err, form.says), 1) << "standard error:\n" << run.err;
}

INSTANTIATE_TEST_SUITE_P(Images, MetadataForm, ::testing::Range<size_t>(0, std::size(kForms)),
                         [](const auto& info) { return std::string(kForms[info.param].name); });

// Start-up reads the bos id as the tokenizer does: an i32 id serves, a text one ends the server
// naming the key rather than only calling the tokenizer metadata incomplete.
TEST(MetadataFormServer, AnI32BosIdServesAndATextOneEndsNamingTheKey) {
  const fs::path dir = scratch_dir() / "metadata-forms" / "server";
  fs::create_directories(dir);
  const fs::path as_i32 = write_glm(
      dir / "bos-i32.gguf",
      [](SyntheticImage& i) { i.add_i32(kBos, static_cast<int32_t>(glm_token("[gMASK]"))); },
      {kBos});
  const uint16_t port = free_port();
  auto server = start_shipping_program(Program::Server, as_i32,
                                       write_model_assets_for(as_i32, dir / "i32-assets"),
                                       {"--port", std::to_string(port)});
  ASSERT_TRUE(server->wait_for_output("engine ready", 120s)) << server->out() << server->err();
  const HttpAnswer answer =
      http_post(port, "/v1/chat/completions",
                R"({"messages":[{"role":"user","content":"Hello"}],"max_tokens":2})", 120s);
  EXPECT_EQ(answer.status, 200u) << answer.body << server->err();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(30s), 0);

  const fs::path as_text = write_glm(
      dir / "bos-text.gguf", [](SyntheticImage& i) { i.add_string(kBos, "[gMASK]"); }, {kBos});
  const ProgramRun run =
      run_to_end(start_shipping_program(Program::Server, as_text,
                                        write_model_assets_for(as_text, dir / "text-assets"),
                                        {"--port", std::to_string(free_port())}),
                 60s);
  ASSERT_TRUE(run.status.has_value()) << "no exit within the limit, or a crash\n" << run.err;
  EXPECT_NE(*run.status, 0) << run.err;
  EXPECT_EQ(lines_naming(run.err,
                         "tokenizer.ggml.bos_token_id is stored as a string; expected an integer"),
            1)
      << run.err;
}

}  // namespace
}  // namespace parvelin::testing
