/*
 * Checks and loads a firmware image: a header of kFirmwareHeaderSize bytes followed by a payload
 * whose length and sum the header states. CheckFirmwareData works on bytes already in memory and
 * LoadFirmwareFile works on a path. Both run CheckHeader first and then Finish, which verifies the
 * payload sum and stores a CRC-16 of the whole image in the FirmwareImage. FirmwareCheckText turns
 * each result into the message shown to the user.
 */
#include "batch/firmware_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "batch/crc16.h"
#include "common/safe_file.h"

namespace orv {
namespace {

// Reads four bytes as little-endian: 01 02 00 00 gives 0x00000201, which is 513.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Header checks that need nothing but the 32 header bytes.
FirmwareCheck CheckHeader(const uint8_t* header, int64_t fileSize, int32_t& length) {
  // The magic and the fixed value at offset 12 are both checked before the length is trusted.
  if (std::memcmp(header, "DAC!", 4) != 0) return FirmwareCheck::BadMagic;
  if (Le32(header + 12) != 15) return FirmwareCheck::BadFixedValue;
  // The length is stored as an unsigned 32-bit value; a value of 2^31 or more becomes negative
  // here and is refused as NegativeLength.
  length = static_cast<int32_t>(Le32(header + 16));
  if (length < 0) return FirmwareCheck::NegativeLength;
  if (length > kFirmwareMaxPayload) return FirmwareCheck::OversizedLength;
  // Only a file that is too short fails; bytes after the payload are allowed and are left out of
  // the image.
  if (fileSize - kFirmwareHeaderSize < length) return FirmwareCheck::ShortPayload;
  return FirmwareCheck::Ok;
}

FirmwareCheck Finish(FirmwareImage& out) {
  const uint8_t* header = out.image.data();
  uint16_t sum = 0;
  for (int32_t i = 0; i < out.payloadLength; ++i) {
    // Each payload byte is added as a signed byte and the total wraps at 16 bits: payload 0x01
    // 0xFF adds 1 and -1, giving 0.
    sum = static_cast<uint16_t>(sum + static_cast<int8_t>(header[kFirmwareHeaderSize + i]));
  }
  // The stored sum is little-endian in header bytes 20 and 21.
  const uint16_t stored = static_cast<uint16_t>(header[20] | header[21] << 8);
  if (sum != stored) return FirmwareCheck::BadSum;
  // The CRC covers header and payload together, and it is set only when the sum matched.
  out.crc = CRC16ModbusValue(out.image.data(), static_cast<uint32_t>(out.image.size()));
  return FirmwareCheck::Ok;
}

}  // namespace

// A value that no case matches gives "unknown".
const char* FirmwareCheckText(FirmwareCheck check) {
  switch (check) {
    case FirmwareCheck::Ok: return "firmware file is correct";
    case FirmwareCheck::CannotOpen: return "cannot open the firmware file";
    case FirmwareCheck::NotRegularFile: return "not a regular file";
    case FirmwareCheck::ShortHeader: return "file shorter than the 32-byte header";
    case FirmwareCheck::BadMagic: return "header does not begin with DAC!";
    case FirmwareCheck::BadFixedValue: return "header value at offset 12 is not 15";
    case FirmwareCheck::NegativeLength: return "negative payload length";
    case FirmwareCheck::OversizedLength: return "payload length too large";
    case FirmwareCheck::ShortPayload: return "file holds fewer payload bytes than the header states";
    case FirmwareCheck::BadSum: return "payload sum does not match the header";
  }
  return "unknown";
}

FirmwareCheck CheckFirmwareData(std::span<const uint8_t> file, FirmwareImage& out) {
  // Checking the buffer size first keeps the reads in CheckHeader inside the header.
  if (file.size() < static_cast<size_t>(kFirmwareHeaderSize)) return FirmwareCheck::ShortHeader;
  int32_t length = 0;
  const FirmwareCheck h = CheckHeader(file.data(), static_cast<int64_t>(file.size()), length);
  if (h != FirmwareCheck::Ok) return h;
  out.payloadLength = length;
  // Copies only the header plus the stated payload, dropping any trailing bytes of the buffer.
  out.image.assign(file.begin(), file.begin() + kFirmwareHeaderSize + length);
  return Finish(out);
}

FirmwareCheck LoadFirmwareFile(const std::string& path, FirmwareImage& out) {
  // Never blocks on a FIFO or a device given as the image.
  std::string why;
  const int fd = OpenRegularForRead(path, &why);
  if (fd < 0) return why.find("regular file") != std::string::npos ? FirmwareCheck::NotRegularFile
                                                                    : FirmwareCheck::CannotOpen;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(::fdopen(fd, "rb"), &std::fclose);
  if (!f) {
    ::close(fd);
    return FirmwareCheck::CannotOpen;
  }
  // Size first, so a crafted length never turns into a large reservation.
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return FirmwareCheck::CannotOpen;
  const long size = std::ftell(f.get());
  if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return FirmwareCheck::CannotOpen;
  uint8_t header[kFirmwareHeaderSize];
  // A file shorter than the header and a short header read both report ShortHeader.
  if (size < kFirmwareHeaderSize ||
      std::fread(header, 1, sizeof header, f.get()) != sizeof header) {
    return FirmwareCheck::ShortHeader;
  }
  int32_t length = 0;
  // CheckHeader gets the file size, so ShortPayload is found before the payload buffer is sized.
  const FirmwareCheck h = CheckHeader(header, size, length);
  if (h != FirmwareCheck::Ok) return h;
  out.payloadLength = length;
  out.image.resize(static_cast<size_t>(kFirmwareHeaderSize) + static_cast<size_t>(length));
  std::memcpy(out.image.data(), header, sizeof header);
  if (std::fread(out.image.data() + kFirmwareHeaderSize, 1, static_cast<size_t>(length),
                 f.get()) != static_cast<size_t>(length)) {
    // From the resize on, every failure clears the image, so the caller never keeps a partly read
    // image.
    out.image.clear();
    return FirmwareCheck::ShortPayload;  // the file shrank while we read it
  }
  const FirmwareCheck r = Finish(out);
  if (r != FirmwareCheck::Ok) out.image.clear();
  return r;
}

int32_t FirmwareProgressMax(uint32_t imageLength) {
  // Integer division truncates: a 1000-byte image gives 4, and any image under 230 bytes gives 0.
  return static_cast<int32_t>(imageLength / 230);
}

}  // namespace orv
