// The HTTP rules that need no socket: bearer tokens, the key comparison, JSON media types, CORS
// origins and the error bodies.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "serve/api/error_body.h"
#include "serve/http/cors.h"
#include "serve/http/http_auth.h"

namespace parvelin::serve {
namespace {

// Each row pairs a raw Authorization value with the token `bearer_token` must return, and an empty
// token marks a refusal. The scheme matches in any letter case. Anything other than exactly one
// space after the scheme, a missing token, or a control or non-ASCII byte in the token yields
// empty.
TEST(BearerToken, AcceptsOnlySchemeOneSpaceToken) {
  struct Case {
    std::string header;
    std::string token;
  };
  const Case cases[] = {
      {"Bearer sk-1", "sk-1"},
      {"bearer sk-1", "sk-1"},
      {"BEARER sk-1", "sk-1"},
      {"bEaReR sk-1", "sk-1"},
      {"Bearer  sk-1", " sk-1"},  // the second space belongs to the token
      {"Bearer sk-1 ", "sk-1 "},  // nothing is trimmed
      {"Bearer sk\t1", "sk\t1"},  // a tab inside the value is allowed
      {"Bearer\tsk-1", ""},       // a tab does not separate
      {"Bearer", ""},
      {"Bearer ", ""},
      {"Basic sk-1", ""},
      {"Bearers sk-1", ""},
      {"Bearer sk-\x01", ""},      // control byte
      {"Bearer sk-\xc3\xa9", ""},  // non-ASCII byte
      {"", ""},
  };
  // The header is streamed into the failure message so a failing row names its own input.
  for (const Case& c : cases) {
    EXPECT_EQ(bearer_token(c.header), c.token) << c.header;
  }
}

// `keys_match` must demand both equal length and equal bytes, as the prefix cases in both argument
// orders show.
TEST(KeysMatch, OnlyTheSameBytesOfTheSameLengthMatch) {
  // Identical keys match, and two empty keys count as identical.
  EXPECT_TRUE(keys_match("sk-secret", "sk-secret"));
  EXPECT_TRUE(keys_match("", ""));
  EXPECT_FALSE(keys_match("sk-secre", "sk-secret"));  // prefix
  EXPECT_FALSE(keys_match("sk-secret", "sk-secre"));
  // A single differing letter case at the end is enough to refuse.
  EXPECT_FALSE(keys_match("sk-secreT", "sk-secret"));
  EXPECT_FALSE(keys_match("", "sk-secret"));
  // A missing byte reads as 0, so a trailing NUL must still be told apart by the lengths.
  EXPECT_FALSE(keys_match(std::string("sk\0", 3), "sk"));
}

// `check_api_key` returns no response when the request may pass and a ready 401 response when it
// must be refused.
TEST(CheckApiKey, RefusesWithTheFixedBodyAndChallenge) {
  const std::optional<std::string> key = "sk-secret";
  // With no configured key even an empty header set passes, so an unset key turns the check off.
  EXPECT_FALSE(check_api_key(std::nullopt, {}).has_value());
  // A matching bearer token passes, so the optional stays empty.
  EXPECT_FALSE(check_api_key(key, {{"Authorization", "Bearer sk-secret"}}).has_value());
  // Every set here must be refused: no header, a prefix of the key, a trailing space that
  // `bearer_token` keeps as part of the token, another scheme, and a wrong header placed before
  // the right one.
  const HttpHeaders refused[] = {
      {},
      {{"authorization", "Bearer sk-secre"}},
      {{"authorization", "Bearer sk-secret "}},
      {{"authorization", "Token sk-secret"}},
      // Only the first authorization header counts.
      {{"authorization", "Bearer wrong"}, {"authorization", "Bearer sk-secret"}},
  };
  for (const HttpHeaders& headers : refused) {
    const auto response = check_api_key(key, headers);
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 401u);
    // The refusal body is the same for every case, so it does not reveal whether the header was
    // missing or wrong.
    EXPECT_EQ(response->body,
              R"({"error":{"code":"invalid_api_key","message":"invalid or missing API key",)"
              R"("type":"server_error"}})");
    // The 401 also carries a Bearer challenge naming the realm.
    EXPECT_EQ(find_header(response->headers, "WWW-Authenticate"), "Bearer realm=\"parvelin\"");
  }
}

TEST(JsonContentType, AcceptsJsonAndTheJsonSuffixOnly) {
  // Type and subtype compare without regard to case, and parameters after ';' are ignored. A
  // "+json" suffix counts only in the application subtype with a non-empty name before it. A bare
  // "json" prefix or a suffix in the middle is refused.
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/vnd.api+json", true},
      {"application/problem+json;q=1", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/+json", false},
      {"application/json+xml", false},
      {"", false},
  };
  // The value is streamed into the failure message so the failing row is named.
  for (const auto& [value, accepted] : cases) {
    EXPECT_EQ(is_json_content_type(value), accepted) << value;
  }
}

TEST(CorsOrigins, RefusesWildcardAndControlBytesAndKeepsTheRestUnchanged) {
  // Origins are not checked as URLs, so a bare host and even a tab survive and come back unchanged
  // and in order.
  auto accepted = parse_cors_origins({"http://localhost:3000", "example.com", "a\tb"});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, (std::vector<std::string>{"http://localhost:3000", "example.com", "a\tb"}));

