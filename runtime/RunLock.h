#pragma once
// The per-document run lock: one auto-running instance per document file name on this machine
// and user. Held for the life of the object (an flock on a file in a private folder).
#include <string>

class TRunLock {
 public:
  // "Velmora_" followed by the file-name part of docPath (no folder, extension kept).
  static std::string LockName(const std::string& docPath);

  TRunLock() = default;
  ~TRunLock();
  TRunLock(const TRunLock&) = delete;
  TRunLock& operator=(const TRunLock&) = delete;

  // False when another process holds the lock or it cannot be created; *why says which, naming
  // the holding process where its note in the lock file tells it.
  bool Acquire(const std::string& name, std::string* why = nullptr);
  bool Held() const { return fFd >= 0; }

 private:
  // "process PID, NAME" from a lock file its holder wrote, or "" when it says nothing.
  static std::string Holder(int fd);
  int fFd = -1;
};
