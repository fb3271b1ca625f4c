// Base32 (tinycrypto/Base32.h): the decoder on any text with any buffer
// size, the text check, and encoding followed by decoding, which must give
// the bytes back.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/FuzzInput.h"
#include "tinycrypto/Base32.h"

using namespace vireo;
using vireo::fuzz::InputReader;
using vireo::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader input(data, size);
  const size_t capacity = input.Byte();
  const std::vector<uint8_t> rest = input.Rest();

  // Decoding into exactly `capacity` bytes, from exactly the text's bytes.
  std::unique_ptr<char[]> text(new char[rest.size()]);
  if (!rest.empty()) std::memcpy(text.get(), rest.data(), rest.size());
  std::unique_ptr<uint8_t[]> decoded(new uint8_t[capacity]);
  size_t count = capacity;
  Base32Decode(text.get(), rest.size(), decoded.get(), &count);
  Require(count <= capacity, "more bytes reported than the buffer holds");
  Require(count <= rest.size() * 5 / 8 + 1, "more bytes than the text carries");

  std::string line(rest.begin(), rest.end());
  line = line.substr(0, line.find('\0'));
  IsBase32Text(line.data());

  // Round trip of the input's bytes.
  std::unique_ptr<char[]> encoded(new char[Base32EncodedLength(rest.size()) + 1]);
  const size_t characters = Base32Encode(rest.data(), rest.size(), encoded.get());
  Require(characters == Base32EncodedLength(rest.size()), "an encoding of another length");
  std::vector<uint8_t> back(rest.size() + 1);
  size_t backCount = back.size();
  Base32Decode(encoded.get(), characters, back.data(), &backCount);
  Require(backCount == rest.size() && std::equal(rest.begin(), rest.end(), back.begin()),
          "decoding an encoding did not give the bytes back");
  Require(IsBase32Text(encoded.get()) == 0, "an encoding that is not Base32 text");  // strips the padding
  return 0;
}
