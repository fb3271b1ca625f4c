// State file format (version 1), plain text, one entry per line:
//
//   vireo-virtual-key-state 1
//   functions.fido 1
//   pin.hash 6b86b273ff34fce1...
//
// A line is a dotted name, one space, and the value up to the end of the line.
// Booleans are 0/1, integers decimal, byte strings lower-case hex, text
// strings percent-encoded (every byte outside printable ASCII, and '%' and the
// space, as %XX). Lists write NAME.count and then NAME.<index>.<field>. Lines
// starting with '#' and empty lines are skipped.
#include "virtualkey/KeyState.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>
#include <type_traits>

namespace vireo::vk {
namespace {

// Converts a KeyState to text and back, and moves that text to and from disk. The state's
// VisitFields walks the same fields for a StateWriter, which emits lines, and for a StateReader,
// which takes matching entries out of a map, so both directions share one set of names. Entries
// the reader leaves in the map travel with the state as unknownEntries and are written out again
// on the next save. Parsing fills a fresh object and hands it over only on success. The interface
// list at the end has its own compact one-line form.
constexpr const char* kHeader = "vireo-virtual-key-state";
constexpr int kFormatVersion = 1;
constexpr size_t kMaxListItems = 100000;  // a bound for what a file may ask us to allocate

[[maybe_unused]] std::string HexEncode(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

// Returns -1 for a non-digit, which callers must test before shifting. Both cases are accepted
// because hex values are written in lower case and percent escapes in upper case.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leaves `out` untouched on failure: an odd length or a single bad digit rejects the whole string.
// "6b" gives hi 6 and lo 11, so (6 << 4) | 11 = 107; empty text gives an empty byte string.
[[maybe_unused]] bool HexDecode(const std::string& text, Bytes& out) {
  if (text.size() % 2 != 0) return false;
  Bytes bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  out = std::move(bytes);
  return true;
}

// Encoding the space and control bytes keeps a value on one line: "Right thumb" becomes
// Right%20thumb and a newline becomes %0A. '%' itself is escaped so that decoding is unambiguous.
std::string PercentEncode(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // char may be signed; without the cast a byte such as 0xC3 would be negative and index before
    // the start of `digits`.
    const auto c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c < 0x7F && c != '%') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0F]);
    }
  }
  return out;
}

bool PercentDecode(const std::string& text, std::string& out) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    // An escape needs two characters after the '%'. For "%41" the index is 0 and 0 + 2 < 3, so it
    // decodes to 'A'; "%4" is rejected.
    if (i + 2 >= text.size()) return false;
    const int hi = HexDigit(text[i + 1]);
    const int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    decoded.push_back(static_cast<char>((hi << 4) | lo));
    i += 2;
  }
  out = std::move(decoded);
  return true;
}

// Visitor that turns each visited field into a line under the current dotted prefix, and remembers
// the names it wrote so that unknown entries cannot duplicate them.
class StateWriter {
 public:
  template <class T>
  void Field(const char* name, const T& value) {
    std::string text;
    // bool must be tested before the integral branch, since it is an integral type too.
    if constexpr (std::is_same_v<T, bool>) {
      text = value ? "1" : "0";
    } else if constexpr (std::is_integral_v<T>) {
      text = std::to_string(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
      text = PercentEncode(value);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      text = HexEncode(value);
    } else {
      // The condition depends on T, so it fails only when a field of an unsupported type is really
      // visited, not whenever the template is parsed.
      static_assert(sizeof(T) == 0, "no state file form for this type");
    }
    Emit(prefix_ + name, text);
  }

  // Restoring the prefix afterwards keeps fields visited later from landing under this group's
  // name.
  template <class S>
  void Group(const char* name, S& group) {
    const std::string saved = prefix_;
    prefix_ += std::string(name) + ".";
    group.VisitFields(*this);
    prefix_ = saved;
  }

  template <class S>
  void List(const char* name, std::vector<S>& items) {
    // Taken before the loop changes the prefix. With prefix "fingerprints." and name "templates",
    // the second item's fields go under "fingerprints.templates.1.".
    const std::string base = prefix_ + name;
    Emit(base + ".count", std::to_string(items.size()));
    const std::string saved = prefix_;
    for (size_t i = 0; i < items.size(); ++i) {
      prefix_ = base + "." + std::to_string(i) + ".";
      items[i].VisitFields(*this);
    }
    prefix_ = saved;
  }

  void Emit(const std::string& name, const std::string& value) {
    written_.insert(name);
    out_ << name;
    // An empty value leaves just the name, with no trailing space; the parser reads such a line
    // back as an empty value.
    if (!value.empty()) out_ << ' ' << value;
    out_ << '\n';
  }

  bool Written(const std::string& name) const { return written_.count(name) != 0; }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::string prefix_;
  std::set<std::string> written_;
};

// Visitor that consumes entries from the caller's map, which must outlive it. What remains after
// the visit is what no field claimed.
class StateReader {
 public:
  explicit StateReader(std::map<std::string, std::string>& entries) : entries_(entries) {}

