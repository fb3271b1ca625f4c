// Named objects that the tool's library shares between its processes: named
// mutexes (a lock file held with flock) and named shared memory (a POSIX
// shared-memory object). Every object is the user's own: lock files live in
// a directory only the user can enter ($XDG_RUNTIME_DIR/vireo when the
// runtime directory is the user's, else /tmp/vireo-<uid>), shared memory is
// named with the user id, and both are created with mode 0600. An object
// found with another owner or open to others is refused, never used.
// Another platform is another file behind this header.
#pragma once
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace vireo::named {

// The kind parts of the object names.
inline constexpr const char* kMutexPart = "Mutex";
inline constexpr const char* kSharedMemoryPart = "SHARE_MEMORY_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280";

// A tag that gives a set of processes objects of their own, apart from the
// user's usual ones (each test sets one). Letters, digits, '-' and '_', at
// most 32 characters; any other value is ignored.
inline constexpr const char* kNamespaceVariable = "VIREO_OBJECT_NAMESPACE";
inline constexpr size_t kMaxNamespaceTag = 32;

// The tag in force: the variable's value when it is valid, else empty.
std::string NamespaceTag();

// Where the user's directories are looked for.
inline constexpr const char* kRuntimeRoot = "/run/user";
inline constexpr const char* kFallbackRoot = "/tmp";

// The user's private directory for lock files, made when missing (0700);
// with a tag, its subdirectory of that name. Empty when there is no safe
// one: a directory that is not ours, is a link or is open to others.
// Environment variables other than the tag play no part.
std::string PrivateDirectory();
// The untagged base of it under the given roots: <runtimeRoot>/<uid>/vireo
// when <runtimeRoot>/<uid> is the user's own private directory, else
// <fallbackRoot>/vireo-<uid> (made when missing); empty when neither is safe.
std::string BaseDirectoryUnder(const std::string& runtimeRoot, const std::string& fallbackRoot);

// Opens (creating it with mode 0600 when `create`) a file of the private
// directory, never following a link, and checks that it is the user's own
// and closed to others. -1 with errno set on failure (ENOENT when `create`
// is false and the file does not exist).
int OpenPrivateFile(const std::string& fileName, bool create, bool* created = nullptr);

// The lock file of a named mutex: "mutex-" and the SHA-256 of the name in
// lower-case hex, so that no character of a name changes where it lives.
std::string MutexFileName(const std::string& name);

// The shared-memory object of a name: "/vireo-<uid>[-<tag>].<kind part>.<name>";
// a name that holds '/' or makes the object name longer than the system
// allows is replaced by the SHA-256 of the name.
std::string SharedMemoryObjectName(const std::string& name);

class NamedMutex {
 public:
  static constexpr uint32_t kWaitForever = 0xFFFFFFFF;

  // Creates the mutex, or opens it when it exists (`alreadyExisted` says
  // which). 0, or the system error (errno) when there is no private
  // directory or the file cannot be made.
  static uint32_t Create(const std::string& name, std::unique_ptr<NamedMutex>& mutex, bool* alreadyExisted = nullptr);
  // The same with a lock file of the caller's naming in the private
  // directory (the per-key device lock names its own).
  static uint32_t CreateFile(const std::string& fileName, std::unique_ptr<NamedMutex>& mutex,
                             bool* alreadyExisted = nullptr);
  // Opens an existing mutex: 0xE0600015 when there is none.
  static uint32_t Open(const std::string& name, std::unique_ptr<NamedMutex>& mutex);

  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Takes the mutex, waiting at most `timeoutMs` (kWaitForever: no limit).
  // 0 when taken (also when a holder died with it: the system releases a
  // dead process's lock), 0xE060000B on time-out, 0xE0600001 for any other
  // failure. Threads of one process sharing the object also wait for each
  // other.
  uint32_t Wait(uint32_t timeoutMs = kWaitForever);
  // 0, or the system error (access denied when this process does not hold it).
  uint32_t Release();

  const std::string& FilePath() const { return filePath_; }

 private:
  NamedMutex(int fd, std::string filePath) : fd_(fd), filePath_(std::move(filePath)) {}
  int fd_;
  std::string filePath_;
  std::timed_mutex threads_;  // flock belongs to the open file, not the thread
  std::atomic<bool> held_{false};
};

// Holds a named mutex for a scope; a null mutex holds nothing.
class NamedMutexHold {
 public:
  explicit NamedMutexHold(NamedMutex* mutex, uint32_t timeoutMs = NamedMutex::kWaitForever)
      : mutex_(mutex), u4Result_(mutex != nullptr ? mutex->Wait(timeoutMs) : 0) {}
  ~NamedMutexHold() {
    if (mutex_ != nullptr && u4Result_ == 0) mutex_->Release();
  }
  NamedMutexHold(const NamedMutexHold&) = delete;
  NamedMutexHold& operator=(const NamedMutexHold&) = delete;
  uint32_t Result() const { return u4Result_; }

 private:
  NamedMutex* mutex_;
  uint32_t u4Result_;
};

// A block of named shared memory mapped into this process, with its size
// word first (the size of the whole block, that word included) and a named
// mutex of its own ("ShareMemoryMutext_" and the block's name).
class SharedMemoryBlock {
 public:
  // Opens the block read-write; when none exists and `size` is not 0,
  // creates one of `size` + 4 bytes, all zero but the size word. Every page
  // of a block has its memory reserved before the block is mapped (a page
  // the system could not back later would kill the process that touches
  // it); a new block whose room is not there is removed again. 0, or:
  // 0xE0600007 for an empty name; 2 (file not found) when absent and `size`
  // is 0; 0xE0600002 when the room cannot be reserved; the system error; 5
  // (access denied) for an object that is not the user's own or is open to
  // others; 0xE0600003 for an existing object whose size word does not fit
  // the object.
  static uint32_t Open(const std::string& name, size_t size, std::unique_ptr<SharedMemoryBlock>& block,
                       bool* created = nullptr);
  // Removes the name (mappings that exist stay valid). False when there was
  // nothing to remove.
  static bool Remove(const std::string& name);

  ~SharedMemoryBlock();
  SharedMemoryBlock(const SharedMemoryBlock&) = delete;
  SharedMemoryBlock& operator=(const SharedMemoryBlock&) = delete;

  // The whole block, from its size word on.
  uint8_t* Base() const { return base_; }
  size_t Size() const { return size_; }
  // The data after the size word.
  uint8_t* View() const { return base_ + 4; }
  NamedMutex* Mutex() const { return mutex_.get(); }

 private:
  SharedMemoryBlock(uint8_t* base, size_t size) : base_(base), size_(size) {}
  uint8_t* base_;
  size_t size_;
  std::unique_ptr<NamedMutex> mutex_;
};

}  // namespace vireo::named
