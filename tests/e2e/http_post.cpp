#include "e2e/http_post.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/time_limits.h"

namespace parvelin::testing {

HttpAnswer http_post(uint16_t port, const std::string& target, const std::string& json,
                     std::chrono::seconds limit) {
  HttpAnswer answer;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return answer;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Both timeouts are taken from the scaled limit and apply to each read or write call, not to the
  // whole exchange.
  timeval wait{static_cast<time_t>(scaled_limit(limit).count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  std::string raw;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "POST " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nConnection: close\r\n"
                                "Content-Length: " +
                                std::to_string(json.size()) + "\r\n\r\n" + json;
    // The request is sent in one write; a short write skips reading and leaves the status at 0.
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) raw.append(buffer, size_t(n));
    }
  }
  ::close(fd);
  // "HTTP/1.1 200 OK\r\n...\r\n\r\nbody"
  const size_t head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return answer;
  // The status digits start after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found"
  // gives 404.
  answer.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
  answer.body = raw.substr(head_end + 4);
  return answer;
}

}  // namespace parvelin::testing
