/*
 * Reads, opens and replaces files while refusing anything that is not a regular file, with each
 * refusal reported as text through an optional error string. Reads check the name with stat, open
 * non-blocking so a FIFO or device cannot stall the open, then check the opened descriptor again
 * with fstat. Replacement writes a fresh temporary file in the target's folder, flushes and fsyncs
 * it, renames it over the target and fsyncs the folder. ReplacingFile owns the temporary name and
 * FILE* between Open and Commit and removes them on Discard or destruction, while appends open
 * with O_NOFOLLOW and the same descriptor check.
 */
#include "common/safe_file.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace orv {
namespace {

// The part before the last slash, so the result is always a usable folder path: "a/b.txt" gives
// "a", "/b.txt" gives "/" rather than an empty string, and a bare "b.txt" gives ".".
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string KindOf(mode_t m) {
  if (S_ISDIR(m)) return "a folder";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m) || S_ISBLK(m)) return "a device";
  if (S_ISSOCK(m)) return "a socket";
  // Only an lstat result can carry the link type; stat and fstat follow links.
  if (S_ISLNK(m)) return "a symbolic link";
  // Also reached with a zero mode, as when fstat failed in KeptIfRegular and st kept its zeroed
  // value.
  return "not a regular file";
}

std::string NotRegular(const std::string& path, mode_t m) {
  const std::string kind = KindOf(m);
  // A kind that already starts with "not" is used as is. For example, a FIFO gives "p is a FIFO,
  // not a regular file", while mode 0 gives "p is not a regular file".
  return path + " is " + (kind.rfind("not", 0) == 0 ? kind : kind + ", not a regular file");
}

// The process umask, read without changing it: umask() both reads and sets,
// which races with threads creating files at the same moment.
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is octal after the 6-character "Umask:" prefix, and strtoul skips the tab before
    // it: "Umask:\t0022" gives 022.
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  // Used when the file cannot be read or has no Umask line.
  return 022;
}

// Returns false so that a caller can record the message and fail in one return statement; a null
// error pointer just drops the text.
bool SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// fd when what it refers to is a regular file (then blocking again), else -1
// with fd closed and *error naming what it is.
int KeptIfRegular(int fd, const std::string& path, std::string* error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    SetError(error, NotRegular(path, st.st_mode));
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int OpenRegularForRead(const std::string& path, std::string* error) {
  struct stat st {};
  // A stat failure is not decided here; the open below reports it with its own errno.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    SetError(error, NotRegular(path, st.st_mode));
    return -1;
  }
  // O_NONBLOCK keeps the open of a FIFO with no writer from blocking, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    SetError(error, path + ": " + std::strerror(errno));
    return -1;
  }
  // Checked again on what was opened: the name may have changed meanwhile.
  return KeptIfRegular(fd, path, error);
}

FileRead ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string* out, std::string* error) {
  // Emptied first so nothing from an earlier call mixes in; after a failure part-way through the
  // loop, out may still hold what was read so far.
  out->clear();
  struct stat st {};
  const bool found = ::stat(path.c_str(), &st) == 0;
  // Only ENOENT maps to Missing; other stat errors fall through so that the open reports them.
  if (!found && errno == ENOENT) {
    SetError(error, path + ": " + std::strerror(errno));
    return FileRead::Missing;
  }
  const int fd = OpenRegularForRead(path, error);
  // The earlier stat chooses between NotRegular and Failed, so a name that became irregular only
  // after that stat yields Failed.
  if (fd < 0) return found && !S_ISREG(st.st_mode) ? FileRead::NotRegular : FileRead::Failed;
  // The size comes from the opened file, not the name. For example, with maxBytes 1000 a 1001-byte
  // file fails before any read; if fstat fails, only the check in the loop applies.
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    SetError(error, path + " is larger than " + std::to_string(maxBytes) + " bytes");
    return FileRead::TooLarge;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetError(error, path + ": " + std::strerror(errno));
      ::close(fd);
      return FileRead::Failed;
    }
    if (n == 0) break;
    // The running total is checked before each append, so the limit holds even for a file that
    // grows after fstat or reports no size.
    if (out->size() + static_cast<std::size_t>(n) > maxBytes) {  // it grew while we read
      ::close(fd);
      SetError(error, path + " is larger than " + std::to_string(maxBytes) + " bytes");
      return FileRead::TooLarge;
    }
    out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return FileRead::Ok;
}

