// A tiny HTTP/1.1 client for tests against a server on 127.0.0.1; every read and write gives up
// after a few seconds so a faulty server cannot hang the test.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace parvelin::serve::testing {

namespace beast = boost::beast;
namespace http = beast::http;
using Response = http::response<http::string_body>;
using Fields = std::vector<std::pair<std::string, std::string>>;

class TestClient {
 public:
  explicit TestClient(uint16_t port) : socket_(context_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    timeval limit{5, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }

  Response send(http::verb method, const std::string& target, const Fields& fields = {},
                std::string body = {}) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : fields) request.set(name, value);
    request.body() = std::move(body);
    request.prepare_payload();
    http::write(socket_, request);
    return read();
  }

  Response read() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    if (head_) parser.skip(true);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  // The next response belongs to a HEAD request: it has no body.
  void expect_head() { head_ = true; }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
  bool head_ = false;
};

}  // namespace parvelin::serve::testing
