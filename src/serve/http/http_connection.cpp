#include "serve/http/http_connection.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <future>
#include <utility>

#include "serve/api/error_body.h"

namespace parvelin::serve {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Bytes asked of the socket per read.
constexpr std::size_t kReadChunk = 16 * 1024;

http::response<http::string_body> to_message(HttpResponse response, bool head, bool keep_alive) {
  http::response<http::string_body> message{static_cast<http::status>(response.status), 11};
  for (auto& [name, value] : response.headers) message.insert(name, value);
  message.keep_alive(keep_alive);
  if (head) {
    message.content_length(response.body.size());
  } else {
    message.body() = std::move(response.body);
    message.prepare_payload();
  }
  return message;
}

// The head of a streamed answer after which the connection closes: chunked to an HTTP/1.1
// client, and to an HTTP/1.0 one (which knows no chunked coding) a body that ends with the close.
std::string stream_head(const HttpResponse& response, bool chunked) {
  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " +
      std::string(http::obsolete_reason(static_cast<http::status>(response.status))) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  head += chunked ? "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                  : "Connection: close\r\n\r\n";
  return head;
}

std::string chunk(const std::string& piece) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return size + piece + "\r\n";
}

// Ends a streamed body when its answer is over, however it ends, and waits for what produces it:
// the answer's handler is what the server waits for when it stops, and the producer must not
// outlive it.
struct StreamEnd {
  std::shared_ptr<StreamedBody> body;
  ~StreamEnd() { body->finish(); }
};

// The interim answer to a client that waits for leave to send its body.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool client_went_away(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

HttpConnection::HttpConnection(tcp::socket socket, ConnectionHost& host)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), host_(host) {}

void HttpConnection::start() { read_request(); }

void HttpConnection::read_request() {
  if (draining_) return close_gracefully();
  const HttpLimits& limits = host_.limits();
  reader_.emplace(limits.max_header_bytes, kRequestBodyLimit);
  timed_out_ = false;
  phase_ = Phase::kIdle;
  // A new connection owes its first request within the header time.
  arm_timer(requests_ == 0 ? limits.header_timeout : limits.idle_timeout);
  if (buffer_.size() > 0) return on_read({});  // the next request has begun already
  read_more();
}

void HttpConnection::read_more() {
  socket_.async_read_some(
      buffer_.prepare(kReadChunk),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->buffer_.commit(n);
        self->on_read(ec);
      });
}

void HttpConnection::on_read(const boost::system::error_code& ec) {
  if (phase_ == Phase::kClosed) return;
  try {
    take_input(ec);
  } catch (...) {
    fail();
  }
}

void HttpConnection::take_input(const boost::system::error_code& ec) {
  if (timed_out_) {
    if (phase_ == Phase::kHeader) {
      return refuse(408, "Timed out reading the request headers", "request_timeout");
    }
    if (phase_ == Phase::kBody) {
      return refuse(408, "Timed out reading the request body", "request_timeout");
    }
    return close();
  }
  if (ec) {
    if (reader_->head_done() && !client_went_away(ec)) {
      return dispatch(false, false, ec.message());
    }
    return close();
  }
  const HttpLimits& limits = host_.limits();
  if (phase_ == Phase::kIdle) {
    phase_ = Phase::kHeader;
    if (requests_ > 0) arm_timer(limits.header_timeout);
  }
  RequestReader::Step step = reader_->read(buffer_);
  for (;;) {
    switch (step) {
      case RequestReader::Step::kNeedMore:
        return read_more();
      case RequestReader::Step::kRefused:
        return answer_refusal();
      case RequestReader::Step::kBodyTooLarge:
        return dispatch(false, true, std::nullopt);
      case RequestReader::Step::kComplete:
        return dispatch(reader_->keep_alive(), false, std::nullopt);
      case RequestReader::Step::kHeadRead:
        break;
    }
    // What has arrived of the body is read first: a request that arrived whole goes to its route.
    const bool body_begun = buffer_.size() > 0;
    step = reader_->read(buffer_);
    if (step != RequestReader::Step::kNeedMore) continue;
    // Whatever its body, a request its headers condemn gets the same answer: it is given before
    // the rest of the body is asked for or read, so a client without the key cannot make the
    // server hold one.
    const HttpRequest& head = reader_->head();
    if (auto refused = host_.router().refusal_by_headers(head)) {
      return answer_unread(std::move(*refused), head.method == "HEAD");
    }
    phase_ = Phase::kBody;
    arm_timer(limits.body_timeout);
    // A client that already sent some of its body is not waiting to be asked for it.
    if (reader_->expects_continue() && !body_begun) return send_continue();
    return read_more();
  }
}