bool CheckWritableFolder(const std::string& folder, std::string* error) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return SetError(error, folder + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return SetError(error, folder + " is not a folder");
  // access uses the real user and group ids, and X_OK on a folder is needed to create a name
  // inside it.
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return SetError(error, "cannot write in " + folder + ": " + std::strerror(errno));
  return true;
}

bool CheckReplaceable(const std::string& path, std::string* error) {
  struct stat st {};
  // A symbolic link at the name is accepted because rename replaces the link itself; a missing
  // name passes too, since a new file will be created there.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return SetError(error, NotRegular(path, st.st_mode));
  return CheckWritableFolder(FolderOf(path), error);
}

ReplacingFile::ReplacingFile(std::string path, mode_t mode) : path_(std::move(path)), mode_(mode) {}

// An Open without a successful Commit leaves a temporary file, which this removes.
ReplacingFile::~ReplacingFile() { Discard(); }

std::FILE* ReplacingFile::Open(std::string* error) {
  // Open may be called again; any earlier unfinished temporary is dropped first.
  Discard();
  if (!CheckReplaceable(path_, error)) return nullptr;
  // O_EXCL under a random name: a link planted in the folder is never followed.
  tmp_ = FolderOf(path_) + "/.orvistar-XXXXXX";
  // mkostemp fills in the XXXXXX of tmp_ in place and creates the file exclusively, with mode
  // 0600.
  const int fd = ::mkostemp(tmp_.data(), O_CLOEXEC);
  if (fd < 0) {
    SetError(error, "cannot create a file in " + FolderOf(path_) + ": " + std::strerror(errno));
    tmp_.clear();
    return nullptr;
  }
  ::fchmod(fd, mode_ & ~CurrentUmask());
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    SetError(error, std::strerror(errno));
    ::close(fd);
    // file_ is null here, so Discard only unlinks the temporary name and does not close fd a
    // second time.
    Discard();
  }
  return file_;
}

bool ReplacingFile::Commit(std::string* error) {
  if (!file_) return SetError(error, "nothing was written");
  // A write the disk refused reads as a failure, never as a saved file.
  bool ok = std::ferror(file_) == 0 && std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
  // errno is kept before fclose can overwrite it; a kept value of 0 is reported as EIO.
  int saved = errno;
  if (std::fclose(file_) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  file_ = nullptr;
  if (!ok) {
    Discard();
    return SetError(error, std::string("cannot write ") + path_ + ": " + std::strerror(saved ? saved : EIO));
  }
  // Renaming replaces a link at the name itself; what it pointed to is untouched.
  if (!CheckReplaceable(path_, error)) {
    Discard();
    return false;
  }
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    saved = errno;
    Discard();
    return SetError(error, "cannot replace " + path_ + ": " + std::strerror(saved));
  }
  // Cleared so that Discard and the destructor no longer unlink the name, which is now the target
  // itself.
  tmp_.clear();
  // An fsync on the folder makes the rename itself durable; a failure here is ignored because the
  // new contents are already in place.
  const int dfd = ::open(FolderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

void ReplacingFile::Discard() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!tmp_.empty()) {
    ::unlink(tmp_.c_str());
    tmp_.clear();
  }
}

bool ReplaceFileContents(const std::string& path, std::string_view data, mode_t mode, std::string* error) {
  ReplacingFile file(path, mode);
  std::FILE* f = file.Open(error);
  if (!f) return false;
  // Empty data still commits, which leaves an empty file. On a failed write, the early return
  // leaves the destructor to discard the temporary, and the target is untouched.
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size())
    return SetError(error, "cannot write " + path + ": " + std::strerror(errno));
  return file.Commit(error);
}

int OpenRegularForAppend(const std::string& path, mode_t mode, std::string* error) {
  // O_NOFOLLOW makes the open fail on a link at the final name instead of appending to its target;
  // a created file gets mode minus the umask.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        mode);
  if (fd < 0) {
    // errno is kept before lstat can change it.
    const int e = errno;
    struct stat st {};
    // lstat names an irregular entry, such as a link refused by O_NOFOLLOW: "p is a symbolic link,
    // not a regular file".
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) SetError(error, NotRegular(path, st.st_mode));
    else SetError(error, path + ": " + std::strerror(e));
    return -1;
  }
  return KeptIfRegular(fd, path, error);
}

// AT_SECURE is nonzero when the process runs with changed privileges, such as set-user-ID.
bool SecureExecution() { return ::getauxval(AT_SECURE) != 0; }

// In that mode every variable reads as unset.
const char* TrustedEnv(const char* name) { return SecureExecution() ? nullptr : std::getenv(name); }

}  // namespace orv
