// Files at names others could have prepared: a link planted where the program
// writes, a FIFO or a device where it reads or writes. Nothing is written
// through a link, nothing blocks, and each refusal says what the name is.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "batch/batch_runner.h"
#include "batch/config_text.h"
#include "batch/credentials.h"
#include "batch/firmware_file.h"
#include "batch/operations_log.h"
#include "common/safe_file.h"
#include "host/settings.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

class UntrustedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orv-untrusted-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::all | fs::perms::sticky_bit);  // like /tmp
    victim_ = dir_ / "victim";
    std::ofstream(victim_) << "precious";
    fifo_ = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0666), 0);
    ::alarm(20);  // a hang fails the test instead of stalling the suite
  }
  void TearDown() override {
    ::alarm(0);
    fs::remove_all(dir_);
  }
  fs::path Link(const std::string& name) {
    const fs::path l = dir_ / name;
    fs::create_symlink(victim_, l);
    return l;
  }

  fs::path dir_, victim_, fifo_;
};

TEST_F(UntrustedFiles, WritesReplaceAPlantedLinkAndRefuseWhatIsNoRegularFile) {
  // Export and report names: the link itself is replaced, its target kept.
  const fs::path exportName = Link("qx7710_00-0A-1B-2C-3D-01.txt");
  std::string error;
  EXPECT_EQ(ExportToFile([](std::FILE* f) { return std::fputs("MOD_TYPE=K7710\n", f) >= 0 ? 0 : 6; },
                         exportName.string(), &error),
            0)
      << error;
  EXPECT_EQ(Slurp(victim_), "precious");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(exportName)));
  EXPECT_EQ(Slurp(exportName), "MOD_TYPE=K7710\n");
  // A link to a FIFO (or a device) is replaced as well, never opened.
  const fs::path toFifo = dir_ / "qx7710_00-0A-1B-2C-3D-02.txt";
  fs::create_symlink(fifo_, toFifo);
  EXPECT_EQ(ExportToFile([](std::FILE* f) { return std::fputs("x", f) >= 0 ? 0 : 6; }, toFifo.string(), &error), 0)
      << error;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(toFifo)));
  const fs::path report = Link("run.csv");
  ASSERT_TRUE(ReplaceFileContents(report.string(), "a,b\r\n", 0666, &error)) << error;
  EXPECT_EQ(Slurp(victim_), "precious");
  EXPECT_EQ(Slurp(report), "a,b\r\n");

  // A FIFO, a folder or a device at the name: refused up front, nothing blocks.
  for (const fs::path& p : {fifo_, dir_, fs::path("/dev/null")}) {
    EXPECT_FALSE(CheckReplaceable(p.string(), &error)) << p;
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_EQ(ExportToFile([](std::FILE*) { return 0; }, p.string(), &error), -1) << p;
  }
  EXPECT_FALSE(CheckReplaceable((dir_ / "no" / "x.csv").string(), &error));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 5) << "temporary files left";

  // The operations log is appended to, never through a link or into a FIFO.
  for (const fs::path& p : {Link("operations.jsonl"), fifo_}) {
    OperationsLog log(p.string());
    std::string warning;
    log.onWarning = [&](const std::string& w) { warning = w; };
    EXPECT_FALSE(log.Append({})) << p;
    EXPECT_NE(warning.find(p.string()), std::string::npos) << warning;
  }
  EXPECT_EQ(Slurp(victim_), "precious");

  // Settings: a FIFO reads as the defaults; a write to it is refused.
  ::setenv("ORVISTAR_SETTINGS", fifo_.c_str(), 1);
  EXPECT_EQ(ReadRegInteger(szRegKeySystem, "Socket Timeout", 5000), 5000);
  EXPECT_THROW(WriteRegInteger(szRegKeySystem, "Search_Timeout", 4), RegistryError);
  // Through a link the settings file is replaced, its target kept.
  const fs::path settings = Link("system.reg");
  ::setenv("ORVISTAR_SETTINGS", settings.c_str(), 1);
  WriteRegInteger(szRegKeySystem, "Search_Timeout", 4);
  EXPECT_EQ(ReadRegInteger(szRegKeySystem, "Search_Timeout", 3), 4);
  EXPECT_EQ(Slurp(victim_), "precious");
  ::unsetenv("ORVISTAR_SETTINGS");
}

