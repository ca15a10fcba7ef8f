// A request and a response as the route handlers see them, independent of the socket layer.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parvelin::serve {

// Header names are kept as received; lookups ignore ASCII case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name`, if any.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// Tells the handler of a request that its client went away before the answer was written.
class ClientWatch {
 public:
  // Runs `callback` once the client is gone: at once when it already is, otherwise on the
  // server's network thread, where it must not block.
  void on_gone(std::function<void()> callback);
  bool gone() const;
  // The server's side: the client has gone. Runs the callbacks once.
  void mark_gone();

 private:
  mutable std::mutex mutex_;
  bool gone_ = false;
  std::vector<std::function<void()>> callbacks_;
};

struct HttpRequest {
  std::string method;
  // The path without the query.
  std::string path;
  HttpHeaders headers;
  std::string body;
  // The body was longer than the limit and was not read.
  bool body_too_large = false;
  // Reading the body failed for another reason: the reader's description.
  std::optional<std::string> body_error;
  // Set by the server while the request is answered; absent when nothing watches the client.
  std::shared_ptr<ClientWatch> client;
};

// A body written piece by piece as it is produced; dropping it tells the producer the client is
// gone.
class StreamedBody {
 public:
  virtual ~StreamedBody() = default;
  // Waits for the next piece; none once the body has ended.
  virtual std::optional<std::string> next() = 0;
  // The client is gone: a waiting or later next() ends the body at once. Called from another
  // thread than next(); must not block.
  virtual void abandon() {}
  // The answer is over, written whole or not: ends the body as abandon() does and waits until
  // whatever produces it has stopped, so that nothing of it outlives the server's handlers.
  virtual void finish() { abandon(); }
};

struct HttpResponse {
  unsigned status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, the body is this stream (chunked) instead of `body`.
  std::shared_ptr<StreamedBody> stream;
};

}  // namespace parvelin::serve
