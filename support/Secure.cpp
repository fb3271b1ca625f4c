#include "support/Secure.h"

#include <string.h>

namespace vireo {

void SecureWipe(void* data, size_t length) noexcept {
  if (data != nullptr && length != 0) explicit_bzero(data, length);
}

}  // namespace vireo
