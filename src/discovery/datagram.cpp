/*
 * Builds the search request and reads the fixed-size answer. SearchRequest grows as an 8-byte
 * header followed by 12-byte entries, and it writes its own length into bytes 2 and 3 only in
 * Finalize, so Finalize must follow the last AddEntry. The text helpers convert MAC, revision and
 * lock fields to and from the forms users see.
 */
#include "discovery/datagram.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/trace.h"

namespace orv {
namespace {

uint32_t BigEndian32(const uint8_t* p) {
  // Answer addresses arrive most significant byte first, so bytes C0 A8 01 0A give 0xC0A8010A.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

void SearchRequest::EnsureHeader() {
  if (!bytes_.empty()) return;
  bytes_ = {0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
}

bool SearchRequest::AddEntry(std::span<const uint8_t, kRequestEntrySize> entry) {
  EnsureHeader();
  if (EntryCount() >= kMaxRequestEntries) return false;
  bytes_.insert(bytes_.end(), entry.begin(), entry.end());
  return true;
}

std::size_t SearchRequest::EntryCount() const {
  // The count comes from the byte count: 44 bytes are the header plus 3 entries, and an empty
  // request holds none.
  return bytes_.size() < kRequestHeaderSize ? 0 : (bytes_.size() - kRequestHeaderSize) / kRequestEntrySize;
}

std::span<const uint8_t> SearchRequest::Finalize() {
  EnsureHeader();
  const std::size_t len = bytes_.size();  // at most 65504 by the entry limit
  bytes_[2] = static_cast<uint8_t>((len >> 8) & 0xFF);
  bytes_[3] = static_cast<uint8_t>(len & 0xFF);
  return bytes_;
}

std::optional<SearchAnswer> ReadSearchAnswer(std::span<const uint8_t> d) {
  if (!IsSearchAnswer(d)) return std::nullopt;
  SearchAnswer a;
  // APID and HWID, unlike the addresses, are read least significant byte first.
  a.nAPID = uint32_t{d[8]} | (uint32_t{d[9]} << 8) | (uint32_t{d[10]} << 16) | (uint32_t{d[11]} << 24);
  a.nHWID = static_cast<uint16_t>(d[12] | (d[13] << 8));
  std::memcpy(a.szMac.data(), d.data() + 14, 6);
  a.nIP = BigEndian32(d.data() + 20);
  a.nNetmask = BigEndian32(d.data() + 24);
  a.nGateway = BigEndian32(d.data() + 28);
  a.Revision = static_cast<uint16_t>(d[32] | (d[33] << 8));
  a.LockMode = d[34];
  const uint8_t* name = d.data() + kServerNameOffset;
  std::size_t n = 0;
  while (n < kServerNameMax && name[n] != 0) ++n;
  a.ServerName.assign(reinterpret_cast<const char*>(name), n);
  return a;
}

std::string MacText(const std::array<uint8_t, 6>& m) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

std::optional<std::string> NormalizeMacText(const std::string& text) {
  std::string hex;
  if (text.size() == 17) {
    // The character at index 2 fixes the separator, and every third position must repeat it, so
    // mixed separators fail.
    const char sep = text[2];
    if (sep != ':' && sep != '-') return std::nullopt;
    for (size_t i = 0; i < 17; ++i) {
      if (i % 3 == 2) {
        if (text[i] != sep) return std::nullopt;
      } else {
        hex.push_back(text[i]);
      }
    }
  } else if (text.size() == 12) {
    hex = text;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < 12; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i]))) return std::nullopt;
    // A dash goes before every digit pair after the first, so "000a1b2c3d4e" becomes
    // "00-0A-1B-2C-3D-4E".
    if (i > 0 && i % 2 == 0) out.push_back('-');
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i]))));
  }
  return out;
}

std::string RevisionText(uint16_t revision) {
  // The high byte is major, the next nibble minor and the low nibble patch: 0x0121 gives "1.2.1",
  // and 0x0120 gives "1.2".
  const int major = revision >> 8;
  const int minor = (revision >> 4) & 0x0F;
  const int patch = revision & 0x0F;
  char buf[16];
  if (patch != 0) {
    std::snprintf(buf, sizeof buf, "%d.%d.%d", major, minor, patch);
  } else {
    std::snprintf(buf, sizeof buf, "%d.%d", major, minor);
  }
  return buf;
}

std::optional<uint16_t> ParseRevisionText(const std::string& text) {
  int part[3] = {0, 0, 0};
  int n = 0;
  std::size_t i = 0;
  while (n < 3) {
    std::size_t start = i;
    int v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) v = v * 10 + (text[i++] - '0');
    if (i == start) return std::nullopt;
    part[n++] = v;
    if (i == text.size()) break;
    if (text[i++] != '.') return std::nullopt;
    if (i == text.size()) return std::nullopt;
  }
  if (i != text.size() || n < 2 || part[0] > 255 || part[1] > 15 || part[2] > 15) return std::nullopt;
  return static_cast<uint16_t>(part[0] << 8 | part[1] << 4 | part[2]);
}

// Any non-zero mode reads as locked.
std::string LockText(uint8_t lockMode) { return lockMode != 0 ? "Lock" : "Unlock"; }

std::string HexText(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace orv
