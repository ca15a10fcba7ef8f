// The service at the edges of what clients send and read, in one process on the scripted model:
// request bodies that are not UTF-8, a client that pipelines a request and then leaves, a client
// that asks leave to send its body, and log-probabilities of tokens that split characters or
// whose text an open tool call holds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "engine/tokenizer_byte_level.h"
#include "serve/worker_fixture.h"
#include "server/scripted_service.h"

namespace parvelin::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ClientEdges : public ScriptedService {};

// Read as a strict reader would: valid UTF-8, one JSON document.
json strict_json(const std::string& text) {
  EXPECT_TRUE(is_valid_utf8(text)) << text;
  return json::parse(text);
}

TEST_F(ClientEdges, BodiesThatAreNotUtf8GetAnErrorBodyThatIsUtf8Json) {
  start({}, 0ms);
  const struct {
    const char* name;
    std::string bytes;  // inside the message text
  } cases[] = {
      {"byte FF", "a\xFF"},
      {"truncated sequence", "a\xE4\xB8"},
      {"overlong form", "\xC0\xAF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status_line, body] =
        raw_post(R"({"messages":[{"role":"user","content":")" + c.bytes + R"("}]})");
    EXPECT_EQ(status_line, "HTTP/1.1 400 Bad Request");
    const json error = strict_json(body)["error"];
    EXPECT_EQ(error["code"], "invalid_json");
    EXPECT_TRUE(error["message"].get<std::string>().starts_with(
        "Failed to parse the request body as JSON: "))
        << error;
  }
}

// The second request waits in the connection while the first is answered; the client's close
// behind it still cancels the first.
TEST_F(ClientEdges, ClientThatPipelinesARequestAndLeavesCancelsWithinOneToken) {
  serve::testing::LogCapture logs;
  start({}, 20ms);
  RawConnection client(port());
  client.post_chat(chat_body(false, 500));
  for (int i = 0; i < 500 && decode_steps_.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(decode_steps_.load(), 3u);
  ASSERT_TRUE(client.write_all("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);  // the server has taken the second request in
  const uint64_t steps_at_close = decode_steps_.load();
  client.close();

  std::optional<serve::LogEvent> finished;
  for (int i = 0; i < 1000 && !finished; ++i) {
    for (const auto& event : logs.events()) {
      if (event.message == "generation finished") finished = event;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(finished) << "the generation did not end";
  EXPECT_EQ(serve::testing::text_field(*finished, "outcome"), "client_disconnected");
  EXPECT_LE(serve::testing::count_field(*finished, "generated_tokens"), steps_at_close + 1);
}

// curl sends "Expect: 100-continue" with bodies over 1 MiB and waits for the interim answer
// before it sends the body.
TEST_F(ClientEdges, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  start({}, 0ms);
  std::string body = chat_body(false, 1);
  body += std::string(1'500'000 - body.size(), ' ');
  RawConnection client(port());
  client.write_all(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  ASSERT_TRUE(client.read_until("\r\n\r\n")) << client.received();
  EXPECT_EQ(client.received(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.write_all(body));
  const std::string& answer = client.read_to_end();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find(R"("finish_reason":"length")"), std::string::npos) << answer;
}

// The scripted reply after the prompt's "<think>\n", one token per entry; then end of turn.
std::vector<TokenId> reply_tokens(const std::vector<std::string>& pieces) {
  std::vector<std::string> vocabulary = scripted_vocabulary();
  for (std::string& token : vocabulary) token = decode_byte_level_token(token, byte_level_tables());
  std::vector<TokenId> tokens;
  for (const std::string& piece : pieces) {
    const auto entry = std::find(vocabulary.begin() + 256, vocabulary.end(), piece);
    tokens.push_back(entry != vocabulary.end() ? static_cast<TokenId>(entry - vocabulary.begin())
                                               : TokenId{static_cast<unsigned char>(piece.at(0))});
  }
  return tokens;
}

// What a response delivered: the text in order of delivery (reasoning and content) and the
// records' bytes joined, with the number of records.
struct Delivered {
  std::string text;
  std::string record_bytes;
  size_t records = 0;
  uint64_t completion_tokens = 0;
};

void add_records(Delivered& d, const json& logprobs) {
  for (const json& record : logprobs["content"]) {
    ++d.records;
    for (const json& byte : record["bytes"]) d.record_bytes += static_cast<char>(byte.get<int>());
  }
}

Delivered read_completion(const std::string& body) {
  const json reply = strict_json(body);
  const json& choice = reply["choices"][0];
  Delivered d;
  d.text = choice["message"].value("reasoning_content", "") +
           choice["message"]["content"].get<std::string>();
  if (choice.contains("logprobs")) add_records(d, choice["logprobs"]);
  d.completion_tokens = reply["usage"]["completion_tokens"].get<uint64_t>();
  return d;
}

Delivered read_stream(const std::string& body) {
  Delivered d;
  size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    const size_t end = body.find("\n\n", at);
    const std::string data = body.substr(at + 6, end - at - 6);
    at = end;
    if (data == "[DONE]") break;
    const json chunk = strict_json(data);
    if (chunk.contains("usage")) d.completion_tokens = chunk["usage"]["completion_tokens"];
    if (chunk["choices"].empty()) continue;
    const json& choice = chunk["choices"][0];
    d.text += choice["delta"].value("reasoning_content", "");
    d.text += choice["delta"].value("content", "");
    if (choice.contains("logprobs")) add_records(d, choice["logprobs"]);
  }
  return d;
}

TEST_F(ClientEdges, EveryTokenThatReachesTheTextKeepsItsLogprobRecordOnce) {
  const struct {
    const char* name;
    std::vector<std::string> reply;
    size_t text_tokens;  // the reply's tokens that produce text
  } cases[] = {
      {"characters split over tokens around a marker",
       {"a", "\xC3", "\xA9", "</think>", "\xE4", "\xB8", "\xAD", "b", "\xF0", "\x9F", "\x98",
        "\x80", "."},
       12},
      {"an ill-formed byte and a character cut at the end",
       {"</think>", "x", "\xFF", "y", "\xE4", "\xB8"},
       5},
      {"text with the lead byte of a character in one token",
       {"a", " \xE4", "\xB8", "\xAD", "</think>", "b", " \xE4", "\xB8", "\xAD"},
       8},
      {"line breaks held back inside a token", {"</think>", "a", ".\n\n", "b", ".\n\n"}, 4},
      // The call's text, with the line breaks held before it, goes out only when the call ends.
      {"a think marker inside an open call",
       {"</think>", "a", ".\n\n", "<tool_call>", "f", "\xC3", "\xA9", "</think>", "b"},
       7},
      {"a call still open at the end",
       {"</think>", "a", ".\n\n", "<tool_call>", "f", "\xC3", "\xA9"},
       6},
  };
  std::vector<TokenId> reply;
  const std::vector<std::string> vocabulary = scripted_vocabulary();
  const TokenId think = static_cast<TokenId>(
      std::find(vocabulary.begin() + 256, vocabulary.end(), "<think>") - vocabulary.begin());
  const TokenId end_of_turn = static_cast<TokenId>(
      std::find(vocabulary.begin() + 256, vocabulary.end(), "<|im_end|>") - vocabulary.begin());
  factory_.script->next = [&reply, think, end_of_turn](const std::vector<TokenId>& held) {
    const auto opened = std::find(held.rbegin(), held.rend(), think);
    const size_t k = static_cast<size_t>(opened - held.rbegin());  // tokens after "<think>"
    return k >= 1 && k - 1 < reply.size() ? reply[k - 1] : end_of_turn;
  };
  start({}, 0ms);
  for (const auto& c : cases) {
    reply = reply_tokens(c.reply);
    std::string generated;
    for (const std::string& piece : c.reply) {
      if (piece != "</think>") generated += piece;
    }
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stream ? ", streamed" : ", one body"));
      // A prompt of its own each time, so that no request starts from the last one's logits.
      const std::string ask = std::string(c.name) + (stream ? " streamed" : "");
      const auto answer =
          post(R"({"messages":[{"role":"user","content":")" + ask + R"("}],"logprobs":true)" +
               (stream ? R"(,"stream":true,"stream_options":{"include_usage":true}})" : "}"));
      ASSERT_EQ(answer.result_int(), 200) << answer.body();
      const Delivered d = stream ? read_stream(answer.body()) : read_completion(answer.body());
      EXPECT_EQ(d.completion_tokens, c.reply.size());
      EXPECT_EQ(d.text, lossy_utf8(generated));
      EXPECT_EQ(d.record_bytes, generated);
      EXPECT_EQ(d.records, c.text_tokens);
    }
  }
}

}  // namespace
}  // namespace parvelin::testing
