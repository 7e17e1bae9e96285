/*
 * Reads a device configuration file into memory within size limits, searches and edits its text up
 * to the first NUL byte, and names the files an export writes. LoadConfigFile fills the buffer and
 * returns a ConfigLoad, which ConfigLoadText turns into a message. ConfigSearchText bounds every
 * key search, so ConfigModelMatches, ConfigHasModelType and ApplyNetConfigRule see only the bytes
 * before the first NUL. Export file names are built from characters 2 to 5 of the model name and,
 * when there is one file per device, from the MAC text.
 */
#include "batch/config_text.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/safe_file.h"

namespace orv {
namespace {
// A name of one character or none gives an empty text, and a name shorter than five characters
// gives fewer digits.
std::string ModelDigits(const std::string& modelName) {
  // Characters 2 to 5 of the model name ("7710" of "K7710-GPRS-C").
  return modelName.size() > 1 ? modelName.substr(1, 4) : std::string();
}
}  // namespace

// Stops at the first NUL byte, so the searches below never find a key written after a NUL; an
// empty buffer gives an empty view.
std::string_view ConfigSearchText(std::span<const uint8_t> buffer) {
  if (buffer.empty()) return {};
  const char* p = reinterpret_cast<const char*>(buffer.data());
  const void* nul = std::memchr(p, 0, buffer.size());
  const size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : buffer.size();
  return std::string_view(p, n);
}

bool ConfigModelMatches(std::span<const uint8_t> buffer, const std::string& modelName) {
  const std::string_view text = ConfigSearchText(buffer);
  const size_t at = text.find(kModTypeKey);
  // A file with no model-type key is taken as fitting any model.
  if (at == std::string_view::npos) return true;
  const size_t tag = at + std::strlen(kModTypeKey);
  // tag never exceeds text.size(), because the key was found whole inside text, so the subtraction
  // cannot wrap. A model name shorter than the compared length never matches.
  if (text.size() - tag < kModTypeCompareLength || modelName.size() < kModTypeCompareLength) {
    return false;
  }
  return text.compare(tag, kModTypeCompareLength, modelName, 0, kModTypeCompareLength) == 0;
}

bool ApplyNetConfigRule(std::vector<uint8_t>& buffer, bool updateNetwork) {
  // Returns true only when it changed a byte; with updateNetwork set, the buffer stays untouched.
  if (updateNetwork) return false;
  const std::string_view text = ConfigSearchText(buffer);
  const size_t at = text.find(kNetConfigKey);
  if (at == std::string_view::npos) return false;
  const size_t value = at + std::strlen(kNetConfigKey);
  if (value >= buffer.size()) return false;  // the key ends the file
  if (buffer[value] == '0') return false;
  // Writes '0' over the one byte that follows the key.
  buffer[value] = '0';
  return true;
}

ConfigLoad LoadConfigFile(const std::string& path, std::vector<uint8_t>& out) {
  // Never blocks on a FIFO or a device given as the file.
  std::string why;
  const int fd = OpenRegularForRead(path, &why);
  // The two failures are told apart by the wording that OpenRegularForRead puts into why.
  if (fd < 0) return why.find("regular file") != std::string::npos ? ConfigLoad::NotRegularFile
                                                                    : ConfigLoad::CannotOpen;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(::fdopen(fd, "rb"), &std::fclose);
  // Until fdopen succeeds, no FILE owns the descriptor, so it is closed here by hand; after that,
  // fclose through the unique_ptr closes it on every return.
  if (!f) {
    ::close(fd);
    return ConfigLoad::CannotOpen;
  }
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return ConfigLoad::CannotOpen;
  const long size = std::ftell(f.get());
  if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return ConfigLoad::CannotOpen;
  // The size limit is checked before resize, so an oversized file never causes an allocation.
  if (size > kConfigMaxFileSize) return ConfigLoad::TooLarge;
  out.resize(static_cast<size_t>(size));
  const size_t got = std::fread(out.data(), 1, out.size(), f.get());
  // fread may return fewer bytes than the size found earlier. The buffer keeps only what was read,
  // and the empty and device-length checks use that count.
  out.resize(got);
  if (out.empty()) return ConfigLoad::Empty;
  if (static_cast<int64_t>(out.size()) > kConfigMaxImportLength) return ConfigLoad::TooLongForDevice;
  return ConfigLoad::Ok;
}

// Ok maps to an empty text; a value that no case matches also gives an empty text.
const char* ConfigLoadText(ConfigLoad load) {
  switch (load) {
    case ConfigLoad::Ok: return "";
    case ConfigLoad::CannotOpen: return "cannot open the file";
    case ConfigLoad::NotRegularFile: return "not a regular file";
    case ConfigLoad::TooLarge: return "file too large";
    case ConfigLoad::Empty: return "the file is empty";
    case ConfigLoad::TooLongForDevice: return "the file is longer than 65535 bytes, the most a device takes";
  }
  return "";
}

bool ConfigHasModelType(std::span<const uint8_t> buffer) {
  return ConfigSearchText(buffer).find(kModTypeKey) != std::string_view::npos;
}

std::string ExportSingleFileName(const std::string& modelName) {
  return "qx" + ModelDigits(modelName) + ".txt";
}

std::string ExportDeviceFileName(const std::string& modelName, const std::string& macText) {
  return "qx" + ModelDigits(modelName) + "_" + macText + ".txt";
}

// Any ".txt" anywhere in the name counts, so "a.txt.bak" is returned unchanged while "conf"
// becomes "conf.txt".
std::string ExportWithTxtExtension(const std::string& chosen) {
  return chosen.find(".txt") == std::string::npos ? chosen + ".txt" : chosen;
}

std::string ExportDevicePath(const std::string& dir, const std::string& modelName,
                             const std::string& macText) {
  std::string path = dir;
  // An empty dir gives the bare file name. For example, dir "/tmp" with model "K7710-GPRS-C" and
  // MAC text m gives "/tmp/qx7710_m.txt".
  if (!path.empty() && path.back() != '/') path += '/';
  return path + ExportDeviceFileName(modelName, macText);
}

}  // namespace orv
