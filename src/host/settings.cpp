/*
 * Keeps the settings as named values under backslash-separated keys, in one text file written in
 * the REGEDIT4 registry format. A read goes ReadFile, Parse, FindValue, and a missing, unreadable
 * or unparsable file gives the caller's default; the typed readers throw only when the value
 * exists with the wrong type. Write takes a flock on a sibling .lock file, parses the file again,
 * and either rewrites the raw text of the matching line or inserts a new line. It then replaces
 * the whole file, so lines it does not touch, comments included, are written back as they were
 * read.
 */
#include <algorithm>
#include "host/settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "common/safe_file.h"
#include "common/trace.h"
#include "host/settings_file.h"

namespace orv {

// SectionName puts the hive in front of a key to form the bracketed section it is stored under.
const std::string szRegKeyRoot = "SOFTWARE\\VORN\\Orvistar";
const std::string szRegKeySystem = szRegKeyRoot + "\\System";

namespace {

constexpr const char* kHeader = "REGEDIT4";
constexpr const char* kHive = "HKEY_LOCAL_MACHINE\\";
// A settings file is a handful of lines; anything far larger is not ours.
constexpr off_t kMaxFileSize = 1 << 20;

// Ignores the case of ASCII letters only; any other byte must match exactly. Used for section
// names, value names and the dword: and hex prefixes.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

namespace regfile {

Line PlainLine(std::string raw) {
  Line l;
  l.raw = std::move(raw);
  return l;
}

// Strips spaces, tabs and carriage returns at both ends, so a file with CRLF line ends parses the
// same as one with LF.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// Parses a quoted string starting at s[pos] == '"'; advances pos past the
// closing quote. Returns nullopt on a malformed string.
std::optional<std::string> ParseQuoted(std::string_view s, size_t& pos) {
  if (pos >= s.size() || s[pos] != '"') return std::nullopt;
  std::string out;
  for (++pos; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c == '\\') {
      if (++pos >= s.size()) return std::nullopt;
      // Only a doubled backslash and a backslash before a quote are escapes. A backslash followed
      // by n, for example, makes the whole string malformed rather than reading as a newline.
      if (s[pos] != '\\' && s[pos] != '"') return std::nullopt;
      out.push_back(s[pos]);
    } else if (c == '"') {
      ++pos;
      return out;
    } else {
      out.push_back(c);
    }
  }
  // Reaching the end of the text without a closing quote is malformed.
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "xx,xx,..." (blanks, continuation backslashes and line breaks allowed).
std::optional<std::vector<uint8_t>> ParseHexList(std::string_view s) {
  // Each run of one or two hex digits between separators becomes one byte, and a third digit in a
  // row fails the list. For example, 0a,b, 1f gives 0a 0b 1f, while abc gives nullopt. Empty
  // groups add nothing.
  std::vector<uint8_t> out;
  int value = 0, digits = 0;
  auto flush = [&]() {
    if (digits > 0) out.push_back(static_cast<uint8_t>(value));
    value = 0;
    digits = 0;
  };
  for (char c : s) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\\' || c == '\r' || c == '\n') {
      flush();
      continue;
    }
    int d = HexDigit(c);
    if (d < 0 || ++digits > 2) return std::nullopt;
    value = value * 16 + d;
  }
  flush();
  return out;
}

// Tells the four forms apart by their prefix, in this order: a quoted string, dword:, hex(1):, and
// any other hex: or hex(n):; anything else is nullopt.
std::optional<Value> ParseValueData(std::string_view data) {
  Value v;
  if (!data.empty() && data[0] == '"') {
    size_t pos = 0;
    auto text = ParseQuoted(data, pos);
    // Anything other than blanks after the closing quote makes the value malformed.
    if (!text || Trim(data.substr(pos)) != "") return std::nullopt;
    v.type = ValueType::String;
    // A string ends at its first NUL, as it does in the hex form a write uses
    // for it; otherwise a write would lose the rest of what was read.
    v.text = text->substr(0, text->find('\0'));
    return v;
  }
  if (data.size() > 6 && IEquals(data.substr(0, 6), "dword:")) {
    std::string digits = Trim(data.substr(6));
    // One to eight hex digits, so n never overflows 32 bits. For example, dword:0000000a gives 10.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    uint32_t n = 0;
    for (char c : digits) {
      int d = HexDigit(c);
      if (d < 0) return std::nullopt;
      n = n * 16 + static_cast<uint32_t>(d);
    }
    v.type = ValueType::Dword;
    v.dword = n;
    return v;
  }
  // Checked before the general hex( form below, which would otherwise take this data as Other.
  if (data.size() >= 7 && IEquals(data.substr(0, 7), "hex(1):")) {
    // A string whose bytes could not be written between quotes.
    auto bytes = ParseHexList(data.substr(7));
    if (!bytes) return std::nullopt;
    v.type = ValueType::String;
    // Bytes stop at the first zero, so the 00 that FormatValue appends is dropped. For example,
    // 41,0a,00 reads as A followed by a newline.
    for (uint8_t b : *bytes) {
      if (b == 0) break;
      v.text.push_back(static_cast<char>(b));
    }
    return v;
  }
  if (data.size() >= 4 && (IEquals(data.substr(0, 4), "hex:") || IEquals(data.substr(0, 4), "hex("))) {
    size_t colon = data.find(':');
    if (colon == std::string_view::npos || !ParseHexList(data.substr(colon + 1))) return std::nullopt;
    // The bytes are only checked and then discarded; a typed read of such a value throws, and a
    // write of the same name replaces its line.
    v.type = ValueType::Other;  // binary and other registry types: readable by neither reader
    return v;
  }
  return std::nullopt;
}

// Returns nullopt when the text is not a settings file.
std::optional<Document> Parse(const std::string& text) {
  // Splitting on newlines adds no empty last line after a final newline. An empty text yields no
  // lines and therefore no header, so it never parses.
  Document doc;
  std::vector<std::string> physical;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      if (start < text.size()) physical.push_back(text.substr(start));
      break;
    }
    physical.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  size_t i = 0;
  // The header is the first non-blank line.
  while (i < physical.size() && Trim(physical[i]).empty()) {
    doc.lines.push_back(PlainLine(physical[i]));
    ++i;
  }
  // The header must match exactly after trimming, case included.
  if (i >= physical.size() || Trim(physical[i]) != kHeader) return std::nullopt;
  doc.lines.push_back(PlainLine(physical[i]));
  ++i;
  std::string section;
  for (; i < physical.size(); ++i) {
    Line line;
    line.raw = physical[i];
    std::string t = Trim(physical[i]);
    // Join continuation lines of hex data.
    while (!t.empty() && t.back() == '\\' && t.find("=hex") != std::string::npos &&
           i + 1 < physical.size()) {
      // Only a line whose joined text contains =hex and ends in a backslash takes in the next
      // line. raw keeps the physical lines with their breaks, so Serialize writes them back
      // unchanged.
      ++i;
      line.raw += "\n" + physical[i];
      t += Trim(physical[i]);
    }
    // Blank lines and lines starting with ; are tagged with the section they fall in, but they are
    // neither a header nor a value.
    if (t.empty() || t[0] == ';') {
      line.section = section;
      doc.lines.push_back(std::move(line));
      continue;
    }
    if (t[0] == '[') {
      // A header needs at least one character between its brackets, so [] makes the whole file
      // unparsable.
      if (t.back() != ']' || t.size() < 3) return std::nullopt;
      section = t.substr(1, t.size() - 2);
      line.isSection = true;
      line.section = section;
      doc.lines.push_back(std::move(line));
      continue;
    }
    // A value line before any section header makes the file unparsable.
    if (section.empty()) return std::nullopt;
    std::string name;
    size_t pos = 0;
    // The default value is stored under the empty name, the same name a quoted empty string would
    // give.
    if (t[0] == '@') {
      pos = 1;  // the key's default value
    } else {
      auto n = ParseQuoted(t, pos);
      if (!n) return std::nullopt;
      name = *n;
    }
    while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
    if (pos >= t.size() || t[pos] != '=') return std::nullopt;
    ++pos;
    while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
    auto value = ParseValueData(std::string_view(t).substr(pos));
    if (!value) return std::nullopt;
    line.isValue = true;
    line.section = section;
    line.name = name;
    line.value = *value;
    doc.lines.push_back(std::move(line));
  }
  return doc;
}

