/*
 * Runs an HTTP listener on one io_context driven by a single network thread, handing request
 * handlers to run_task. Impl owns the acceptor and the open connections, acts as their
 * ConnectionHost, and keeps them at most max_connections by accepting only below the cap and
 * resuming when one closes. bind resolves and listens, serve installs the router and starts the
 * thread, and close_connections shuts down in order: on the network thread it closes the acceptor
 * and drains or aborts each connection, then the caller waits for every connection to close and
 * every handler to end before stopping the context and joining the thread.
 */
#include "serve/http/http_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/os_error.h"
#include "serve/http/http_connection.h"
#include "serve/http/task_threads.h"

namespace parvelin::serve {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Pause before accepting again after the accept itself failed (out of descriptors, for one).
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

}  // namespace

struct HttpServer::Impl final : ConnectionHost {
  explicit Impl(HttpLimits limits) : limits_(limits) {}

  // The concurrency hint of 1 matches the single thread that runs this context.
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  asio::steady_timer retry_timer{context};
  const HttpLimits limits_;
  std::shared_ptr<const HttpRouter> router_;
  uint16_t port = 0;
  // Keeps run() from returning while no asynchronous work is pending; reset only at shutdown,
  // after all handlers have ended.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread network_thread;
  // Makes close_connections act once across stop, drain and the destructor; read and written by
  // the calling thread, not the network thread.
  bool stopped = false;

  // Touched on the network thread only.
  std::unordered_map<HttpConnection*, std::weak_ptr<HttpConnection>> open;
  // Set while an accept or its retry wait is outstanding, so a closing connection does not start a
  // second accept.
  bool accept_pending = false;
  bool stopping = false;
  // Points at the promise close_connections waits on while connections remain open during
  // shutdown; cleared once it is fulfilled.
  std::promise<void>* all_closed = nullptr;

  // Handlers still running: stopping waits for them, as they use the router and the connections.
  std::mutex handlers_mutex;
  std::condition_variable handler_ended;
  size_t handlers = 0;

  const HttpLimits& limits() const override { return limits_; }
  // router_ is set by serve before the first accept is posted, so no connection calls this while
  // it is empty.
  const HttpRouter& router() const override { return *router_; }

  void run_handler(std::function<void()> work_item) override {
    {
      std::lock_guard lock(handlers_mutex);
      // Counted before the task is queued, so shutdown cannot see zero while this handler is on
      // its way.
      ++handlers;
    }
    try {
      run_task([this, work_item = std::move(work_item)]() mutable {
        work_item();
        // What the handler holds (its connection, which lives on this server's io_context) is
        // released before stopping may go on and destroy that context.
        work_item = nullptr;
        std::lock_guard lock(handlers_mutex);
        if (--handlers == 0) handler_ended.notify_all();
      });
    } catch (...) {
      std::lock_guard lock(handlers_mutex);
      --handlers;
      throw;
    }
  }

  void connection_closed(HttpConnection& connection) override {
    open.erase(&connection);
    // During shutdown no accept restarts, and the last close fulfils the promise close_connections
    // waits on.
    if (stopping) {
      if (open.empty() && all_closed) {
        all_closed->set_value();
        all_closed = nullptr;
      }
      return;
    }
    if (!accept_pending) accept_next();
  }

  // New connections wait in the listen backlog, without a thread or a buffer, while the cap is
  // reached.
  void accept_next() {
    // E.g. with max_connections 2 and two open, no accept is posted; the next close calls here
    // again.
    if (stopping || open.size() >= limits_.max_connections) return;
    accept_pending = true;
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      accept_pending = false;
      if (stopping) return;
      if (ec) {
        // operation_aborted comes from closing the acceptor at shutdown, so no retry follows.
        if (ec == asio::error::operation_aborted) return;
        // Other failures retry after kAcceptRetryDelay, keeping accept_pending set so a closing
        // connection does not start an accept meanwhile.
        accept_pending = true;
        retry_timer.expires_after(kAcceptRetryDelay);
        retry_timer.async_wait([this](const boost::system::error_code& waited) {
          accept_pending = false;
          // A cancelled wait, as at shutdown, leaves accepting stopped.
          if (!waited) accept_next();
        });
        return;
      }
      auto connection = std::make_shared<HttpConnection>(std::move(socket), *this);
      // The map holds a weak reference only, so it does not by itself keep the connection alive.
      open.emplace(connection.get(), connection);
      connection->start();
      // Asks for the next connection at once; accept_next does nothing when this one filled the
      // cap.
      accept_next();
    });
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// After stop or drain has already run, this call does nothing.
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
  // Address reuse lets a restarted server bind a port whose earlier sockets are still closing.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // On any failed step the acceptor is closed, so the next resolved address can be tried with it.
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

