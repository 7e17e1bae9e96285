// Layout of the search request and answer, and their text forms.
#include <gtest/gtest.h>

#include "discovery/answer_handler.h"
#include "discovery/datagram.h"
#include "test_support.h"

namespace orv {
namespace {

using test::AnswerFields;
using test::DeviceAnswer;
using test::MakeAnswer;

// Sink that keeps every node it is handed, so the tests can count and inspect what AnswerHandler
// accepted.
struct Collect : SearchResultSink {
  std::vector<IONODE> nodes;
  void AddNewModule(IONODE n) override { nodes.push_back(std::move(n)); }
};

TEST(WireFormat, RequestGrowsByTwelveBytesPerAcceptedAnswer) {
  SearchRequest request;
  Collect sink;
  AnswerHandler handler(request, sink);

  // An empty request is only the 8-byte header. Bytes 2 and 3 hold the total length big-endian
  // (0x0008), and bytes 4 to 7 are zero.
  std::vector<uint8_t> first(request.Finalize().begin(), request.Finalize().end());
  EXPECT_EQ(first, (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00}));

  const auto a1 = DeviceAnswer(1);
  const auto a2 = DeviceAnswer(2);
  handler.HandleAnswer(a1);
  handler.HandleAnswer(a2);
  // Each accepted answer appends its bytes 8 to 19 (12 bytes) in arrival order. Two answers give 8
  // + 2*12 = 32 = 0x0020.
  auto req = request.Finalize();
  ASSERT_EQ(req.size(), 32u);
  EXPECT_EQ(req[2], 0x00);
  EXPECT_EQ(req[3], 0x20);
  EXPECT_TRUE(std::equal(req.begin() + 8, req.begin() + 20, a1.begin() + 8));
  EXPECT_TRUE(std::equal(req.begin() + 20, req.begin() + 32, a2.begin() + 8));

  // With 21 answers the length is 8 + 21*12 = 260 = 0x0104, so byte 2 is 0x01 and byte 3 is 0x04.
  // The last 12 bytes are answer 21's.
  for (int k = 3; k <= 21; ++k) handler.HandleAnswer(DeviceAnswer(k));
  req = request.Finalize();
  ASSERT_EQ(req.size(), 260u);
  EXPECT_EQ(req[2], 0x01);
  EXPECT_EQ(req[3], 0x04);
  EXPECT_EQ(req[0], 0x01);
  EXPECT_EQ(req[1], 0x00);
  EXPECT_EQ(req[4] | req[5] | req[6] | req[7], 0);
  const auto a21 = DeviceAnswer(21);
  EXPECT_TRUE(std::equal(req.end() - 12, req.end(), a21.begin() + 8));
}

TEST(WireFormat, OnlyExactly116BytesIsAnAnswer) {
  SearchRequest request;
  Collect sink;
  AnswerHandler handler(request, sink);
  // MakeAnswer truncates or pads with 0xEE to each size. Neither a short, an empty nor a long
  // datagram counts as an answer, reaches the sink or grows the request.
  for (std::size_t size : {0u, 8u, 115u, 117u, 1000u}) {
    AnswerFields s;
    s.size = size;
    const auto d = MakeAnswer(s);
    EXPECT_FALSE(IsSearchAnswer(d));
    EXPECT_FALSE(ReadSearchAnswer(d).has_value());
    handler.HandleAnswer(d);
  }
  EXPECT_TRUE(sink.nodes.empty());
  EXPECT_EQ(request.EntryCount(), 0u);
  EXPECT_EQ(request.Finalize().size(), 8u);
}

TEST(WireFormat, AnswerFieldsAndByteOrders) {
  AnswerFields s;
  s.apid = 0x80000204;
  s.hwid = 0x0204;
  s.mac = {0x00, 0x0a, 0xbc, 0xde, 0xf0, 0x01};
  s.ip = {10, 1, 2, 3};
  s.mask = {255, 255, 0, 0};
  s.gw = {10, 1, 0, 254};
  s.lock = 0;
  // MakeAnswer writes apid and hwid little-endian but copies IP, mask and gateway as bytes in
  // network order. The checks show both come back as plain numbers, e.g. bytes 10,1,2,3 read as
  // 0x0A010203.
  const auto a = ReadSearchAnswer(MakeAnswer(s));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->nAPID, 0x80000204u);
  EXPECT_EQ(a->nHWID, 0x0204u);
  EXPECT_EQ(a->nIP, 0x0A010203u);
  EXPECT_EQ(a->nNetmask, 0xFFFF0000u);
  EXPECT_EQ(a->nGateway, 0x0A0100FEu);
  EXPECT_EQ(MacText(a->szMac), "00-0A-BC-DE-F0-01");
  EXPECT_EQ(LockText(a->LockMode), "Unlock");
}

