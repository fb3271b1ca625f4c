// The byte streams the harnesses read: the fuzz input taken front to back,
// and the scripted replies of a fake device in the form the seed recorder
// writes them. Reading past the end gives zeros and empty replies, never a
// failure, so that every input is a valid run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vireo::fuzz {

class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(data != nullptr ? size : 0) {}

  bool Empty() const { return pos_ >= size_; }
  size_t Remaining() const { return size_ - pos_; }
  uint8_t Byte() { return Empty() ? 0 : data_[pos_++]; }
  uint16_t Be16() {
    const uint8_t high = Byte();
    return static_cast<uint16_t>((high << 8) | Byte());
  }
  // Up to `n` bytes; fewer when the input ends.
  std::vector<uint8_t> Bytes(size_t n) {
    const size_t take = n < Remaining() ? n : Remaining();
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + take);
    pos_ += take;
    return out;
  }
  std::vector<uint8_t> Rest() { return Bytes(Remaining()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// One reply of a scripted device: `status` 0 delivers `bytes`; any other
// value makes the exchange fail with a transport result instead.
struct ScriptedReply {
  uint8_t status = 0;
  std::vector<uint8_t> bytes;
};

// Record: status (1 byte), length (2 bytes, big-endian), the bytes.
inline void AppendReply(std::vector<uint8_t>& out, const ScriptedReply& reply) {
  const size_t length = reply.bytes.size() < 0xFFFF ? reply.bytes.size() : 0xFFFF;
  out.push_back(reply.status);
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  out.insert(out.end(), reply.bytes.begin(), reply.bytes.begin() + static_cast<long>(length));
}

// False when the script has ended.
inline bool ReadReply(InputReader& in, ScriptedReply& reply) {
  if (in.Empty()) return false;
  reply.status = in.Byte();
  reply.bytes = in.Bytes(in.Be16());
  return true;
}

// A broken invariant: reported and the run ends as a crash that the fuzzer
// keeps.
[[noreturn]] inline void Broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline void Require(bool condition, const char* what) {
  if (!condition) Broken(what);
}

}  // namespace vireo::fuzz