  // A missing entry or a malformed value leaves the field as it was, so a default survives; no
  // error is reported.
  template <class T>
  void Field(const char* name, T& value) {
    auto it = entries_.find(prefix_ + name);
    if (it == entries_.end()) return;
    const std::string text = it->second;
    entries_.erase(it);  // known: not kept as unknown
    if constexpr (std::is_same_v<T, bool>) {
      if (text == "0" || text == "1") value = text == "1";
    } else if constexpr (std::is_integral_v<T>) {
      T parsed{};
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      // The whole text must be a number that fits T: for a uint8_t both "300" (out of range) and
      // "12x" (stops early) are ignored.
      if (ec == std::errc() && end == text.data() + text.size()) value = parsed;
    } else if constexpr (std::is_same_v<T, std::string>) {
      std::string decoded;
      if (PercentDecode(text, decoded)) value = std::move(decoded);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      Bytes decoded;
      if (HexDecode(text, decoded)) value = std::move(decoded);
    } else {
      static_assert(sizeof(T) == 0, "no state file form for this type");
    }
  }

  template <class S>
  void Group(const char* name, S& group) {
    const std::string saved = prefix_;
    prefix_ += std::string(name) + ".";
    group.VisitFields(*this);
    prefix_ = saved;
  }

  template <class S>
  void List(const char* name, std::vector<S>& items) {
    const std::string base = prefix_ + name;
    size_t count = 0;
    auto it = entries_.find(base + ".count");
    if (it == entries_.end()) return;
    const std::string text = it->second;
    entries_.erase(it);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    // The count comes from the file, so it is checked before anything is allocated; when it is
    // refused the list keeps its contents.
    if (ec != std::errc() || end != text.data() + text.size() || count > kMaxListItems) return;
    // Replaces existing items with defaults, so an index without entries still yields an item.
    items.assign(count, S{});
    const std::string saved = prefix_;
    for (size_t i = 0; i < count; ++i) {
      prefix_ = base + "." + std::to_string(i) + ".";
      items[i].VisitFields(*this);
    }
    prefix_ = saved;
  }

 private:
  std::map<std::string, std::string>& entries_;
  std::string prefix_;
};

}  // namespace

std::string SerializeKeyState(const KeyState& state) {
  StateWriter writer;
  writer.Emit(kHeader, std::to_string(kFormatVersion));
  KeyState copy = state;  // VisitFields is shared by reader and writer, so it takes non-const
  copy.VisitFields(writer);
  for (const auto& [name, value] : state.unknownEntries) {
    // A name the visit already wrote is skipped, so the current field value wins over a kept
    // entry.
    if (!writer.Written(name)) writer.Emit(name, value);
  }
  return writer.Text();
}