  // One wildcard refuses the whole list, even next to valid entries.
  auto wildcard = parse_cors_origins({"http://ok", "*"});
  ASSERT_FALSE(wildcard);
  EXPECT_EQ(wildcard.error().message(), "wildcard CORS origins are not supported");

  auto line_feed = parse_cors_origins({"http://a\nb"});
  ASSERT_FALSE(line_feed);
  // The error quotes the origin with its line feed escaped, and names the header-value parse as
  // the cause.
  EXPECT_EQ(line_feed.error().message(),
            "invalid CORS origin \"http://a\\nb\": failed to parse header value");

  // DEL is refused like the other control bytes, although tab is allowed.
  auto del = parse_cors_origins({"http://a\x7f"});
  ASSERT_FALSE(del);
}

TEST(ErrorBody, CompactWithMembersCodeMessageTypeAndEscapedText) {
  // The message holds a quote and a line feed, which must come out escaped in the JSON below.
  const HttpResponse response = error_response(503, "say \"hi\"\n", "not_ready");
  EXPECT_EQ(response.status, 503u);
  // The JSON media type is set on the response, not only the body.
  EXPECT_EQ(find_header(response.headers, "content-type"), "application/json");
  // The members appear in the order code, message, type, with no whitespace between tokens.
  EXPECT_EQ(response.body,
            R"({"error":{"code":"not_ready","message":"say \"hi\"\n","type":"server_error"}})");
}

TEST(JsonRejection, MapsEachKindToItsStatusCodeAndMessage) {
  struct Case {
    BodyRejection rejection;
    unsigned status;
    std::string code;
    std::string message;
  };
  // Syntax, data and read failures map to 400 and append their detail after a fixed prefix. A
  // content-type failure maps to 415 and a size failure to 413, and both ignore the detail, which
  // is empty here.
  const Case cases[] = {
      {{BodyRejectionKind::kSyntax, "expected value at line 1 column 1"},
       400,
       "invalid_json",
       "Failed to parse the request body as JSON: expected value at line 1 column 1"},
      {{BodyRejectionKind::kData, "messages: invalid type"},
       400,
       "invalid_request",
       "Failed to deserialize the JSON body into the target type: messages: invalid type"},
      {{BodyRejectionKind::kContentType, ""},
       415,
       "invalid_request",
       "Expected request with `Content-Type: application/json`"},
      {{BodyRejectionKind::kTooLarge, ""},
       413,
       "request_too_large",
       "Failed to buffer the request body: length limit exceeded"},
      {{BodyRejectionKind::kReadFailed, "end of stream"},
       400,
       "invalid_request",
       "Failed to buffer the request body: end of stream"},
  };
  for (const Case& c : cases) {
    const HttpResponse response = json_rejection_response(c.rejection);
    EXPECT_EQ(response.status, c.status) << c.message;
    // Plain concatenation builds the expected body; this works because none of these messages
    // contains a character JSON would escape.
    EXPECT_EQ(response.body, R"({"error":{"code":")" + c.code + R"(","message":")" + c.message +
                                 R"(","type":"server_error"}})");
  }
}

}  // namespace
}  // namespace parvelin::serve
