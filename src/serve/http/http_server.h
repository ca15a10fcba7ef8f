// The HTTP/1.1 listener: keep-alive connections read and written on one network thread within the
// limits of HttpLimits; each request that has arrived whole is answered by the router on a thread
// of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "serve/http/http_limits.h"
#include "serve/http/http_router.h"

namespace parvelin::serve {

class HttpServer {
 public:
  // Resolves `host` (a name or an address) and listens on the first of its addresses that binds
  // with `port` (0 picks a free one), then starts accepting. Failures read "binding host:port"
  // with the last bind error, or the resolver's, as the cause.
  static Expected<std::unique_ptr<HttpServer>> start(const std::string& host, uint16_t port,
                                                     std::shared_ptr<const HttpRouter> router,
                                                     HttpLimits limits = {});
  // The same in two steps: the listener is bound (connections wait in its backlog) before the
  // router exists; serve starts accepting, once.
  static Expected<std::unique_ptr<HttpServer>> bind(const std::string& host, uint16_t port,
                                                    HttpLimits limits = {});
  void serve(std::shared_ptr<const HttpRouter> router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // Stops accepting, closes every open connection (their handlers learn that the client is gone)
  // and waits for the handlers' threads.
  void stop();
  // Stops accepting (new connections are refused), lets every connection finish the answer it is
  // writing (a running event stream until it ends) without reading another request, and waits for
  // them.
  void drain();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  void close_connections(bool drain);
  std::unique_ptr<Impl> impl_;
};

}  // namespace parvelin::serve