TEST(WireFormat, RevisionAndLockTexts) {
  // As the checks show, the high byte is the major number, then one nibble minor and one nibble
  // patch. A zero patch is dropped, so 0x0120 gives "1.2". In the answer rev1 supplies the high
  // byte and rev0 the low byte.
  EXPECT_EQ(RevisionText(0x0121), "1.2.1");
  EXPECT_EQ(RevisionText(0x0120), "1.2");
  EXPECT_EQ(RevisionText(0x0200), "2.0");
  EXPECT_EQ(RevisionText(0xFFFF), "255.15.15");
  AnswerFields s;
  s.rev0 = 0x00;
  s.rev1 = 0x02;
  EXPECT_EQ(RevisionText(ReadSearchAnswer(MakeAnswer(s))->Revision), "2.0");
  // Any nonzero lock byte reads as "Lock", while zero gave "Unlock" above.
  for (uint8_t lock : {0x01, 0xFF}) {
    s.lock = lock;
    EXPECT_EQ(LockText(ReadSearchAnswer(MakeAnswer(s))->LockMode), "Lock") << int(lock);
  }
}

TEST(WireFormat, ServerNameEndsAtZeroOrAfterSixtyBytes) {
  AnswerFields s;
  // A 60-byte name fills the field with no terminating zero and is still read whole, so reading
  // stops at the end of the field.
  s.name = std::string(60, 'N');
  auto d = MakeAnswer(s);
  EXPECT_EQ(ReadSearchAnswer(d)->ServerName, std::string(60, 'N'));

  // An embedded zero ends the name, so only "ab" remains.
  s.name = std::string("ab\0cd", 5);
  EXPECT_EQ(ReadSearchAnswer(MakeAnswer(s))->ServerName, "ab");

  s.name = "";
  EXPECT_EQ(ReadSearchAnswer(MakeAnswer(s))->ServerName, "");
}

TEST(WireFormat, FactoryAddressIsShownButRangeJudgesZero) {
  SearchRequest request;
  Collect sink;
  AnswerHandler handler(request, sink);
  AnswerFields s;
  s.ip = {0, 0, 0, 0};
  const auto d = MakeAnswer(s);

  SearchFilter range;
  range.bRangeUse = true;
  range.nStartIP = 0xC0A87F01;  // 192.168.127.1
  range.nEndIP = 0xC0A87FFE;    // 192.168.127.254
  handler.SetFilter(range);
  handler.HandleAnswer(d);
  EXPECT_TRUE(sink.nodes.empty());
  EXPECT_EQ(handler.LastOutcome(), AnswerHandler::Outcome::OutOfRange);

  range.nStartIP = 0;
  handler.SetFilter(range);
  handler.HandleAnswer(d);
  ASSERT_EQ(sink.nodes.size(), 1u);
  EXPECT_EQ(sink.nodes[0].szIP, "192.168.127.254");

  SearchRequest request2;
  Collect sink2;
  AnswerHandler noRange(request2, sink2);
  noRange.HandleAnswer(d);
  ASSERT_EQ(sink2.nodes.size(), 1u);
  EXPECT_EQ(sink2.nodes[0].szIP, "192.168.127.254");
}

TEST(WireFormat, RequestStopsGrowingWhenADatagramCannotHoldMore) {
  SearchRequest request;
  std::array<uint8_t, kRequestEntrySize> entry{};
  // Fills the request to kMaxRequestEntries. One more entry is refused, the datagram stays within
  // kMaxUdpPayload, and header bytes 2 and 3 still equal the full size.
  for (std::size_t i = 0; i < kMaxRequestEntries; ++i) {
    entry[0] = static_cast<uint8_t>(i);
    ASSERT_TRUE(request.AddEntry(entry));
  }
  EXPECT_FALSE(request.AddEntry(entry));
  const auto req = request.Finalize();
  EXPECT_EQ(req.size(), kRequestHeaderSize + kMaxRequestEntries * kRequestEntrySize);
  EXPECT_LE(req.size(), kMaxUdpPayload);
  EXPECT_EQ((std::size_t{req[2]} << 8) | req[3], req.size());
}

}  // namespace
}  // namespace orv
