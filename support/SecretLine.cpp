#include "support/SecretLine.h"

#include <unistd.h>

#include <cerrno>

namespace vireo {
namespace {

LineRead ReadFailure() { return errno == EINTR ? LineRead::kInterrupted : LineRead::kFailed; }

}  // namespace

LineRead ReadSecretLine(int fd, uint8_t* buffer, size_t capacity, size_t* length) {
  if (length == nullptr) return LineRead::kFailed;
  *length = 0;
  if (buffer == nullptr && capacity != 0) return LineRead::kFailed;

  size_t count = 0;
  bool any = false;
  LineRead outcome = LineRead::kLine;
  // A byte past the buffer lands here. Only "\r" then the line end may
  // follow a full buffer; anything else refuses the line at once, so an
  // endless line costs no more than capacity + 2 reads.
  uint8_t spill = 0;
  for (;;) {
    if (count == capacity) {
      const ssize_t n = read(fd, &spill, 1);
      if (n < 0) {
        outcome = ReadFailure();
      } else if (n > 0 && spill != '\n') {
        outcome = LineRead::kTooLong;
        if (spill == '\r') {
          const ssize_t next = read(fd, &spill, 1);
          if (next < 0) outcome = ReadFailure();
          if (next == 0 || (next > 0 && spill == '\n')) outcome = LineRead::kLine;
        }
      } else if (n == 0 && !any) {
        outcome = LineRead::kEndOfInput;
      }
      break;
    }
    const ssize_t n = read(fd, buffer + count, 1);
    if (n < 0) {
      outcome = ReadFailure();
      break;
    }
    if (n == 0) {
      if (!any) outcome = LineRead::kEndOfInput;
      break;
    }
    any = true;
    if (buffer[count] == '\n') break;
    ++count;
  }
  SecureWipe(&spill, sizeof spill);

  if (outcome != LineRead::kLine) {
    SecureWipe(buffer, capacity);
    return outcome;
  }
  if (count > 0 && buffer[count - 1] == '\r') --count;
  // The line end (and a dropped "\r") must not stay behind the secret.
  SecureWipe(buffer + count, capacity - count);
  *length = count;
  return LineRead::kLine;
}

}  // namespace vireo
