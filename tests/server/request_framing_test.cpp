// How the server program frames requests on a connection (RFC 9112): an absolute-form target
// routes by its path. Each case is one write on a raw socket, read until the server closes.
#include <gtest/gtest.h>

#include <string>

#include "server/raw_connection.h"
#include "server/server_run.h"

namespace parvelin::testing {
namespace {

class RequestFraming : public ServerRun {};

// Sends `request` in one write and reads until the server closes.
std::string exchange(uint16_t port, const std::string& request, bool* closed) {
  RawConnection client(port);
  EXPECT_TRUE(client.write_all(request));
  std::string received = client.read_to_end();
  *closed = client.peer_closed();
  return received;
}

TEST_F(RequestFraming, AbsoluteFormTargetGetsWhatItsOriginFormGets) {
  auto server = start_ready();
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  const struct {
    std::string absolute;
    const char* origin;
  } cases[] = {
      {"http://" + authority + "/healthz", "/healthz"},
      {"HTTP://" + authority + "/readyz?probe=1", "/readyz?probe=1"},
      {"http://" + authority, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.absolute);
    const std::string rest = " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
    bool closed = false;
    const std::string expected = exchange(port_, "GET " + std::string(c.origin) + rest, &closed);
    ASSERT_TRUE(expected.starts_with("HTTP/1.1 ")) << expected;
    EXPECT_EQ(exchange(port_, "GET " + c.absolute + rest, &closed), expected);
  }
}

}  // namespace
}  // namespace parvelin::testing
