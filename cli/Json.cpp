#include "cli/Json.h"

#include <cstdio>

namespace vireo::cli {

std::string JsonEscape(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size() + 2);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      case '\b': escaped += "\\b"; break;
      case '\f': escaped += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          escaped += buf;
        } else {
          escaped.push_back(ch);
        }
    }
  }
  return escaped;
}

void JsonWriter::Separator() {
  if (!first_.back()) text_ += ',';
  first_.back() = false;
}

void JsonWriter::Key(const std::string& key) {
  Separator();
  if (!key.empty()) text_ += "\"" + JsonEscape(key) + "\":";
}

JsonWriter& JsonWriter::BeginObject() {
  Key({});
  text_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::BeginObjectIn(const std::string& key) {
  Key(key);
  text_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  text_ += '}';
  if (first_.size() > 1) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray(const std::string& key) {
  Key(key);
  text_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  text_ += ']';
  if (first_.size() > 1) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::String(const std::string& key, const std::string& value) {
  Key(key);
  text_ += "\"" + JsonEscape(value) + "\"";
  return *this;
}

JsonWriter& JsonWriter::Number(const std::string& key, int64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(const std::string& key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

}  // namespace vireo::cli
