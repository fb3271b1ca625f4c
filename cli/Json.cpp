/*
 * Builds JSON text by appending to one string, with no tree in between. Each value goes through
 * Key, which has Separator place the comma and then writes the escaped name; strings pass through
 * JsonEscape, which walks them one UTF-8 character at a time. A stack of flags, one per open
 * level, remembers whether a comma is due. Begin and End calls must be paired by the caller, as
 * nothing here checks them.
 */
#include "cli/Json.h"

#include <cstdio>

namespace vireo::cli {

size_t Utf8CharacterAt(std::string_view text, size_t at, char32_t* codePoint) {
  if (at >= text.size()) return 0;
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    length = 1, value = lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;  // a continuation byte, or a lead that only overlong or too large forms use
  }
  // Written as a subtraction because `at` is already known to be below the size, so it cannot
  // wrap.
  if (length > text.size() - at) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    value = (value << 6) | (next & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below 0x800, and F4 90 80 80
  // to 0x110000.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  if (codePoint != nullptr) *codePoint = value;
  return length;
}

std::string JsonEscape(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size() + 2);
  for (size_t at = 0; at < text.size();) {
    char32_t codePoint = 0;
    const size_t length = Utf8CharacterAt(text, at, &codePoint);
    if (length == 0) {
      escaped += "\\ufffd";
      // Stepping a single byte lets decoding pick up again at the next good character: E2 82
      // followed by `A` gives two replacements, then `A`.
      ++at;
      continue;
    }
    if (codePoint >= 0x80 && codePoint <= 0x9F) {  // C1 controls: valid, but never raw
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(codePoint));
      escaped += buf;
      at += length;
      continue;
    }
    if (length > 1) {
      escaped.append(text, at, length);
      at += length;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[at++]);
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
          escaped.push_back(static_cast<char>(c));
        }
    }
  }
  return escaped;
}

void JsonWriter::Separator() {
  // The flag belongs to the innermost open level and is cleared by its first value, so this must
  // run exactly once per value.
  if (!first_.back()) text_ += ',';
  first_.back() = false;
}

void JsonWriter::Key(const std::string& key) {
  Separator();
  // An empty key writes no name, which is right only for array elements and the outermost value.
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
  // The bottom flag is never popped, so back() stays valid. The enclosing level's flag was cleared
  // when this object began, so a following sibling gets its comma.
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
