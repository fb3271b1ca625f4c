// JSON output of the vireo command-line tool: with --json every command
// prints exactly one object built with JsonWriter.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vireo::cli {

// The text as the inside of a JSON string: quotes, backslashes and control
// characters escaped; other bytes (UTF-8 included) pass unchanged.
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
