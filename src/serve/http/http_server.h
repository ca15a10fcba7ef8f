// The HTTP/1.1 listener: keep-alive connections, one thread each, answered by the router.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "serve/http/http_router.h"

namespace parvelin::serve {

class HttpServer {
 public:
  // Binds `address`:`port` (port 0 picks a free one) and starts accepting.
  static Expected<std::unique_ptr<HttpServer>> start(const std::string& address, uint16_t port,
                                                     std::shared_ptr<const HttpRouter> router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // Stops accepting, closes every open connection and waits for their threads.
  void stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace parvelin::serve