// A request the reader refused is answered without reading further; the answer carries the CORS
// headers of its origin when its head was read whole.
void HttpConnection::answer_refusal() {
  const ReadRefusal& refusal = reader_->refusal();
  if (!refusal.head_read) return answer_unread(refusal.response, false);
  const HttpRequest& head = reader_->head();
  answer_unread(host_.router().with_cors(head, refusal.response), head.method == "HEAD");
}

// An exception in this connection's own work ends the connection, never the server: a request
// not yet answered gets a 500 first.
void HttpConnection::fail() {
  try {
    if (phase_ == Phase::kIdle || phase_ == Phase::kHeader || phase_ == Phase::kBody) {
      return answer_unread(error_response(500, "internal server error", "internal_error"), false);
    }
  } catch (...) {
  }
  close();
}

// A client that asked whether to send its body (curl does for large ones) would otherwise wait
// for its own timeout before sending it. The body is read only after the interim answer is out,
// so the final answer can never overtake it.
void HttpConnection::send_continue() {
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      if (self->phase_ == Phase::kClosed) return;
                      // A body timeout cancels the write: on_read answers 408 for it.
                      if (self->timed_out_) return self->on_read({});
                      if (ec) return self->close();
                      self->read_more();
                    });
}

void HttpConnection::dispatch(bool keep_alive, bool body_too_large,
                              std::optional<std::string> body_error) {
  stop_timer();
  phase_ = Phase::kAnswering;
  ++requests_;
  HttpRequest request = reader_->take_request();
  const bool chunked = reader_->takes_chunked();
  reader_.reset();
  request.body_too_large = body_too_large;
  request.body_error = std::move(body_error);
  client_ = std::make_shared<ClientWatch>();
  request.client = client_;
  watch_client(requests_);
  try {
    host_.run_handler(
        [self = shared_from_this(), request = std::move(request), keep_alive, chunked]() mutable {
          self->answer(std::move(request), keep_alive, chunked);
        });
  } catch (const std::exception&) {
    close();  // no thread for the handler
  }
}

// A client that closes or resets its connection while its request is answered is gone. Bytes it
// sends meanwhile (a pipelined request) are taken into the input buffer, to be parsed once the
// answer is written, and the watch goes on: a client that sends more and then leaves is gone too.
void HttpConnection::watch_client(uint64_t request) {
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(),
                                              request](const boost::system::error_code& ec) {
    if (ec || self->phase_ != Phase::kAnswering || self->requests_ != request) return;
    const ssize_t n = self->hold_input();
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
      return self->watch_client(request);
    }
    self->client_gone();
  });
}

// Reads what has arrived without waiting: into the input buffer while it holds less than one
// largest request, beyond that into scrap, and then the connection closes after its answer, as
// the requests that follow can no longer be parsed. Returns what recv returned.
ssize_t HttpConnection::hold_input() {
  const int fd = socket_.native_handle();
  if (buffer_.size() < host_.limits().max_header_bytes + kRequestBodyLimit) {
    const auto space = buffer_.prepare(kReadChunk);
    const ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) buffer_.commit(static_cast<std::size_t>(n));
    return n;
  }
  char scrap[kReadChunk];
  const ssize_t n = ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
  if (n > 0) input_dropped_ = true;
  return n;
}

void HttpConnection::client_gone() { close(); }

void HttpConnection::refuse(unsigned status, const std::string& message, const std::string& code) {
  answer_unread(error_response(status, message, code), false);
}

// What is left of the request, its body included, is never parsed or kept: it stands where the
// next request would begin, so the connection closes after the answer (dropping what still comes).
void HttpConnection::answer_unread(HttpResponse response, bool head) {
  stop_timer();
  phase_ = Phase::kAnswering;
  reader_.reset();
  write_answer(std::make_shared<Message>(to_message(std::move(response), head, false)), false);
}

void HttpConnection::write_answer(std::shared_ptr<Message> message, bool keep_alive) {
  if (phase_ != Phase::kAnswering) return;
  arm_timer(host_.limits().write_timeout);
  http::async_write(socket_, *message,
                    [self = shared_from_this(), message, keep_alive](
                        const boost::system::error_code& ec, std::size_t) {
                      if (self->phase_ == Phase::kClosed) return;
                      self->stop_timer();
                      if (ec) return self->close();
                      self->after_answer(keep_alive);
                    });
}

void HttpConnection::after_answer(bool keep_alive) {
  client_.reset();
  if (!keep_alive || draining_ || input_dropped_) return close_gracefully();
  boost::system::error_code ignored;
  socket_.cancel(ignored);  // ends the watch on the client
  read_request();
}