Expected<std::unique_ptr<HttpServer>> HttpServer::bind(const std::string& host, uint16_t port,
                                                       HttpLimits limits) {
  auto impl = std::make_unique<Impl>(limits);
  // Used only in error texts, e.g. host localhost with port 0 gives "binding localhost:0".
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
  // Endpoints are tried in the resolver's order and the first that listens is kept; if none does,
  // ec holds the last failure.
  for (const auto& entry : endpoints) {
    ec = listen_on(impl->acceptor, entry.endpoint());
    if (!ec) break;
  }
  if (ec) return bind_failure(system_error(ec));
  // Read back from the socket, so a requested port of 0 reports the port the OS chose.
  impl->port = impl->acceptor.local_endpoint().port();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::serve(std::shared_ptr<const HttpRouter> router) {
  impl_->router_ = std::move(router);
  Impl* raw = impl_.get();
  raw->work.emplace(raw->context.get_executor());
  // Posted so that the first accept, like all accept state, runs on the network thread.
  asio::post(raw->context, [raw] { raw->accept_next(); });
  raw->network_thread = std::thread([raw] {
    // Each connection catches what its own steps raise; should anything still escape a handler,
    // the other connections and the process go on.
    for (;;) {
      // A normal return from run() ends the thread; an escaping exception is swallowed and run()
      // is entered again.
      try {
        raw->context.run();
        return;
      } catch (...) {
      }
    }
  });
}

Expected<std::unique_ptr<HttpServer>> HttpServer::start(const std::string& host, uint16_t port,
                                                        std::shared_ptr<const HttpRouter> router,
                                                        HttpLimits limits) {
  auto server = bind(host, port, limits);
  // A failed bind is returned unchanged and nothing is started.
  if (server) (*server)->serve(std::move(router));
  return server;
}

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::stop() { close_connections(false); }

void HttpServer::drain() { close_connections(true); }

void HttpServer::close_connections(bool drain) {
  if (!impl_ || impl_->stopped) return;
  Impl& impl = *impl_;
  impl.stopped = true;
  // Bound but never served: there is no thread and no pending work, so closing the acceptor is all
  // that is needed.
  if (!impl.network_thread.joinable()) {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    return;
  }
  std::promise<void> closed;
  std::future<void> all_closed = closed.get_future();
  // Capturing locals by reference holds because this function waits on the future before
  // returning.
  asio::post(impl.context, [&impl, &closed, drain] {
    impl.stopping = true;
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    impl.retry_timer.cancel();
    // Strong references are taken first, since drain or abort may close a connection and erase it
    // from open during the loop.
    std::vector<std::shared_ptr<HttpConnection>> connections;
    for (auto& [raw, weak] : impl.open) {
      if (auto connection = weak.lock()) connections.push_back(std::move(connection));
    }
    for (auto& connection : connections) drain ? connection->drain() : connection->abort();
    if (impl.open.empty()) {
      closed.set_value();
    } else {
      // Otherwise connection_closed fulfils the promise when the last connection leaves.
      impl.all_closed = &closed;
    }
  });
  all_closed.wait();
  {
    std::unique_lock lock(impl.handlers_mutex);
    // Handlers can outlive their connections; waiting here keeps the router and the context alive
    // until each has released what it holds.
    impl.handler_ended.wait(lock, [&] { return impl.handlers == 0; });
  }
  // Dropping the guard and stopping the context end run(), so the thread can be joined.
  impl.work.reset();
  impl.context.stop();
  impl.network_thread.join();
}

}  // namespace parvelin::serve
