// One client connection of the HTTP server. Reading requests, the timers and every write run on
// the server's network thread without blocking it; only a request that has arrived whole gets a
// thread of its own, for its handler (which may wait for the engine) and, for an event stream, for
// pulling the pieces of the body. A request its headers already refuse is answered on the network
// thread before any of its body is asked for or read, and its connection closes; so is one whose
// line, headers or body framing RFC 9112 refuses. No exception raised for one connection ends
// more than that connection.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "serve/http/http_limits.h"
#include "serve/http/http_router.h"
#include "serve/http/request_reader.h"

namespace parvelin::serve {

class HttpConnection;

// What a connection needs of its server.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual const HttpLimits& limits() const = 0;
  virtual const HttpRouter& router() const = 0;
  // Runs `work` on a thread of its own, joined when the server stops.
  virtual void run_handler(std::function<void()> work) = 0;
  // On the network thread, once, when the socket has been closed.
  virtual void connection_closed(HttpConnection& connection) = 0;
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(boost::asio::ip::tcp::socket socket, ConnectionHost& host);

  // The following run on the network thread.
  void start();
  // No further request is read: a connection waiting for or reading one closes now, one being
  // answered closes after its answer.
  void drain();
  // Closes now; a handler still running learns that its client is gone.
  void abort();

 private:
  enum class Phase { kIdle, kHeader, kBody, kAnswering, kClosing, kClosed };
  using Message = boost::beast::http::response<boost::beast::http::string_body>;

  void read_request();
  void read_more();
  void on_read(const boost::system::error_code& ec);
  void take_input(const boost::system::error_code& ec);
  void answer_refusal();
  void fail();
  void dispatch(bool keep_alive, bool body_too_large, std::optional<std::string> body_error);
  void send_continue();
  void watch_client(uint64_t request);
  ssize_t hold_input();
  void client_gone();
  void refuse(unsigned status, const std::string& message, const std::string& code);
  void answer_unread(HttpResponse response, bool head);
  void write_answer(std::shared_ptr<Message> message, bool keep_alive);
  void after_answer(bool keep_alive);
  void close_gracefully();
  void drain_input();
  void close();
  void arm_timer(std::chrono::milliseconds after);
  void stop_timer();
  void on_timer();

  // On the handler's thread.
  void answer(HttpRequest request, bool keep_alive, bool chunked);
  void respond(HttpRequest request, bool keep_alive, bool chunked);
  void stream_answer(HttpResponse response, bool chunked);
  // Hands `bytes` to the network thread for writing and waits for the outcome.
  bool write_and_wait(std::string bytes);

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  ConnectionHost& host_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestReader> reader_;
  Phase phase_ = Phase::kIdle;
  bool timed_out_ = false;
  bool draining_ = false;
  // Input that arrived during an answer was dropped: the connection is not read further.
  bool input_dropped_ = false;
  uint64_t requests_ = 0;
  uint64_t timer_serial_ = 0;
  std::shared_ptr<ClientWatch> client_;
};

}  // namespace parvelin::serve
