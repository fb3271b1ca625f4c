// JSON output of the vireo command-line tool: with --json every command
// prints exactly one object built with JsonWriter.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vireo::cli {

// The length of the well-formed UTF-8 character at `at` (1 to 4) with its
// code point, or 0 when the bytes there are not one (a stray continuation
// byte, a cut or overlong sequence, a surrogate, beyond U+10FFFF).
size_t Utf8CharacterAt(std::string_view text, size_t at, char32_t* codePoint);

// The text as the inside of a JSON string: quotes, backslashes and control
// characters (C0, DEL, C1) escaped; well-formed UTF-8 passes unchanged and every byte that
// is not part of it becomes U+FFFD, so the output is always valid JSON.
std::string JsonEscape(const std::string& text);

// Builds one JSON object or array, members in insertion order.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray(const std::string& key = {});  // key empty: an array element
  JsonWriter& EndArray();
  JsonWriter& BeginObjectIn(const std::string& key);    // "key": {
  JsonWriter& String(const std::string& key, const std::string& value);
  JsonWriter& Number(const std::string& key, int64_t value);
  JsonWriter& Bool(const std::string& key, bool value);
  std::string Text() const { return text_; }

 private:
  void Separator();
  void Key(const std::string& key);
  std::string text_;
  std::vector<bool> first_{true};
};

}  // namespace vireo::cli
