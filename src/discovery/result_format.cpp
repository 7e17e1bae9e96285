/*
 * Turns the list of found devices into either an aligned text table for a terminal or an indented
 * JSON array. Both paths decode every string with one UTF-8 reader. For JSON, any byte outside a
 * well-formed sequence is re-encoded as its Latin-1 character, so the output is valid UTF-8. For
 * the table, such bytes, C0 and C1 controls, DEL, bidi controls and the backslash are escaped, so
 * device-supplied names cannot move the cursor or reorder the line. Column widths are counted in
 * code points after escaping.
 */
#include "discovery/result_format.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "inventory/name_tables.h"

namespace orv {
namespace {

// Length of the well-formed UTF-8 sequence starting at s[i] (1 to 4), or 0.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, uint32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF fall to the final branch and are refused; 0xC0 and
  // 0xC1 could only start overlong forms.
  std::size_t len;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid instead of being read past the
  // end.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The per-length minimum rejects overlong forms, e.g. E0 80 80 decodes to 0, below 0x800;
  // surrogates and values above U+10FFFF, e.g. F4 90 80 80 giving 0x110000, are not characters.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Prints v as two upper-case hex digits after prefix; here it only gets a byte and the "\\x"
// prefix, so the 12-byte buffer is ample.
std::string Hex2(const char* prefix, uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%s%02X", prefix, static_cast<unsigned>(v));
  return buf;
}

std::string ModelName(const IONODE& n) { return ModelNameOf(n.nModelIndex); }

}  // namespace

std::string JsonText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const std::size_t len = Utf8SequenceLength(text, i, cp);
    if (len == 0) {
      // The byte read as its Latin-1 character.
      const auto c = static_cast<uint8_t>(text[i]);
      // A lone byte becomes two bytes, e.g. 0xE9 gives C3 A9, which is "é".
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string TerminalSafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const std::size_t len = Utf8SequenceLength(text, i, cp);
    if (len == 0) {
      // A byte outside a well-formed sequence shows as its value, e.g. 0xFF as "\\xFF".
      out += Hex2("\\x", static_cast<uint8_t>(text[i]));
      ++i;
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      // Every byte of a control character is escaped, so the C1 control U+0085 (C2 85) becomes
      // "\\xC2\\x85".
      for (std::size_t k = 0; k < len; ++k) out += Hex2("\\x", static_cast<uint8_t>(text[i + k]));
      i += len;
    } else if (cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
               (cp >= 0x2066 && cp <= 0x2069)) {
      // Bidi controls would reorder the rest of the line on a terminal.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
      out += buf;
      i += len;
    } else if (cp == '\\') {
      // The backslash is doubled so that escapes produced above can be told from literal text.
      out += "\\\\";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Counts code points by skipping continuation bytes (10xxxxxx); wide and combining characters are
// not taken into account.
std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++width;
  }
  return width;
}

std::string FormatResultTable(const std::vector<IONODE>& found) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"#", "Server Name", "Model", "IP Address", "MAC Address", "Subnet Mask", "Gateway",
                  "Firmware Ver."});
  for (std::size_t i = 0; i < found.size(); ++i) {
    const IONODE& n = found[i];
    rows.push_back({std::to_string(i + 1), TerminalSafeText(n.szServerName), ModelName(n),
                    TerminalSafeText(n.szIP), TerminalSafeText(n.szMac), TerminalSafeText(n.szNetmask),
                    TerminalSafeText(n.szGateway), TerminalSafeText(n.szRevision)});
  }
  // Widths include the header row, so a column is never narrower than its title.
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c) line += "  ";
      line += row[c];
      // The last column gets no padding.
      if (c + 1 < row.size()) line.append(widths[c] - DisplayWidth(row[c]), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

std::string FormatResultJson(const std::vector<IONODE>& found) {
  // ordered_json keeps the keys in insertion order, so every object lists its fields as written
  // below.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const IONODE& n : found) {
    // Strings go through JsonText because nlohmann's dump throws on invalid UTF-8 by default;
    // "lock" is a field the table does not show.
    list.push_back({{"server_name", JsonText(n.szServerName)},
                    {"model", JsonText(ModelName(n))},
                    {"ip", JsonText(n.szIP)},
                    {"mac", JsonText(n.szMac)},
                    {"netmask", JsonText(n.szNetmask)},
                    {"gateway", JsonText(n.szGateway)},
                    {"firmware", JsonText(n.szRevision)},
                    {"lock", JsonText(n.szLockMode)}});
  }
  // Indented by two spaces and ended with a newline; an empty list gives "[]\n".
  return list.dump(2) + "\n";
}

}  // namespace orv
