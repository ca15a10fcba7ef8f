#include "server/server_cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "server/server_version.h"

namespace parvelin::server {
namespace {

struct Parsed {
  ArgsOutcome outcome;
  std::string out, err;

  const Args& args() const { return std::get<Args>(outcome); }
  int status() const { return std::get<ArgsExit>(outcome).status; }
  bool ok() const { return std::holds_alternative<Args>(outcome); }
};

Parsed parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "parvelin-server");
  std::ostringstream out, err;
  auto outcome = parse_args(arguments, out, err);
  return {std::move(outcome), out.str(), err.str()};
}

// Keeps PARVELIN_API_KEY as the test wants it and restores the caller's value.
class ApiKeyEnv {
 public:
  explicit ApiKeyEnv(const char* value) {
    if (const char* old = std::getenv(kApiKeyEnv)) saved_ = old;
    if (value) {
      setenv(kApiKeyEnv, value, 1);
    } else {
      unsetenv(kApiKeyEnv);
    }
  }
  ~ApiKeyEnv() {
    if (saved_) {
      setenv(kApiKeyEnv, saved_->c_str(), 1);
    } else {
      unsetenv(kApiKeyEnv);
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ServerCommandLine, NoArgumentsGiveTheDocumentedDefaults) {
  ApiKeyEnv env(nullptr);
  auto parsed = parse({});
  ASSERT_TRUE(parsed.ok()) << parsed.err;
  const Args& a = parsed.args();
  EXPECT_FALSE(a.model);
  EXPECT_EQ(a.preset, PresetName::kBalanced);
  EXPECT_EQ(a.host, "127.0.0.1");
  EXPECT_EQ(a.port, 8099);
  EXPECT_FALSE(a.api_key);
  EXPECT_TRUE(a.cors_origins.empty());
  EXPECT_EQ(a.queue_depth, 32u);
  EXPECT_FALSE(a.inspect_model);
  EXPECT_FALSE(a.verify_model_sha256);
  EXPECT_FALSE(a.context_size || a.device || a.cache_mb || a.cache_reserve_mb);
  EXPECT_FALSE(a.model_dir || a.gguf || a.model_id);
}

TEST(ServerCommandLine, EveryOptionReachesItsField) {
  ApiKeyEnv env(nullptr);
  auto parsed = parse({"--model",
                       "/m/a.parvelin.gguf",
                       "--preset=exact",
                       "--host",
                       "::1",
                       "--port=0",
                       "--api-key",
                       " k ",
                       "--cors-origin",
                       "https://a",
                       "--cors-origin=https://b",
                       "--cors-origin",
                       "https://c",
                       "--queue-depth",
                       "+16",
                       "--inspect-model",
                       "--verify-model-sha256",
                       "--context-size",
                       "4294967295",
                       "--device",
                       "-2147483648",
                       "--cache-mb",
                       "18446744073709551615",
                       "--cache-reserve-mb",
                       "0",
                       "--model-dir",
                       "/d",
                       "--gguf",
                       "/g.gguf",
                       "--model-id",
                       "served"});
  ASSERT_TRUE(parsed.ok()) << parsed.err;
  const Args& a = parsed.args();
  EXPECT_EQ(a.model, std::filesystem::path("/m/a.parvelin.gguf"));
  EXPECT_EQ(a.preset, PresetName::kExact);
  EXPECT_EQ(a.host, "::1");
  EXPECT_EQ(a.port, 0);
  EXPECT_EQ(a.api_key, " k ");
  EXPECT_EQ(a.cors_origins, (std::vector<std::string>{"https://a", "https://b", "https://c"}));
  EXPECT_EQ(a.queue_depth, 16u);
  EXPECT_TRUE(a.inspect_model);
  EXPECT_TRUE(a.verify_model_sha256);
  EXPECT_EQ(a.context_size, 4294967295u);
  EXPECT_EQ(a.device, INT32_MIN);
  EXPECT_EQ(a.cache_mb, UINT64_MAX);
  EXPECT_EQ(a.cache_reserve_mb, 0u);
  EXPECT_EQ(a.model_dir, std::filesystem::path("/d"));
  EXPECT_EQ(a.gguf, std::filesystem::path("/g.gguf"));
  EXPECT_EQ(a.model_id, "served");
}

TEST(ServerCommandLine, PresetNamesAndTheirTexts) {
  const std::pair<const char*, PresetName> cases[] = {{"exact", PresetName::kExact},
                                                      {"balanced", PresetName::kBalanced},
                                                      {"fast", PresetName::kFast},
                                                      {"demo", PresetName::kDemo}};
  for (const auto& [text, preset] : cases) {
    auto parsed = parse({"--preset", text});
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(parsed.args().preset, preset);
    EXPECT_EQ(preset_name_text(preset), text);
  }
}

TEST(ServerCommandLine, ZeroQueueDepthParsesForStartUpToRefuse) {
  auto parsed = parse({"--queue-depth", "0"});
  ASSERT_TRUE(parsed.ok()) << parsed.err;
  EXPECT_EQ(parsed.args().queue_depth, 0u);
}

TEST(ServerCommandLine, MalformedCommandLinesExitWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", "abc"},
      {"--port", "0x10"},
      {"--port", ""},
      {"--queue-depth", "-1"},
      {"--queue-depth", "1.5"},
      {"--context-size", "4294967296"},
      {"--device", "2147483648"},
      {"--device", "1e3"},
      {"--cache-mb", "18446744073709551616"},
      {"--cache-reserve-mb", "-0"},
      {"--preset", "Balanced"},
      {"--port"},
      {"--no-such-option"},
      {"-m", "x"},
      {"stray-positional"},
      {"--inspect-model", "--verify-model-sha256", "--model-dir", "/d"},
  };
  for (const auto& argv : cases) {
    auto parsed = parse(argv);
    ASSERT_FALSE(parsed.ok()) << ::testing::PrintToString(argv);
    EXPECT_EQ(parsed.status(), 2) << ::testing::PrintToString(argv);
    EXPECT_TRUE(parsed.out.empty());
    EXPECT_NE(parsed.err.find("Usage: parvelin-server"), std::string::npos) << parsed.err;
  }
}

TEST(ServerCommandLine, WrongPresetErrorListsThePossibleValues) {
  auto parsed = parse({"--preset", "Balanced"});
  ASSERT_FALSE(parsed.ok());
  for (const char* name : {"exact", "balanced", "fast", "demo"}) {
    EXPECT_NE(parsed.err.find(name), std::string::npos) << parsed.err;
  }
}

TEST(ServerCommandLine, VerifyWithoutInspectionIsAcceptedWhenModelIsGiven) {
  auto parsed = parse({"--verify-model-sha256", "--model", "m"});
  ASSERT_TRUE(parsed.ok()) << parsed.err;
  EXPECT_TRUE(parsed.args().verify_model_sha256);
  EXPECT_FALSE(parsed.args().inspect_model);
}

TEST(ServerCommandLine, HelpShowsPublicOptionsOnlyAndExitsZero) {
  auto parsed = parse({"--help"});
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.status(), 0);
  EXPECT_TRUE(parsed.err.empty());
  for (const char* shown :
       {"--model", "--preset", "--host", "--port", "--api-key", "--cors-origin", "--queue-depth",
        "--inspect-model", "--verify-model-sha256", "--context-size", "--device", "--cache-mb",
        "--cache-reserve-mb", "Unified .parvelin.gguf model image", "Reviewed runtime policy",
        "PARVELIN_API_KEY", "demo", "8099"}) {
    EXPECT_NE(parsed.out.find(shown), std::string::npos) << shown;
  }
  for (const char* hidden : {"--model-dir", "--gguf", "--model-id"}) {
    EXPECT_EQ(parsed.out.find(hidden), std::string::npos) << hidden;
  }
}

