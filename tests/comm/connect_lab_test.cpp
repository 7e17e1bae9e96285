// A connect that cannot complete is aborted after the socket time limit. The
// address lies behind a veth pair inside a namespace of our own, reached
// through a neighbour entry nobody answers for, so the SYN goes nowhere and
// no traffic leaves the namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "comm/client_socket.h"
#include "comm/socket_io.h"
#include "lab/lab.h"

namespace orv {
namespace {

TEST(ConnectLab, ConnectThatCannotCompleteIsAbortedAfterTheLimit) {
  ORV_REQUIRE_ROOT();
  labtest::Namespaces spaces;
  const std::string ns = spaces.Add("c");
  ASSERT_FALSE(ns.empty());
  const std::string n = "ip -n " + ns + " ";
  // A neighbour nobody answers for: the SYN is sent and lost.
  ASSERT_EQ(labtest::Sh(n + "link add td1a type veth peer name td1b && " + n + "addr add 10.213.0.1/24 dev td1a && " +
                        n + "link set td1a up && " + n + "link set td1b up && " + n +
                        "neigh add 10.213.0.2 lladdr 02:00:00:00:21:02 dev td1a nud permanent"),
            0);

  bool connected = true;
  bool entered = false;
  int64_t ms = 0;
  // setns affects the calling thread only, which is where the connect runs.
  labtest::InNetns(ns, [&] {
    entered = true;
    ClientSocket socket;
    socket.SetHost("10.213.0.2");
    socket.SetPort(502);
    const auto start = std::chrono::steady_clock::now();
    connected = RunSocketConnect(socket, 800);
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
             .count();
  });
  ASSERT_TRUE(entered);
  EXPECT_FALSE(connected);
  EXPECT_GE(ms, 790);
  EXPECT_LT(ms, 2000);
}

}  // namespace
}  // namespace orv