TEST_F(UntrustedFiles, ReadsRefuseAFifoOrFolderWithoutBlocking) {
  FirmwareImage image;
  EXPECT_EQ(LoadFirmwareFile(fifo_.string(), image), FirmwareCheck::NotRegularFile);
  EXPECT_EQ(LoadFirmwareFile(dir_.string(), image), FirmwareCheck::NotRegularFile);
  std::vector<uint8_t> config;
  EXPECT_EQ(LoadConfigFile(fifo_.string(), config), ConfigLoad::NotRegularFile);
  EXPECT_EQ(LoadConfigFile("/dev/zero", config), ConfigLoad::NotRegularFile);
  std::string error;
  std::size_t skipped = 0;
  EXPECT_FALSE(OperationsLog::ForEach(fifo_.string(), [](nlohmann::json&) {}, &skipped, &error));
  EXPECT_NE(error.find("FIFO"), std::string::npos) << error;
  std::string text;
  EXPECT_EQ(ReadRegularFile(fifo_.string(), 1024, &text, &error), FileRead::NotRegular);
  EXPECT_EQ(ReadRegularFile((dir_ / "none").string(), 1024, &text, &error), FileRead::Missing);
  // A link to a regular file is read: reading through it writes nothing.
  EXPECT_EQ(ReadRegularFile(Link("config.txt").string(), 1024, &text, &error), FileRead::Ok);
  EXPECT_EQ(text, "precious");
  EXPECT_EQ(ReadRegularFile(victim_.string(), 3, &text, &error), FileRead::TooLarge);
}

TEST_F(UntrustedFiles, PasswordFilesAreReadOnlyWhenPrivateAndTheirErrorsNeverQuoteALine) {
  const fs::path keys = dir_ / "site.pw";
  std::ofstream(keys) << "# comment\n\n  00:0a:1b:2c:3d:4e , Own,1 \r\nplain,with comma\nNext\n";
  PasswordFile file;
  std::string error;
  ::chmod(keys.c_str(), 0640);
  EXPECT_FALSE(ReadPasswordFile(keys.string(), &file, &error));
  EXPECT_NE(error.find("permissions 0640 for '" + keys.string() + "' are too open"), std::string::npos) << error;
  ::chmod(keys.c_str(), 0600);
  ASSERT_TRUE(ReadPasswordFile(keys.string(), &file, &error)) << error;
  ASSERT_EQ(file.own.count("00-0A-1B-2C-3D-4E"), 1u);
  EXPECT_EQ(file.own["00-0A-1B-2C-3D-4E"].password, " Own,1 ");  // the rest of the line, blanks and all
  EXPECT_EQ(file.own["00-0A-1B-2C-3D-4E"].line, 3);
  ASSERT_EQ(file.list.size(), 2u);
  EXPECT_EQ(file.list[0].password, "plain,with comma");  // no MAC before the comma: a password alone
  EXPECT_EQ(file.list[1].line, 5);

  // A FIFO or a folder is refused without blocking.
  EXPECT_FALSE(ReadPasswordFile(fifo_.string(), &file, &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  EXPECT_FALSE(ReadPasswordFile(dir_.string(), &file, &error));

  // Errors name the line, never its text.
  EXPECT_FALSE(ParsePasswordFile("00-0A-1B-2C-3D-4E,Secret12\n00-0a-1b-2c-3d-4e,Secret34\n", &file, &error));
  EXPECT_EQ(error, "line 2 gives 00-0A-1B-2C-3D-4E a second password (first on line 1)");
  EXPECT_FALSE(ParsePasswordFile(std::string("Sec\0ret\n", 8), &file, &error));
  EXPECT_EQ(error, "line 1 holds a NUL byte");
  EXPECT_FALSE(ParsePasswordFile("00-0A-1B-2C-3D-4E,\n", &file, &error));
  EXPECT_EQ(error.find("Secret"), std::string::npos);
}

}  // namespace
}  // namespace orv
