#pragma once
// Passwords for the devices of a run. Many devices in the field have their
// own password; a run tries the passwords it knows for a device in order, may
// ask for another, and reports which source served the device, never the
// password itself. Nothing here writes a password anywhere.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orv {

struct BatchDevice;
enum class BatchOp;

struct Credential {
  std::string password;  // the text sent (the default password spelled out)
  std::string source;    // "default password", "password from FILE line 3", ...
};

// What a run asks for passwords. Called on the thread that serves a device;
// with parallel jobs several devices call at once, so implementations lock.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  // The passwords to try, in order, before asking.
  virtual std::vector<Credential> Candidates(const BatchDevice& device) = 0;
  // Every password so far was refused: another one, or nullopt to give up
  // (the device fails with "password refused").
  virtual std::optional<Credential> Ask(const BatchDevice& device);
  // The device accepted `credential`.
  virtual void Accepted(const BatchDevice& device, const Credential& credential);
  // The device's operation ended with `code`.
  virtual void Finished(const BatchDevice& device, BatchOp op, int32_t code);
};

// Passwords the window knows for devices (by MAC) for as long as it runs;
// never stored on disk.
class PasswordBook {
 public:
  void Remember(const std::string& mac, const std::string& password);
  void Forget(const std::string& mac);
  std::optional<std::string> Find(const std::string& mac) const;
  bool Knows(const std::string& mac) const { return Find(mac).has_value(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> byMac_;
};

// The window's passwords: the one remembered for the device, the module's own
// (empty: the default), then a password the operator chose for the other
// devices of this run; then `ask`. An accepted password other than the
// default is remembered; a successful reset brings the default back, so the
// device's entry is forgotten.
class SessionCredentials : public CredentialSource {
 public:
  struct Answer {
    std::string password;
    bool forOthers = false;  // also try it for the other devices of this run
  };
  // Called on the device's thread; blocks until the operator answered.
  // nullopt: skip the device.
  using AskFn = std::function<std::optional<Answer>(const BatchDevice&)>;

  SessionCredentials(PasswordBook& book, AskFn ask) : book_(book), ask_(std::move(ask)) {}
  std::vector<Credential> Candidates(const BatchDevice& device) override;
  std::optional<Credential> Ask(const BatchDevice& device) override;
  void Accepted(const BatchDevice& device, const Credential& credential) override;
  void Finished(const BatchDevice& device, BatchOp op, int32_t code) override;

 private:
  PasswordBook& book_;
  AskFn ask_;
  std::mutex mu_;  // one question at a time; guards runPassword_ and offered_
  std::optional<std::string> runPassword_;
  std::set<std::string> offered_;  // devices Ask gave the run password to
};

// The lines of a password file: "MAC,password" for a device's own password,
// a password alone for the list tried (in order) for devices without a line
// of their own; '#' comments and blank lines. The password is the rest of the
// line after the comma (leading and trailing blanks are part of it; a CR
// before the line break is not).
struct PasswordFile {
  struct Entry {
    std::string password;
    int line = 0;
  };
  std::map<std::string, Entry> own;  // by normalised MAC
  std::vector<Entry> list;
};
// False with *error naming the line (never its text: it may be a password).
bool ParsePasswordFile(const std::string& text, PasswordFile* out, std::string* error);

// Reads a password file: `-` is standard input; a file must be a regular file
// that neither group nor others may access (*error names it and its mode).
bool ReadPasswordFile(const std::string& path, PasswordFile* out, std::string* error);

// orvistarctl's passwords for one device: its own line of the file, then
// ORVISTAR_PASSWORD, then --password (or the default password), then the
// file's list for a device without its own line; then `ask` (--ask-password).
class FileCredentials : public CredentialSource {
 public:
  using AskFn = std::function<std::optional<std::string>(const BatchDevice&)>;
  struct Config {
    std::optional<PasswordFile> file;
    std::string fileName;                  // as given ("-": standard input)
    std::optional<std::string> environment;  // ORVISTAR_PASSWORD
    std::optional<std::string> given;        // --password
    AskFn ask;                               // empty: never ask
  };
  explicit FileCredentials(Config config) : config_(std::move(config)) {}
  std::vector<Credential> Candidates(const BatchDevice& device) override;
  // At most kMaxQuestions per device; an empty answer gives up at once.
  std::optional<Credential> Ask(const BatchDevice& device) override;
  static constexpr int kMaxQuestions = 3;

 private:
  Config config_;
  std::mutex mu_;  // one question at a time; guards asked_
  std::map<std::string, int> asked_;
};

}  // namespace orv
