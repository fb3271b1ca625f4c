#include "support/Secure.h"

#include <string.h>

namespace vireo {

void SecureWipe(void* data, size_t length) noexcept {
  if (data != nullptr && length != 0) explicit_bzero(data, length);
}

__attribute__((noinline)) void WipeStackBelow() noexcept {
  constexpr size_t kDepth = 64 * 1024;  // far deeper than the calls that handle a secret go
  unsigned char area[kDepth];
  SecureWipe(area, sizeof area);
  asm volatile("" : : "r"(area) : "memory");  // the area is not optimised away
}

}  // namespace vireo