std::string SectionName(const std::string& key) { return kHive + key; }

// Escapes only backslash and quote, exactly the two escapes ParseQuoted accepts, so any text
// without control characters reads back the same.
std::string EscapeQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A newline between quotes would split the line and break the parse, so text with control
// characters or DEL is written in the hex(1) form instead.
bool NeedsHexForm(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string FormatValue(const std::string& name, const Value& v) {
  std::string line = EscapeQuoted(name) + "=";
  if (v.type == ValueType::Dword) {
    char buf[16];
    // Always eight digits. A negative number from WriteRegInteger is written as its 32-bit
    // pattern, so -1 becomes dword:ffffffff.
    std::snprintf(buf, sizeof buf, "dword:%08x", v.dword);
    line += buf;
  } else if (NeedsHexForm(v.text)) {
    line += "hex(1):";
    char buf[4];
    // Each byte is written as two hex digits and a comma, closed by 00, all on one line. For
    // example, A followed by a newline becomes hex(1):41,0a,00.
    for (unsigned char c : v.text) {
      std::snprintf(buf, sizeof buf, "%02x,", c);
      line += buf;
    }
    line += "00";
  } else {
    line += EscapeQuoted(v.text);
  }
  return line;
}

// Uses nothing but raw, so a change to a value must rewrite the line's raw text to reach the file.
std::string Serialize(const Document& doc) {
  std::string out;
  for (const auto& l : doc.lines) {
    out += l.raw;
    out += "\n";
  }
  return out;
}

}  // namespace regfile