bool ParseKeyState(const std::string& text, KeyState& state, std::string& error) {
  std::istringstream in(text);
  std::string line;
  bool sawHeader = false;
  std::map<std::string, std::string> entries;
  while (std::getline(in, line)) {
    // Accepts CRLF files. A carriage return inside a text string is stored as %0D and so is not
    // lost here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Only the first space separates; later ones belong to the value.
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
    // The first line that is neither blank nor a comment must be the header, with a whole decimal
    // version of at least 1.
    if (!sawHeader) {
      int version = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), version);
      if (name != kHeader || ec != std::errc() || end != value.data() + value.size() || version < 1) {
        error = "not a virtual key state file";
        return false;
      }
      // A newer version still loads: its names are additions, which we keep.
      sawHeader = true;
      continue;
    }
    // When a name is repeated, the last line wins.
    entries[name] = value;
  }
  if (!sawHeader) {
    error = "not a virtual key state file";
    return false;
  }
  KeyState loaded;
  StateReader reader(entries);
  loaded.VisitFields(reader);
  // Must follow the visit, which has removed the known names from the map.
  loaded.unknownEntries = std::move(entries);
  state = std::move(loaded);
  return true;
}

bool SaveKeyStateFile(const std::string& path, const KeyState& state, std::string& error) {
  // Written beside the target and renamed over it, so that a crash never leaves
  // half a file; owner-only, as the state holds the key's secrets.
  const std::string temporary = path + ".tmp";
  const std::string text = SerializeKeyState(state);
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) {
    error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  ::chmod(temporary.c_str(), 0600);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Buffered data may reach the disk only at close, so a full disk can show up here even after
  // fwrite succeeded. The file must also be closed before it is renamed.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

// A missing file is a success with `existed` false and `state` unchanged, so the caller can start
// from its own defaults. A file that opens but does not parse fails with `existed` true.
bool LoadKeyStateFile(const std::string& path, KeyState& state, bool& existed, std::string& error) {
  existed = false;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    if (errno == ENOENT) return true;
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  existed = true;
  std::string content;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  std::fclose(file);
  std::ostringstream text;
  text << content;
  if (!ParseKeyState(text.str(), state, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

// Joins number:kind items with commas, '-' standing for a negative number: "0:ctaphid,-:feature".
std::string FormatInterfaces(const std::vector<InterfaceSpec>& interfaces) {
  std::string out;
  for (const InterfaceSpec& spec : interfaces) {
    if (!out.empty()) out += ',';
    out += spec.interfaceNumber < 0 ? std::string("-") : std::to_string(spec.interfaceNumber);
    out += spec.transport == InterfaceTransport::Ctaphid ? ":ctaphid" : ":feature";
  }
  return out;
}

// Reads the form FormatInterfaces writes; `interfaces` changes only if every item is valid. An
// empty item, as in "0:feature,,1:ctaphid", has no colon and fails the whole text.
bool ParseInterfaces(const std::string& text, std::vector<InterfaceSpec>& interfaces) {
  std::vector<InterfaceSpec> parsed;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t colon = item.find(':');
    if (colon == std::string::npos) return false;
    const std::string number = item.substr(0, colon);
    const std::string kind = item.substr(colon + 1);
    InterfaceSpec spec;
    // '-' leaves the spec's default number in place; otherwise the number must be 0 to 99 with
    // nothing after it.
    if (number != "-") {
      int value = -1;
      const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (ec != std::errc() || end != number.data() + number.size() || value < 0 || value > 99) return false;
      spec.interfaceNumber = value;
    }
    if (kind == "ctaphid") spec.transport = InterfaceTransport::Ctaphid;
    else if (kind == "feature") spec.transport = InterfaceTransport::FeatureReport;
    else return false;
    parsed.push_back(spec);
  }
  // Empty text yields no items and is refused, so success means at least one interface.
  if (parsed.empty()) return false;
  interfaces = std::move(parsed);
  return true;
}

}  // namespace vireo::vk
