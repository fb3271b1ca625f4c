// Wiping of secrets: PINs, shared secrets, tokens and key material are
// cleared as soon as they are no longer needed, on every path.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vireo {

// Clears memory in a way the compiler may not elide.
void SecureWipe(void* data, size_t length) noexcept;

// Overwrites the stack below the caller's frame. A secret that passed
// through registers (a comparison, a copy) can be left behind in the dead
// frames of deeper calls that saved those registers (the dynamic linker
// saves them all when a lazily bound function is first called); code that
// has handed a secret on calls this from a frame above those calls. A
// thread's stack outlives the thread: the next thread gets it as it was.
void WipeStackBelow() noexcept;

// Clears a buffer's bytes (its length stays).
inline void Wipe(std::vector<uint8_t>& bytes) noexcept {
  if (!bytes.empty()) SecureWipe(bytes.data(), bytes.size());
}

// A fixed-size byte array that wipes itself when it goes out of scope.
template <size_t N>
struct SecretArray {
  uint8_t bytes[N] = {};
  SecretArray() = default;
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  ~SecretArray() { SecureWipe(bytes, N); }
  uint8_t* data() { return bytes; }
  const uint8_t* data() const { return bytes; }
  static constexpr size_t size() { return N; }
  uint8_t& operator[](size_t i) { return bytes[i]; }
  const uint8_t& operator[](size_t i) const { return bytes[i]; }
};

// A growable byte buffer for secrets; its storage is wiped on destruction
// and before every reallocation.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : bytes_(n) {}
  SecretBytes(const uint8_t* data, size_t n) : bytes_(data, data + n) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) { Clear(); bytes_ = std::move(other.bytes_); }
    return *this;
  }
  ~SecretBytes() { Clear(); }
  void Clear() {
    if (!bytes_.empty()) SecureWipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  void Assign(const uint8_t* data, size_t n) { Clear(); bytes_.assign(data, data + n); }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace vireo
