#pragma once
// What a change of the host's tables ended with: a code the caller can act
// on and a text to show. The host library's one way of saying why
// something failed; the netlink library's own codes stay inside it.
#include <string>

namespace orv {

struct HostStatus {
  enum class Code {
    Ok,
    Invalid,       // an address or MAC no entry may be made for
    NoInterface,   // no host interface has the given address
    InUse,         // the address is taken (another MAC, another owner)
    NotPermitted,  // the process lacks CAP_NET_ADMIN
    Failed,        // the tables refused or could not be read
  };
  Code code = Code::Ok;
  std::string text;  // empty on success

  bool ok() const { return code == Code::Ok; }
  static HostStatus Fail(Code code, std::string text) { return {code, std::move(text)}; }
};

}  // namespace orv
