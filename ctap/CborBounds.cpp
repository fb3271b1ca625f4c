#include "ctap/CborBounds.h"

namespace vireo {

namespace {

class Walker {
 public:
  Walker(const uint8_t* data, size_t length) : data_(data), length_(length) {}

  // One item and everything inside it; `depth` counts the containers around it.
  bool Item(int depth, int maxDepth) {
    if (depth > maxDepth || pos_ >= length_) return false;
    const uint8_t initial = data_[pos_++];
    const uint8_t major = initial >> 5;
    const uint8_t info = initial & 0x1F;
    uint64_t argument = 0;
    if (!Argument(info, argument)) return false;
    switch (major) {
      case 0:  // unsigned integer
      case 1:  // negative integer
        return true;
      case 2:  // byte string
      case 3:  // text string
        if (argument > Remaining()) return false;
        pos_ += static_cast<size_t>(argument);
        return true;
      case 4:  // array: every element takes at least one byte
        if (argument > Remaining()) return false;
        for (uint64_t i = 0; i < argument; ++i) {
          if (!Item(depth + 1, maxDepth)) return false;
        }
        return true;
      case 5:  // map: every pair takes at least two bytes
        if (argument > Remaining() / 2) return false;
        for (uint64_t i = 0; i < argument; ++i) {
          if (!Item(depth + 1, maxDepth) || !Item(depth + 1, maxDepth)) return false;
        }
        return true;
      case 6:  // tag: never sent by the keys
        return false;
      default:  // 7: simple values and floats, their bytes read by Argument
        return info != 31;
    }
  }

 private:
  size_t Remaining() const { return length_ - pos_; }

  // The head's argument; false for a reserved or indefinite form or a head
  // cut short.
  bool Argument(uint8_t info, uint64_t& value) {
    if (info < 24) {
      value = info;
      return true;
    }
    size_t width = 0;
    switch (info) {
      case 24: width = 1; break;
      case 25: width = 2; break;
      case 26: width = 4; break;
      case 27: width = 8; break;
      default: return false;  // 28..30 reserved, 31 indefinite length
    }
    if (width > Remaining()) return false;
    value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 8) | data_[pos_++];
    return true;
  }

  const uint8_t* data_;
  size_t length_;
  size_t pos_ = 0;
};

}  // namespace

bool CborItemIsBounded(const uint8_t* data, size_t length, int maxDepth) {
  if (data == nullptr || length == 0) return false;
  Walker walker(data, length);
  return walker.Item(0, maxDepth);
}

}  // namespace vireo