// Closing with unread input would reset the connection and could destroy the answer before the
// client reads it (a refused oversized request), so the rest of the input is read and dropped
// for a while first.
void HttpConnection::close_gracefully() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosing;
  client_.reset();
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  arm_timer(host_.limits().linger_timeout);
  drain_input();
}

void HttpConnection::drain_input() {
  socket_.async_read_some(
      buffer_.prepare(kReadChunk),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        if (self->phase_ != Phase::kClosing) return;
        if (ec) return self->close();
        self->buffer_.commit(n);
        self->buffer_.consume(self->buffer_.size());
        self->drain_input();
      });
}

void HttpConnection::close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  stop_timer();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (client_) client_->mark_gone();
  client_.reset();
  host_.connection_closed(*this);
}

void HttpConnection::drain() {
  draining_ = true;
  if (phase_ == Phase::kIdle || phase_ == Phase::kHeader || phase_ == Phase::kBody) close();
}

void HttpConnection::abort() { close(); }

void HttpConnection::arm_timer(std::chrono::milliseconds after) {
  const uint64_t serial = ++timer_serial_;
  timer_.expires_after(after);
  timer_.async_wait([self = shared_from_this(), serial](const boost::system::error_code& ec) {
    if (ec || serial != self->timer_serial_) return;
    self->on_timer();
  });
}

void HttpConnection::stop_timer() {
  ++timer_serial_;
  timer_.cancel();
}

void HttpConnection::on_timer() {
  switch (phase_) {
    case Phase::kIdle:
    case Phase::kHeader:
    case Phase::kBody: {
      // The pending read ends cancelled and answers for the phase it was in.
      timed_out_ = true;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      return;
    }
    case Phase::kAnswering:  // a write the client does not take
    case Phase::kClosing:    // the linger time is over
      return close();
    case Phase::kClosed:
      return;
  }
}

// Runs on the handler's thread, where nothing may escape: an answer that cannot be made or
// written ends its connection.
void HttpConnection::answer(HttpRequest request, bool keep_alive, bool chunked) {
  try {
    respond(std::move(request), keep_alive, chunked);
  } catch (...) {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }
}

void HttpConnection::respond(HttpRequest request, bool keep_alive, bool chunked) {
  const bool head = request.method == "HEAD";
  std::shared_ptr<ClientWatch> client = request.client;
  HttpResponse response;
  try {
    response = host_.router().handle(request);
  } catch (...) {
    response = error_response(500, "internal server error", "internal_error");
  }
  if (response.stream) {
    const StreamEnd end{response.stream};
    if (head) {
      response.stream.reset();
    } else {
      if (client) {
        client->on_gone([body = std::weak_ptr<StreamedBody>(response.stream)] {
          if (auto alive = body.lock()) alive->abandon();
        });
      }
      return stream_answer(std::move(response), chunked);
    }
  }
  auto message = std::make_shared<Message>(to_message(std::move(response), head, keep_alive));
  asio::post(socket_.get_executor(), [self = shared_from_this(), message, keep_alive] {
    self->write_answer(message, keep_alive);
  });
}

// Writes the pieces of a streamed body until it ends or the client goes; the connection is not
// reused afterwards. Dropping the body tells its producer the client is gone.
void HttpConnection::stream_answer(HttpResponse response, bool chunked) {
  std::shared_ptr<StreamedBody> body = std::move(response.stream);
  bool ok = write_and_wait(stream_head(response, chunked));
  while (ok) {
    std::optional<std::string> piece = body->next();
    if (!piece) break;
    if (piece->empty()) continue;
    ok = write_and_wait(chunked ? chunk(*piece) : std::move(*piece));
  }
  if (ok && chunked) ok = write_and_wait("0\r\n\r\n");
  body.reset();
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close_gracefully(); });
}

bool HttpConnection::write_and_wait(std::string bytes) {
  std::promise<bool> done;
  std::future<bool> result = done.get_future();
  auto data = std::make_shared<std::string>(std::move(bytes));
  asio::post(socket_.get_executor(), [self = shared_from_this(), data, &done] {
    if (self->phase_ != Phase::kAnswering) return done.set_value(false);
    self->arm_timer(self->host_.limits().write_timeout);
    asio::async_write(self->socket_, asio::buffer(*data),
                      [self, data, &done](const boost::system::error_code& ec, std::size_t) {
                        if (self->phase_ == Phase::kClosed) return done.set_value(false);
                        self->stop_timer();
                        if (ec) {
                          self->close();
                          return done.set_value(false);
                        }
                        done.set_value(true);
                      });
  });
  return result.get();
}

}  // namespace parvelin::serve
