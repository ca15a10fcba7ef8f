// A client socket for the server's tests that writes raw bytes and reads the raw answer piece by
// piece, so that a test can act while an answer is still arriving or send what no HTTP client
// library would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace parvelin::testing {

// A connection that writes one request and reads the raw answer piece by piece, so a test can act
// while an event stream is still running.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawConnection() { close(); }

  bool connected() const { return connected_; }
  // Writes all of `bytes`; false when the peer is gone.
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void post_chat(const std::string& body) {
    const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    write_all(request);
  }
  // Reads until `text` has arrived (true) or the peer closed or went quiet (false).
  bool read_until(std::string_view text) {
    char buffer[4096];
    while (received_.find(text) == std::string::npos) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        peer_closed_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return false;
      }
      received_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& received() const { return received_; }
  // The last read ended because the peer closed or reset the connection, not for want of data.
  bool peer_closed() const { return peer_closed_; }
  // Everything until the peer closes.
  const std::string& read_to_end() {
    read_until(std::string(1, '\0'));
    return received_;
  }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
  bool peer_closed_ = false;
  std::string received_;
};

}  // namespace parvelin::testing
