#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "error/app_error.hpp"

namespace vantorel::instance {

// An exclusive lock on a file, held until the value goes. The descriptor is
// closed on exec, so a restart of the program does not keep its own lock.
class LockFile {
  public:
    // Held: the lock; none when another open of the file holds it; an Other
    // error when the file cannot be opened or locked at all.
    static Result<std::unique_ptr<LockFile>> try_take(const std::filesystem::path& path);
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

  private:
    struct Held {};

  public:
    LockFile(int fd, Held) : fd_(fd) {}

  private:
    int fd_;
};

// The one running copy of the program: the owner of the application's
// identifier on the session bus, and the holder of the lock file in the data
// folder (the guard where there is no bus, or where two buses each have an
// owner).
class RunningCopy {
  public:
    ~RunningCopy();
    RunningCopy(const RunningCopy&) = delete;
    RunningCopy& operator=(const RunningCopy&) = delete;

    // `show` runs on the main thread whenever a later launch hands over.
    void on_handover(std::function<void()> show);

    struct Impl;
    explicit RunningCopy(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

enum class Outcome {
    // This start is the running copy.
    First,
    // Another copy runs on this bus and was asked to show its window.
    HandedOver,
    // Another copy holds the lock file and could not be reached over the bus.
    AlreadyRunning,
};

struct Claim {
    Outcome outcome = Outcome::First;
    // Held only when the outcome is First.
    std::unique_ptr<RunningCopy> copy;
};

// Claims the identifier and the lock file. Call before anything else of the
// program starts: a later copy must touch nothing. Errors are returned only
// for a lock file that cannot be opened; the bus missing is not one.
Result<Claim> claim(const std::string& identifier, const std::filesystem::path& lock_file);

}  // namespace vantorel::instance
