#pragma once
// A simulated lab per test, for the device commands of orvistarctl: the lab
// with the test's fleet, orvistarctl in its workstation namespace, the JSON
// it prints and the devices' request logs.
#include <string>
#include <optional>
#include <vector>

#include "lab/lab.h"

namespace orv::labtest {

inline std::string HexOf(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

class LabTest : public ::testing::Test {
 protected:
  static std::string Ctl() { return BinDir() + "/orvistarctl"; }

  // Brings up a lab whose devices are the given fleet entries. Call first.
  void Up(const nlohmann::json& devices) {
    ORV_REQUIRE_LAB();
    lab_.emplace();
    // Programs the test runs itself use the lab's files too.
    setenv("ORVISTAR_SETTINGS", lab_->settingsFile().c_str(), 1);
    setenv("XDG_STATE_HOME", lab_->stateDir().c_str(), 1);
    std::string why;
    ASSERT_TRUE(lab_->UpDevices(devices, &why)) << why;
  }
  void TearDown() override { lab_.reset(); }

  // orvistarctl inside the workstation namespace.
  Proc Ctl(std::vector<std::string> args, const OutputHook& onOutput = nullptr) {
    return lab_->Ctl(std::move(args), onOutput);
  }
  // A device command on the lab's interface with a short search.
  Proc Device(std::vector<std::string> args) {
    args.insert(args.end(), {"--nic", "10.77.0.1", "--cycles", "2", "--json"});
    return Ctl(args);
  }
  Proc Exec(std::vector<std::string> argv) { return lab_->Exec(std::move(argv)); }

  static nlohmann::json Results(const Proc& p) {
    try {
      return nlohmann::json::parse(p.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not JSON: " << p.out << "\nstderr: " << p.err;
      return nlohmann::json::object();
    }
  }
  // Result of the device with this MAC in a JSON report (-100 when absent).
  static int ResultOf(const nlohmann::json& j, const std::string& mac) {
    if (!j.contains("devices")) return -100;
    for (const auto& d : j["devices"])
      if (d["mac"] == mac) return d["result"].get<int>();
    return -100;
  }
  static nlohmann::json EntryOf(const nlohmann::json& j, const std::string& mac) {
    for (const auto& d : j.value("devices", nlohmann::json::array()))
      if (d["mac"] == mac) return d;
    return nlohmann::json::object();
  }

  std::vector<LoggedFrame> Frames(const std::string& mac) { return lab_->Frames(mac); }
  std::string Log(const std::string& mac) { return lab_->LogText(mac); }
  // The search as JSON (list of devices).
  nlohmann::json Search() {
    Proc p = lab_->Search({"--cycles", "2", "--json"});
    EXPECT_EQ(p.status, 0) << p.err;
    try {
      return nlohmann::json::parse(p.out);
    } catch (...) {
      return nlohmann::json::array();
    }
  }
  static nlohmann::json Found(const nlohmann::json& list, const std::string& mac) {
    for (const auto& d : list)
      if (d["mac"] == mac) return d;
    return nlohmann::json::object();
  }
  std::filesystem::path Dir() const { return lab_->dir(); }
  Lab& lab() { return *lab_; }

 private:
  std::optional<Lab> lab_;
};

// Fleet entry helper: a K7710-GPRS-C at 10.77.0.<host> with quick search answers.
inline nlohmann::json Dev(const std::string& mac, int host, nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json d = {{"hwid", "0x0115"},
                      {"mac", mac},
                      {"ip", "10.77.0." + std::to_string(host)},
                      {"netmask", "255.255.255.0"},
                      {"gateway", "10.77.0.1"},
                      {"server_name", "rtu-" + std::to_string(host)}};
  nlohmann::json faults = {{"delay_ms", nlohmann::json::array({0, 20})}, {"restart_offline_ms", 500}};
  if (extra.contains("faults")) faults.update(extra["faults"]);
  extra.erase("faults");
  d.update(extra);
  d["faults"] = faults;
  return d;
}

}  // namespace orv::labtest
