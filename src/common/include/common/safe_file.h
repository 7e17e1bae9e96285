#pragma once
// File access for paths nobody vouches for: a folder others can write to may
// hold a planted symbolic link or a FIFO at the very name we are about to use.
// Reads never block on something that is not a regular file; writes replace
// the name through a temporary file made in the same folder (never through a
// link) or append to a regular file opened without following a link.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace orv {

// Opens path for reading; refuses (-1, *error) anything that is not a regular
// file after opening, without blocking on a FIFO or a device on the way.
// A link to a regular file is followed: reading through it writes nothing.
int OpenRegularForRead(const std::string& path, std::string* error);

enum class FileRead { Ok, Missing, NotRegular, TooLarge, Failed };
// Reads the whole regular file, at most maxBytes (TooLarge beyond).
FileRead ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string* out,
                         std::string* error);

// Whether files can be created in folder (it exists, is a folder, is writable).
bool CheckWritableFolder(const std::string& folder, std::string* error);

// Whether path may be replaced: its folder exists and a file can be created
// there, and path is absent, a regular file or a symbolic link (which is
// replaced, never written through). Anything else (a folder, a FIFO, a
// device) is refused with *error.
bool CheckReplaceable(const std::string& path, std::string* error);

// Writes a file that replaces path as a whole once Commit succeeds: the data
// go to a temporary file made with O_EXCL in path's folder, which Commit
// flushes, syncs and renames over path. Without Commit the temporary file is
// removed and path stays as it was.
class ReplacingFile {
 public:
  // mode: permission bits of the final file (the umask applies).
  ReplacingFile(std::string path, mode_t mode = 0666);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // nullptr with *error when the temporary file cannot be made or path may
  // not be replaced (see CheckReplaceable).
  std::FILE* Open(std::string* error);
  // Flush, fsync, rename; false with *error when any step fails.
  bool Commit(std::string* error);
  // Removes the temporary file (also done by the destructor).
  void Discard();

 private:
  std::string path_, tmp_;
  mode_t mode_;
  std::FILE* file_ = nullptr;
};

// ReplacingFile for a text already in memory.
bool ReplaceFileContents(const std::string& path, std::string_view data, mode_t mode, std::string* error);

// Opens path for appending (and reading back; created with `mode` when missing) without
// following a link at its name and refuses anything that is not a regular
// file; never blocks on a FIFO. -1 with *error on failure.
int OpenRegularForAppend(const std::string& path, mode_t mode, std::string* error);

// True when the process runs set-id or with file capabilities: its
// environment then belongs to a less privileged user and is not trusted.
bool SecureExecution();
// getenv, except in secure-execution mode, where every variable reads as unset.
const char* TrustedEnv(const char* name);

}  // namespace orv
