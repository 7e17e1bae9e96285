// A site's address plan as spreadsheets write it, every problem with its
// line, and the device list that loads back as a plan.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "batch/address_rules.h"
#include "batch/plan.h"

namespace orv {
namespace {

TEST(Plan, SeparatorsBomLineEndsAndColumnOrder) {
  // A semicolon sheet with BOM and CRLF, columns in another order, a quoted
  // name holding the separator, MACs in the three forms, an empty row.
  const std::string text =
      "\xEF\xBB\xBFName;IP;Location;MAC\r\n"
      "\"Well; north\";10.77.0.50;Field 7;00:0a:1b:2c:3d:01\r\n"
      ";;;\r\n"
      "Pump;10.77.0.51;;00-0A-1B-2C-3D-02\r\n"
      "'=cmd;010.77.0.52;;000a1b2c3d03\r\n";
  AddressPlan plan;
  std::vector<std::string> problems;
  ASSERT_TRUE(ParsePlan(text, &plan, &problems)) << problems.front();
  EXPECT_EQ(plan.extraColumns, (std::vector<std::string>{"Name", "Location"}));
  ASSERT_EQ(plan.rows.size(), 3u);
  EXPECT_EQ(plan.rows[0].mac, "00-0A-1B-2C-3D-01");
  EXPECT_EQ(plan.rows[0].address, "10.77.0.50");
  EXPECT_EQ(plan.rows[0].extra, (std::vector<std::string>{"Well; north", "Field 7"}));
  EXPECT_EQ(plan.rows[1].line, 4);
  EXPECT_EQ(plan.rows[2].address, "10.77.0.52");   // written as 010.77.0.52
  EXPECT_EQ(plan.rows[2].extra[0], "=cmd");         // the quote that kept a spreadsheet from running it
  EXPECT_EQ(plan.Find("00-0A-1B-2C-3D-02")->address, "10.77.0.51");

  // The device list as a sheet loads back as a plan with the same addresses.
  const std::string sheet = DeviceSheetCsv({{"=HYPERLINK(\"x\")", "K7710-GPRS-C", "00-0A-1B-2C-3D-09", "10.77.0.9",
                                             "255.255.255.0", "10.77.0.1", "1.2.1"}});
  ASSERT_TRUE(ParsePlan(sheet, &plan, &problems)) << problems.front();
  ASSERT_EQ(plan.rows.size(), 1u);
  EXPECT_EQ(plan.rows[0].address, "10.77.0.9");
  EXPECT_EQ(plan.extraColumns.front(), "name");
  EXPECT_EQ(plan.rows[0].extra.front(), "=HYPERLINK(\"x\")");
  EXPECT_EQ(sheet.find("\n=HYP"), std::string::npos);  // written quoted, never as a formula
}

TEST(Plan, EveryProblemIsReportedWithItsLine) {
  AddressPlan plan;
  std::vector<std::string> problems;
  EXPECT_FALSE(ParsePlan("name,address\nx,10.0.0.1\n", &plan, &problems));
  EXPECT_EQ(problems, (std::vector<std::string>{"line 1: no \"mac\" column in the header",
                                                "line 1: no \"ip\" column in the header"}));
  const std::string text =
      "mac,ip\n"
      "00-0A-1B-2C-3D-01,10.77.0.50\n"
      "00-0A-1B-2C-3D-0G,10.77.0.51\n"
      "00-0A-1B-2C-3D-02,10.77.0.256\n"
      "00-0A-1B-2C-3D-03,224.0.0.5\n"
      "00:0a:1b:2c:3d:01,10.77.0.52\n"
      "00-0A-1B-2C-3D-04,10.77.0.050\n"
      "00-0A-1B-2C-3D-05,\n";
  EXPECT_FALSE(ParsePlan(text, &plan, &problems));
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "line 3: '00-0A-1B-2C-3D-0G' is not a MAC address",
                          "line 4: '10.77.0.256': The IP address format is incorrect. Please check it.",
                          "line 5: '224.0.0.5': The IP address cannot be given to a device.",
                          "line 6: 00-0A-1B-2C-3D-01 is also on line 2",
                          "line 7: address 10.77.0.050 is also on line 2",
                          "line 8: no address"}));

  // Against the host and the devices found: a claimed address, and the
  // address of a found device the plan leaves where it is; a device the plan
  // moves gives its address up.
  ASSERT_TRUE(ParsePlan("mac,ip\n00-0A-1B-2C-3D-01,10.77.0.1\n00-0A-1B-2C-3D-02,10.77.0.12\n"
                        "00-0A-1B-2C-3D-03,10.77.0.13\n00-0A-1B-2C-3D-04,10.77.0.40\n",
                        &plan, &problems));
  const auto conflicts = PlanConflicts(
      plan, {{"10.77.0.12", "00-0A-1B-2C-3D-09"}, {"10.77.0.13", "00-0A-1B-2C-3D-04"}},
      [](uint32_t a, std::string* why) {
        if (a != htonl(0x0A4D0001)) return false;
        if (why) *why = "10.77.0.1 is a gateway of this host, not a device's";
        return true;
      });
  EXPECT_EQ(conflicts, (std::vector<std::string>{
                           "line 2: 10.77.0.1 is a gateway of this host, not a device's",
                           "line 3: 10.77.0.12: the address of 00-0A-1B-2C-3D-09, which the plan does not move"}));
}

TEST(Plan, TheConfirmationNamesAddressesOutsideTheSubnet) {
  const uint32_t nic = htonl(0x0A4D0001), mask = htonl(0xFFFFFF00);
  EXPECT_EQ(OutsideSubnetWarning(nic, mask, {"10.77.0.50", "10.77.0.51"}), "");
  EXPECT_EQ(OutsideSubnetWarning(nic, mask, {"10.77.0.50", "10.78.0.51", "192.168.1.5"}),
            "2 of the new addresses are outside 10.77.0.0/24; those devices will be reached through host routes");
}

}  // namespace
}  // namespace orv
