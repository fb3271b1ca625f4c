// One line of secret input (a PIN, an OTP secret) read into a buffer of fixed
// size that is wiped on every exit. Nothing of the secret passes through a
// growing container or a stdio buffer: the bytes are read one at a time
// straight from the file descriptor into their place, which also leaves the
// next line unread for the next caller.
#pragma once
#include <cstddef>
#include <cstdint>

#include "support/Secure.h"

namespace vireo {

enum class LineRead {
  kLine,         // a line (possibly empty) was read; its end is not kept
  kEndOfInput,   // the input ended before any byte
  kTooLong,      // longer than the buffer: refused, read up to its end, nothing kept
  kInterrupted,  // a signal interrupted the read (the caller decides what it means)
  kFailed,       // the read failed
};

// Reads bytes from `fd` up to "\n" or the end of the input. One "\r" right
// before the line end is dropped with it. On kLine `*length` bytes of
// `buffer` hold the line; on every other outcome `*length` is 0 and the
// whole buffer is wiped.
LineRead ReadSecretLine(int fd, uint8_t* buffer, size_t capacity, size_t* length);

// A secret line of at most MaxLength bytes in its own wiped storage.
template <size_t MaxLength>
class SecretLine {
 public:
  static constexpr size_t kMaxLength = MaxLength;

  SecretLine() = default;
  SecretLine(const SecretLine&) = delete;
  SecretLine& operator=(const SecretLine&) = delete;

  LineRead ReadFrom(int fd) { return ReadSecretLine(fd, bytes_.data(), MaxLength, &length_); }

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  void Clear() {
    SecureWipe(bytes_.data(), MaxLength);
    length_ = 0;
  }

 private:
  SecretArray<MaxLength> bytes_;
  size_t length_ = 0;
};

}  // namespace vireo
