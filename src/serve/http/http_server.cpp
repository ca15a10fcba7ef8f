#include "serve/http/http_server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <mutex>
#include <thread>

#include "common/os_error.h"

namespace parvelin::serve {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

HttpRequest to_request(const http::request<http::string_body>& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  const std::string_view target = message.target();
  request.path = std::string(target.substr(0, target.find('?')));
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = message.body();
  return request;
}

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

// Writes the pieces of a streamed body as chunks until it ends or the client goes; the connection
// is not reused afterwards. Dropping the body tells its producer the client is gone.
void write_streamed(tcp::socket& socket, HttpResponse response) {
  std::shared_ptr<StreamedBody> body = std::move(response.stream);
  http::response<http::empty_body> head{static_cast<http::status>(response.status), 11};
  for (auto& [name, value] : response.headers) head.insert(name, value);
  head.keep_alive(false);
  head.chunked(true);
  http::response_serializer<http::empty_body> serializer{head};
  beast::error_code ec;
  http::write_header(socket, serializer, ec);
  while (!ec) {
    std::optional<std::string> piece = body->next();
    if (!piece) break;
    if (piece->empty()) continue;
    asio::write(socket, http::make_chunk(asio::buffer(*piece)), ec);
  }
  if (!ec) asio::write(socket, http::make_chunk_last(), ec);
}

// Bytes of an unread request body swallowed after the answer before the socket is closed.
constexpr size_t kLingerDrainLimit = 4 * kRequestBodyLimit;

// Closing with unread input would reset the connection and could destroy the answer before the
// client reads it (a refused oversized body), so the rest of the input is read and dropped first.
void close_gracefully(tcp::socket& socket) {
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char scratch[16384];
  for (size_t drained = 0; !ec && drained < kLingerDrainLimit;) {
    drained += socket.read_some(asio::buffer(scratch), ec);
  }
}

struct Connection {
  tcp::socket socket;
  std::thread thread;
  std::atomic<bool> done{false};
};

// Answers requests until the client closes, asks to close, or a request cannot be read whole.
void serve_connection(Connection& connection, const HttpRouter& router) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kRequestBodyLimit);
    beast::error_code ec;
    http::read(connection.socket, buffer, parser, ec);
    bool keep_alive = true;
    HttpRequest request = to_request(parser.get());
    if (ec == http::error::body_limit) {
      request.body_too_large = true;
      keep_alive = false;  // the rest of the body is unread
    } else if (ec && parser.is_header_done()) {
      request.body_error = ec.message();
      keep_alive = false;
    } else if (ec) {
      return;
    } else {
      keep_alive = parser.get().keep_alive();
    }
    const bool head = request.method == "HEAD";
    HttpResponse response = router.handle(request);
    if (response.stream && !head) {
      write_streamed(connection.socket, std::move(response));
      break;
    }
    auto message = to_message(std::move(response), head, keep_alive);
    http::write(connection.socket, message, ec);
    if (ec || !keep_alive) break;
  }
  close_gracefully(connection.socket);
}

}  // namespace

struct HttpServer::Impl {
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::shared_ptr<const HttpRouter> router;
  std::thread accept_thread;
  std::mutex mutex;
  std::list<Connection> connections;
  bool stopping = false;

  void accept_loop() {
    for (;;) {
      tcp::socket socket(context);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      std::lock_guard lock(mutex);
      if (stopping) return;
      reap_finished();
      if (ec) continue;
      Connection& connection = connections.emplace_back(std::move(socket));
      connection.thread = std::thread([this, &connection] {
        serve_connection(connection, *router);
        connection.done = true;
      });
    }
  }

  // Joins the threads of connections that have ended; called under the mutex.
  void reap_finished() {
    for (auto it = connections.begin(); it != connections.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = connections.erase(it);
    }
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

namespace {

// The OS's own text of a failed call, as the rest of the program shows system errors.
Error system_error(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error(os_error_text(ec.value()));
  return Error(ec.message());
}

// Opens, binds and listens on one resolved address.
beast::error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

Expected<std::unique_ptr<HttpServer>> HttpServer::bind(const std::string& host, uint16_t port) {
  auto impl = std::make_unique<Impl>();
  const std::string address = host + ":" + std::to_string(port);
  const auto bind_failure = [&](Error cause) {
    return unexpected(Error("binding " + address, std::move(cause)));
  };
  beast::error_code ec;
  tcp::resolver resolver(impl->context);
  const auto endpoints =
      resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return bind_failure(system_error(ec));
  if (endpoints.empty()) return bind_failure(Error("could not resolve to any address"));
  for (const auto& entry : endpoints) {
    ec = listen_on(impl->acceptor, entry.endpoint());
    if (!ec) break;
  }
  if (ec) return bind_failure(system_error(ec));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::serve(std::shared_ptr<const HttpRouter> router) {
  impl_->router = std::move(router);
  Impl* raw = impl_.get();
  impl_->accept_thread = std::thread([raw] { raw->accept_loop(); });
}

Expected<std::unique_ptr<HttpServer>> HttpServer::start(const std::string& host, uint16_t port,
                                                        std::shared_ptr<const HttpRouter> router) {
  auto server = bind(host, port);
  if (server) (*server)->serve(std::move(router));
  return server;
}

uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void HttpServer::stop() { close_connections(SHUT_RDWR); }

void HttpServer::drain() { close_connections(SHUT_RD); }

void HttpServer::close_connections(int how) {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Shutting the descriptors down wakes the blocked accept and reads; a connection shut for
    // reading still writes the answer it is working on.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (Connection& connection : impl_->connections) {
      ::shutdown(connection.socket.native_handle(), how);
    }
  }
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  for (Connection& connection : impl_->connections) connection.thread.join();
  impl_->connections.clear();
}

}  // namespace parvelin::serve