TEST(ServerCommandLine, VersionSwitchesPrintShortAndLongVersions) {
  auto long_form = parse({"--version"});
  ASSERT_FALSE(long_form.ok());
  EXPECT_EQ(long_form.status(), 0);
  EXPECT_EQ(long_form.out, long_version() + "\n");
  auto short_form = parse({"-V"});
  ASSERT_FALSE(short_form.ok());
  EXPECT_EQ(short_form.status(), 0);
  EXPECT_EQ(short_form.out, server_version() + "\n");
}

TEST(ServerCommandLine, VersionTextsHaveTheReleaseForm) {
  const std::string& v = server_version();
  EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2) << v;
  const std::string prefix = v + " (git ";
  const std::string& l = long_version();
  ASSERT_EQ(l.rfind(prefix, 0), 0u) << l;
  std::string revision = l.substr(prefix.size(), 40);
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos) << l;
  const std::string platform = ") linux-x86_64/gfx1152 ROCm ";
  EXPECT_EQ(l.substr(prefix.size() + 40, platform.size()), platform) << l;
  EXPECT_GT(l.size(), prefix.size() + 40 + platform.size()) << l;
}

TEST(ServerCommandLine, ApiKeyFallsBackToTheEnvironment) {
  struct Case {
    const char* env;
    std::vector<std::string> argv;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"from-env", {}, "from-env"},
      {"from-env", {"--api-key", "from-option"}, "from-option"},
      {nullptr, {"--api-key", "from-option"}, "from-option"},
      {nullptr, {}, std::nullopt},
      // An empty variable is still a key, which start-up refuses rather than serving unguarded.
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    ApiKeyEnv env(c.env);
    auto parsed = parse(c.argv);
    ASSERT_TRUE(parsed.ok()) << parsed.err;
    EXPECT_EQ(parsed.args().api_key, c.expected) << (c.env ? c.env : "(unset)");
  }
}

}  // namespace
}  // namespace parvelin::server
