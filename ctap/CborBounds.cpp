#include "ctap/CborBounds.h"

#include <cstring>

namespace vireo {

namespace {

// Well-formed UTF-8 as the decoder takes it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool IsUtf8(const uint8_t* text, size_t length) {
  size_t i = 0;
  while (i < length) {
    const uint8_t lead = text[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t more = 0;
    uint8_t low = 0x80;  // the range of the first continuation byte
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (more > length - i - 1) return false;
    if (text[i + 1] < low || text[i + 1] > high) return false;
    for (size_t k = 2; k <= more; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
    }
    i += more + 1;
  }
  return true;
}

// The argument of a head whose additional information is 24 or more, at
// data[*pos..length): false for a reserved or indefinite form or a head cut
// short.
bool ReadLongArgument(const uint8_t* data, size_t length, size_t* pos, uint8_t info, uint64_t& value) {
  size_t width = 0;
  switch (info) {
    case 24: width = 1; break;
    case 25: width = 2; break;
    case 26: width = 4; break;
    case 27: width = 8; break;
    default: return false;  // 28..30 reserved, 31 indefinite length
  }
  if (width > length - *pos) return false;
  value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | data[(*pos)++];
  return true;
}

// The head's argument: most heads carry it in their first byte.
inline bool ReadArgument(const uint8_t* data, size_t length, size_t* pos, uint8_t info, uint64_t& value) {
  if (info < 24) {
    value = info;
    return true;
  }
  return ReadLongArgument(data, length, pos, info, value);
}

class Walker {
 public:
  // `strict`: also refuse what the decoder refuses, so that CborView reads
  // what passes as the decoder would.
  Walker(const uint8_t* data, size_t length, bool strict) : data_(data), length_(length), strict_(strict) {}

  size_t Position() const { return pos_; }

  // One item and everything inside it, nested at most `maxDepth` containers
  // deep (at most kMaxCborDepth). Without recursion: `left[d]` counts the
  // items still to come in the container open at depth d - 1.
  bool Item(int maxDepth) {
    if (maxDepth < 0) return false;
    const int deepest = maxDepth < kMaxCborDepth ? maxDepth : kMaxCborDepth;
    uint64_t left[kMaxCborDepth + 1];
    int depth = 0;  // of the next item
    left[0] = 1;
    for (;;) {
      while (left[depth] == 0) {
        if (depth == 0) return true;
        --depth;
      }
      --left[depth];
      if (pos_ >= length_) return false;
      const uint8_t initial = data_[pos_++];
      const uint8_t major = initial >> 5;
      const uint8_t info = initial & 0x1F;
      uint64_t argument = 0;
      if (!Argument(info, argument)) return false;
      switch (major) {
        case 0:  // unsigned integer
        case 1:  // negative integer
          break;
        case 2:  // byte string
        case 3:  // text string
          if (argument > Remaining()) return false;
          if (strict_ && major == 3 && !IsUtf8(data_ + pos_, static_cast<size_t>(argument))) return false;
          pos_ += static_cast<size_t>(argument);
          break;
        case 4:  // array: every element takes at least one byte
        case 5:  // map: every pair takes at least two bytes
          if (argument > (major == 4 ? Remaining() : Remaining() / 2)) return false;
          if (argument == 0) break;
          if (depth + 1 > deepest) return false;
          left[++depth] = major == 4 ? argument : argument * 2;
          break;
        case 6:  // tag: never sent by the keys
          return false;
        default:  // 7: simple values and floats, their bytes read by Argument
          // Of the simple values the decoder knows false, true, null and
          // undefined (20..23) alone.
          if (strict_ && (info < 20 || info == 24)) return false;
          if (info == 31) return false;
          break;
      }
    }
  }

 private:
  size_t Remaining() const { return length_ - pos_; }

  bool Argument(uint8_t info, uint64_t& value) { return ReadArgument(data_, length_, &pos_, info, value); }

  const uint8_t* data_;
  size_t length_;
  const bool strict_;
  size_t pos_ = 0;
};

}  // namespace

bool CborItemIsBounded(const uint8_t* data, size_t length, int maxDepth) {
  if (data == nullptr || length == 0) return false;
  Walker walker(data, length, false);
  return walker.Item(maxDepth);
}

CborView CborView::Walked(const uint8_t* data, size_t length, int maxDepth) {
  if (data == nullptr || length == 0) return {};
  Walker walker(data, length, true);
  if (!walker.Item(maxDepth)) return {};
  return CborView(data, data + walker.Position());
}

CborView::CborView(const uint8_t* head, const uint8_t* end) {
  if (head == nullptr || head >= end) return;
  const size_t length = static_cast<size_t>(end - head);
  size_t pos = 1;
  const uint8_t info = head[0] & 0x1F;
  uint64_t argument = 0;
  if (!ReadArgument(head, length, &pos, info, argument)) return;
  head_ = head;
  end_ = end;
  content_ = head + pos;
  major_ = head[0] >> 5;
  info_ = info;
  argument_ = argument;
}

CborView CborView::Next() const {
  if (head_ == nullptr) return {};
  const size_t left = static_cast<size_t>(end_ - content_);
  if (major_ == 2 || major_ == 3) {
    if (argument_ > left) return {};
    return CborView(content_ + argument_, end_);
  }
  if (major_ != 4 && major_ != 5) return CborView(content_, end_);
  // Within walked bytes a container is whole and no deeper than the walk
  // let it be; walking it again only finds where it ends.
  Walker walker(head_, static_cast<size_t>(end_ - head_), false);
  if (!walker.Item(kMaxCborDepth)) return {};
  return CborView(head_ + walker.Position(), end_);
}

CborView CborView::Get(uint64_t key) const {
  if (!IsMap()) return {};
  CborView k(content_, end_);
  for (uint64_t i = 0; i < argument_ && k.Exists(); ++i) {
    const CborView value = k.Next();
    if (k.IsUint() && k.Argument() == key) return value;
    k = value.Next();
  }
  return {};
}

CborView CborView::Member(std::string_view name) const {
  if (!IsMap()) return {};
  CborView k(content_, end_);
  for (uint64_t i = 0; i < argument_ && k.Exists(); ++i) {
    const CborView value = k.Next();
    if (k.IsText() && k.Argument() == name.size() && std::memcmp(k.Content(), name.data(), name.size()) == 0) {
      return value;
    }
    k = value.Next();
  }
  return {};
}

}  // namespace vireo