namespace {
using namespace regfile;

// Reads the whole file. nullopt: no file (or unreadable, which reads as no key).
std::optional<std::string> ReadFile(const std::string& path) {
  std::string text, error;
  switch (ReadRegularFile(path, static_cast<std::size_t>(kMaxFileSize), &text, &error)) {
    case FileRead::Ok: return text;
    case FileRead::Missing:
    case FileRead::Failed: return std::nullopt;
    case FileRead::NotRegular:
      // A FIFO or a folder at the settings' name: the defaults, said once.
      if (static bool warned = false; !warned) {
        warned = true;
        Notice("warning: " + error + "; using the default settings");
      }
      // The empty text fails Parse, so every read gives the defaults.
      return std::string();
    case FileRead::TooLarge: return std::string();  // unparsable rather than absent
  }
  return std::nullopt;
}

// When a value appears twice, the first match wins; Write updates that same first line.
const Line* FindValue(const Document& doc, const std::string& key, const std::string& name) {
  const std::string section = SectionName(key);
  for (const auto& l : doc.lines) {
    if (l.isValue && IEquals(l.section, section) && IEquals(l.name, name)) return &l;
  }
  return nullptr;
}

// The value, or nullopt when the file, the key or the value does not exist or
// the file does not parse (all of which read as the default).
std::optional<Value> Lookup(const std::string& key, const std::string& name) {
  auto text = ReadFile(SettingsFilePath());
  if (!text) return std::nullopt;
  auto doc = Parse(*text);
  if (!doc) return std::nullopt;
  const Line* l = FindValue(*doc, key, name);
  if (!l) return std::nullopt;
  return l->value;
}

// For example, /home/a/x.reg gives /home/a, /x gives /, and a bare name gives a dot.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates missing parent folders first, each with mode 0700; an existing path that is not a folder
// fails.
bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // A failure of the parent counts only when the parent differs from dir, which ends the recursion
  // at a path that is its own parent.
  if (!MakeDirs(DirOf(dir)) && DirOf(dir) != dir) return false;
  // EEXIST covers another process making the folder between the stat and the mkdir.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Replaces the file's content atomically: temporary file, fsync, rename.
bool ReplaceFile(const std::string& path, const std::string& data) {
  return ReplaceFileContents(path, data, 0600, nullptr);
}

// Moves an unparsable file aside so nothing typed by hand is lost.
void KeepBadFile(const std::string& path) {
  // Tries path.bad, then path.bad.1 up to path.bad.99, stopping at the first name that does not
  // exist; path.bad.99 is used once the earlier names are taken.
  std::string bad = path + ".bad";
  for (int n = 1; n < 100; ++n) {
    struct stat st {};
    if (::stat(bad.c_str(), &st) != 0) break;
    bad = path + ".bad." + std::to_string(n);
  }
  ::rename(path.c_str(), bad.c_str());
}

// The lock spans the read, the edit and the replace, so two writers in separate processes cannot
// both parse the old text and lose each other's value. Readers take no lock; they rely on the
// whole-file replace to see either the old content or the new.
void Write(const std::string& key, const std::string& name, const Value& value) {
  const std::string path = SettingsFilePath();
  // A key that cannot be opened or created drops the write silently.
  if (!MakeDirs(DirOf(path))) return;
  int lockfd = OpenRegularForAppend(path + ".lock", 0600, nullptr);
  if (lockfd < 0) return;
  // A signal that interrupts the wait makes it start again.
  while (::flock(lockfd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct LockGuard {
    int fd;
    ~LockGuard() {
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  } guard{lockfd};

  struct stat st {};
  // A folder or FIFO at the settings' name makes the write throw; it is neither moved aside nor
  // replaced.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw RegistryError("Failed to set data for '" + name + "'");
  }

  Document doc;
  auto text = ReadFile(path);
  std::optional<Document> parsed;
  if (text) parsed = Parse(*text);
  if (parsed) {
    doc = std::move(*parsed);
  } else {
    // Only text that was read but failed to parse is moved aside, including the empty text of a
    // file that is too large. A missing file starts a new document with just the header and a
    // blank line.
    if (text) KeepBadFile(path);
    doc.lines.push_back(PlainLine(kHeader));
    doc.lines.push_back(PlainLine(""));
  }

  const std::string section = SectionName(key);
  const std::string formatted = FormatValue(name, value);
  bool done = false;
  for (auto& l : doc.lines) {
    // The value keeps its position in the file; only raw changes, since that is all Serialize
    // writes.
    if (l.isValue && IEquals(l.section, section) && IEquals(l.name, name)) {
      l.raw = formatted;
      done = true;
      break;
    }
  }
  if (!done) {
    // Append after the last line of the section, or add the section at the end.
    size_t insertAt = doc.lines.size();
    bool haveSection = false;
    for (size_t i = 0; i < doc.lines.size(); ++i) {
      if (IEquals(doc.lines[i].section, section)) {
        haveSection = true;
        // insertAt ends up after the section's last header or value, so blank and comment lines at
        // the end of the section stay after the new value. If a section appears more than once,
        // the value goes into the last one.
        if (doc.lines[i].isSection || doc.lines[i].isValue) insertAt = i + 1;
      }
    }
    Line l;
    l.raw = formatted;
    l.section = section;
    l.isValue = true;
    if (haveSection) {
      doc.lines.insert(doc.lines.begin() + static_cast<long>(insertAt), l);
    } else {
      // A blank line separates a new section from the text before it, unless the document already
      // ends in one.
      if (!doc.lines.empty() && !Trim(doc.lines.back().raw).empty()) doc.lines.push_back(PlainLine(""));
      Line s;
      s.raw = "[" + section + "]";
      s.section = section;
      s.isSection = true;
      doc.lines.push_back(s);
      doc.lines.push_back(l);
    }
  }
  if (!ReplaceFile(path, Serialize(doc))) {
    throw RegistryError("Failed to set data for '" + name + "'");
  }
}

}  // namespace

namespace {
std::string RealUserHome() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // Any failure of the password-database lookup for the real user id gives the empty string, and
  // the caller then tries the next choice.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) return "";
  return found->pw_dir;
}
}  // namespace

std::string SettingsFilePath() {
  // Set-id or with file capabilities, the environment is another user's: the
  // settings are the real user's own, found through the password database.
  if (const char* p = TrustedEnv("ORVISTAR_SETTINGS"); p && *p) return p;
  std::string base;
  // XDG_CONFIG_HOME counts only when it is an absolute path; a relative value falls through to
  // HOME.
  if (const char* x = TrustedEnv("XDG_CONFIG_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* h = TrustedEnv("HOME"); h && *h) {
    base = std::string(h) + "/.config";
  } else if (std::string home = RealUserHome(); !home.empty()) {
    base = home + "/.config";
  } else {
    // With no home folder at all, the file lives under /tmp/orvistar.
    base = "/tmp";
  }
  return base + "/orvistar/system.reg";
}

int32_t ReadRegInteger(const std::string& key, const std::string& name, int32_t def) {
  auto v = Lookup(key, name);
  if (!v) return def;
  // A value stored as a string or in hex throws rather than falling back to def.
  if (v->type != ValueType::Dword) throw RegistryError("Invalid data type for '" + name + "'");
  // The stored 32 bits are reinterpreted, so dword:ffffffff reads as -1.
  return static_cast<int32_t>(v->dword);
}

std::string ReadRegString(const std::string& key, const std::string& name, const std::string& def) {
  auto v = Lookup(key, name);
  if (!v) return def;
  if (v->type != ValueType::String) throw RegistryError("Invalid data type for '" + name + "'");
  return v->text;
}

void WriteRegInteger(const std::string& key, const std::string& name, int32_t value) {
  Value v;
  v.type = ValueType::Dword;
  v.dword = static_cast<uint32_t>(value);
  Write(key, name, v);
}

void WriteRegString(const std::string& key, const std::string& name, const std::string& value) {
  Value v;
  v.type = ValueType::String;
  v.text = value;
  Write(key, name, v);
}

int32_t StoredSearchRounds(std::string* warning) {
  const int32_t rounds = ReadRegInteger(szRegKeySystem, "Search_Timeout", 3);
  const int32_t used = std::clamp(rounds, kMinSearchRounds, kMaxSearchRounds);
  // A warning is set only when the caller asks for one and the stored number lay outside the
  // allowed range.
  if (used != rounds && warning)
    *warning = "the \"Search_Timeout\" setting is " + std::to_string(rounds) + "; searching " +
               std::to_string(used) + " rounds instead";
  return used;
}

int64_t StoredOperationLimitMs() {
  int32_t s = ReadRegInteger(szRegKeySystem, "Operation Timeout", kDefaultOperationTimeoutS);
  // Only a negative number falls back to the default; zero is kept.
  if (s < 0) s = kDefaultOperationTimeoutS;
  // The multiplication is done in 64 bits, so even the largest int32_t number of seconds does not
  // overflow.
  return static_cast<int64_t>(s) * 1000;
}

int64_t StoredVerifyTimeoutMs() {
  int32_t s = ReadRegInteger(szRegKeySystem, "Verify Timeout", kDefaultVerifyTimeoutS);
  // At least one second; zero or a negative number uses the default.
  if (s < 1) s = kDefaultVerifyTimeoutS;
  return static_cast<int64_t>(s) * 1000;
}

}  // namespace orv
