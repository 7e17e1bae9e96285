// The real UDP socket, on loopback only: binding, the port held by a running
// search, and how datagrams of each size arrive. Nothing is broadcast.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "discovery/udp_transport.h"
#include "test_support.h"

namespace orv {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// Sends datagrams to 127.0.0.1:13000 from an ephemeral loopback port.
class LoopbackSender {
 public:
  // The socket is never bound, so the kernel picks an ephemeral loopback source port at the first
  // sendto.
  LoopbackSender() { fd_ = ::socket(AF_INET, SOCK_DGRAM, 0); }
  ~LoopbackSender() { ::close(fd_); }
  void Send(const std::vector<uint8_t>& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSearchLocalPort);
    to.sin_addr.s_addr = htonl(kLoopback);
    // Each datagram must leave whole. A short count fails through ASSERT_EQ, which returns only
    // from Send, not from the calling test function.
    ASSERT_EQ(::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }

 private:
  int fd_;
};

// One engine holds the search port, so a second engine on the same address must fail at the bind
// stage with EADDRINUSE. The reason text is lowercased before the search, so only its wording is
// compared.
void SecondSearchOnTheSamePortFailsAtBind() {
  std::vector<IONODE> found;
  FoundListSink sink(found);
  SteadySearchClock clock;
  UdpSearchTransport first;
  SearchEngine running(first, clock, sink);
  running.SetNicIP("127.0.0.1");
  ASSERT_TRUE(running.OpenSocket()) << running.Failure().reason;
  EXPECT_TRUE(first.IsOpen());
  EXPECT_GT(first.EffectiveRcvBuf(), 0);

  UdpSearchTransport second;
  SearchEngine other(second, clock, sink);
  other.SetNicIP("127.0.0.1");
  EXPECT_FALSE(other.OpenSocket());
  EXPECT_EQ(other.Failure().stage, SearchFailure::Stage::Bind);
  EXPECT_EQ(other.Failure().err, EADDRINUSE);
  std::string reason = other.Failure().reason;
  for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(reason.find("address already in use"), std::string::npos) << reason;
  EXPECT_FALSE(second.IsOpen());

  // Once the first socket is closed the port is free again, and a third engine opens it.
  running.CloseSocket();
  EXPECT_FALSE(first.IsOpen());
  UdpSearchTransport third;
  SearchEngine next(third, clock, sink);
  next.SetNicIP("127.0.0.1");
  EXPECT_TRUE(next.OpenSocket()) << next.Failure().reason;
}

void DatagramSizesAndTimeOut() {
  UdpSearchTransport t;
  SearchTransport::OpenStage stage;
  SocketError error;
  ASSERT_TRUE(t.Open(kLoopback, kSearchLocalPort, stage, error)) << error.text;
  LoopbackSender sender;
  // Three sizes around the 116-byte answer. 115 bytes arrives whole as Datagram. 117 bytes does
  // not fit the kAnswerSize buffer and comes back as Truncated. The exact answer arrives whole and
  // byte for byte.
  const auto answer = test::DeviceAnswer(5);
  auto small = answer;
  small.resize(115);
  auto big = answer;
  big.resize(117, 0x55);
  sender.Send(small);
  sender.Send(big);
  sender.Send(answer);

  uint8_t buf[kAnswerSize];
  auto r = t.Recv(buf, 500);
  EXPECT_EQ(r.status, SearchTransport::RecvStatus::Datagram);
  EXPECT_EQ(r.length, 115u);
  r = t.Recv(buf, 500);
  EXPECT_EQ(r.status, SearchTransport::RecvStatus::Truncated);
  r = t.Recv(buf, 500);
  EXPECT_EQ(r.status, SearchTransport::RecvStatus::Datagram);
  ASSERT_EQ(r.length, 116u);
  EXPECT_TRUE(std::equal(answer.begin(), answer.end(), buf));
  // The queue is empty now, so the short 50 ms wait must end in Timeout.
  r = t.Recv(buf, 50);
  EXPECT_EQ(r.status, SearchTransport::RecvStatus::Timeout);
}

void ReceivePhaseHandsAnswersToAnswerHandling() {
  std::vector<IONODE> found;
  FoundListSink sink(found);
  SteadySearchClock clock;
  UdpSearchTransport t;
  SearchEngine engine(t, clock, sink);
  engine.SetNicIP("127.0.0.1");
  ASSERT_TRUE(engine.OpenSocket()) << engine.Failure().reason;
  LoopbackSender sender;
  // Queues 52 datagrams: one oversized copy of device 1, the answers of devices 1 to 50, then
  // device 3 again. All 52 are counted, but only the 50 distinct answers reach the sink and the
  // request, so neither the oversized one nor the repeat adds anything.
  auto big = test::DeviceAnswer(1);
  big.resize(117);
  sender.Send(big);
  for (int k = 1; k <= 50; ++k) sender.Send(test::DeviceAnswer(k));
  sender.Send(test::DeviceAnswer(3));
  EXPECT_EQ(engine.ReceiveAnswers(100), 1);
  EXPECT_EQ(found.size(), 50u);
  EXPECT_EQ(engine.Stats().datagrams, 52u);
  EXPECT_EQ(engine.Request().EntryCount(), 50u);
}

// One test, so that ctest never runs two of these side by side on the port.
TEST(UdpSearchTransport, LoopbackSocket) {
  {
    // Each block labels its failures, since the three steps share one test and one port.
    SCOPED_TRACE("bind and port in use");
    SecondSearchOnTheSamePortFailsAtBind();
  }
  {
    SCOPED_TRACE("datagram sizes");
    DatagramSizesAndTimeOut();
  }
  {
    SCOPED_TRACE("receive phase");
    ReceivePhaseHandsAnswersToAnswerHandling();
  }
}

}  // namespace
}  // namespace orv
