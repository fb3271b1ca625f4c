/*
 * Takes a key's lock by one of two routes and records which, so that Unlock undoes the right one.
 * An unlimited wait or a free lock goes through the named mutex. A bounded wait on a held lock
 * blocks in flock on a separate descriptor in a detached thread, and success leaves that
 * descriptor in waitedFd_.
 */
#include "platform/DeviceLock.h"

#include <openssl/sha.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/Hex.h"
#include "support/Result.h"

namespace vireo {

std::string DeviceLock::FileNameFor(const std::string& devicePath) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(devicePath.data()), devicePath.size(), digest);
  return "key-" + hex::Format(digest, sizeof digest, hex::LetterCase::Lower) + ".lock";
}

uint32_t DeviceLock::Lock(uint32_t timeoutMs) {
  if (timeoutMs == named::NamedMutex::kWaitForever) {
    Lock();
    return result::kOk;
  }
  // Free: taken at once.
  if (mutex_->Wait(0) == result::kOk) return result::kOk;
  // Held elsewhere: a blocking wait on an open file of its own, which the
  // caller gives up at the deadline.
  struct Waiting {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    bool taken = false;
  };
  const int fd = named::OpenPrivateFile(fileName_, false);
  if (fd < 0) return result::kWaitFailed;
  // Shared ownership, since after a time-out the detached thread outlives this call and still
  // reads the state.
  auto waiting = std::make_shared<Waiting>();
  std::thread([waiting, fd] {
    int rc = 0;
    while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    // Under this mutex either finished or abandoned gets set, never both, so exactly one side is
    // left to close fd.
    std::lock_guard lock(waiting->mutex);
    if (waiting->abandoned) {
      close(fd);  // gives the lock back, when it came
      return;
    }
    waiting->taken = rc == 0;
    waiting->finished = true;
    waiting->done.notify_all();
  }).detach();
  std::unique_lock lock(waiting->mutex);
  // The predicate is tested once more at the deadline, so a result that arrived by then still
  // counts.
  if (!waiting->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return waiting->finished; })) {
    waiting->abandoned = true;
    return result::kKeyBusy;
  }
  if (!waiting->taken) {
    close(fd);
    return result::kWaitFailed;
  }
  waitedFd_ = fd;
  return result::kOk;
}

DeviceLock::~DeviceLock() {
  if (waitedFd_ >= 0) close(waitedFd_);
}

void DeviceLock::Unlock() {
  // A descriptor here means mutex_ was not acquired by this Lock, so it must not be released.
  if (waitedFd_ >= 0) {
    close(waitedFd_);  // closing the file lets go of its lock
    waitedFd_ = -1;
    return;
  }
  mutex_->Release();
}

std::unique_ptr<DeviceLock> DeviceLock::Create(const std::string& devicePath) {
  std::unique_ptr<named::NamedMutex> mutex;
  if (named::NamedMutex::CreateFile(FileNameFor(devicePath), mutex) != result::kOk) return nullptr;
  return std::unique_ptr<DeviceLock>(new DeviceLock(std::move(mutex), FileNameFor(devicePath)));
}

}  // namespace vireo
