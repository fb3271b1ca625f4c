/*
 * Translates the words of a control command into settings of a FaultPlan and supplies the matching
 * help text. The first word selects the fault and the rest are its arguments, read by ParseNumber
 * except for the hex prefix of "mute". Commands add up, since each one touches only its own fields
 * until "clear" resets the plan. Nothing misbehaves here: the transport engines look at the plan
 * later and use it up.
 */
#include "virtualkey/Faults.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace vireo::vk {
namespace {

// Decimal, or hexadecimal with 0x.
bool ParseNumber(const std::string& text, uint32_t& value) {
  int base = 10;
  size_t start = 0;
  // A bare "0x" is too short for this branch, is read as decimal and fails at the x. The prefix is
  // skipped by hand because std::from_chars does not accept it.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    start = 2;
  }
  const char* begin = text.data() + start;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(begin, end, value, base);
  // The whole text must be consumed, so "12ab" fails, and a value beyond 32 bits such as
  // 4294967296 is refused through ec.
  return ec == std::errc() && stop == end && begin != end;
}

}  // namespace

// This text is kept by hand: a fault added to or renamed in ApplyFaultCommand has to be changed
// here too.
const char* FaultCommandHelp() {
  return "fault busy N                   next N messages: CTAPHID_ERROR 0x06\n"
         "fault keepalive-storm N        N keep-alives before the next reply\n"
         "fault wrong-init-nonce         next INIT: a reply with a wrong nonce first\n"
         "fault foreign-packet           next reply: a packet of another channel first\n"
         "fault bad-sequence             next multi-packet reply: continuation sequence off by one\n"
         "fault no-reply                 next message is never answered\n"
         "fault error-reply CODE         next reply replaced by CTAPHID_ERROR CODE\n"
         "fault error-continuation CODE  next multi-packet reply: CTAPHID_ERROR CODE for its continuation\n"
         "fault processing-storm N       N 0xC3 notices before the next response\n"
         "fault no-response N            next N requests lost (0xC4)\n"
         "fault get-feature-error CODE N next N get-feature requests fail with CODE (121, 31, 23)\n"
         "fault unplug                   the key is pulled once the next request has arrived\n"
         "fault unplug-after N           the key is pulled right after the N-th report in or out (N >= 1)\n"
         "fault bare-status SW N         next N vendor replies are the status word SW alone\n"
         "fault mute HEX                 a card: command APDUs beginning with HEX are never answered\n"
         "fault clear                    forget every planned fault\n";
}

bool ApplyFaultCommand(FaultPlan& plan, const std::vector<std::string>& words, std::string& error) {
  if (words.empty()) {
    error = "fault: which one?";
    return false;
  }
  const std::string& name = words[0];
  uint32_t a = 0;
  uint32_t b = 0;
  // Reads an optional number into a. A missing word yields the fallback and counts as success, so
  // "busy" alone means one message and "keepalive-storm" alone means ten.
  auto count = [&](size_t index, uint32_t fallback) {
    if (words.size() <= index) {
      a = fallback;
      return true;
    }
    return ParseNumber(words[index], a);
  };
  bool ok = true;
  if (name == "busy") {
    ok = count(1, 1);
    plan.channelBusy = a;
  } else if (name == "keepalive-storm") {
    ok = count(1, 10);
    plan.keepAliveStorm = a;
  } else if (name == "wrong-init-nonce") {
    plan.wrongInitNonce = true;
  } else if (name == "foreign-packet") {
    plan.foreignPacketBeforeReply = true;
  } else if (name == "bad-sequence") {
    plan.outOfSequenceReply = true;
  } else if (name == "no-reply") {
    plan.dropNextReply = true;
  } else if (name == "error-reply" || name == "error-continuation") {
    // The code has to fit the single error byte of a packet. Zero is accepted and still arms the
    // fault, because the plan marks "off" with -1.
    ok = words.size() == 2 && ParseNumber(words[1], a) && a <= 0xFF;
    if (ok) (name == "error-reply" ? plan.errorInsteadOfReply : plan.errorInsteadOfContinuation) = static_cast<int>(a);
  } else if (name == "processing-storm") {
    ok = count(1, 10);
    plan.processingStorm = a;
  } else if (name == "no-response") {
    ok = count(1, 1);
    plan.noResponse = a;
  } else if (name == "get-feature-error") {
    // The code goes to b and the optional count to a: "get-feature-error 31 2" makes two requests
    // fail with 31. Zero is refused because it is the status that answers a successful
    // set-feature.
    ok = words.size() >= 2 && ParseNumber(words[1], b) && b != 0 && count(2, 1);
    if (ok) {
      plan.getFeatureError = b;
      plan.getFeatureFailures = a;
    }
  } else if (name == "unplug") {
    plan.unplugMidExchange = true;
  } else if (name == "unplug-after") {
    // Zero is refused because in the plan it means that the fault is off.
    ok = words.size() == 2 && ParseNumber(words[1], a) && a > 0;
    if (ok) plan.unplugAfterReports = a;
  } else if (name == "bare-status") {
    ok = words.size() >= 2 && ParseNumber(words[1], b) && b <= 0xFFFF && count(2, 1);
    if (ok) {
      plan.u2BareStatusWord = static_cast<uint16_t>(b);
      plan.bareStatusReplies = a;
    }
  } else if (name == "mute") {
    // Whole bytes only, and at most 16 digits, which is 8 bytes. An empty prefix is refused
    // because it stands for "off" in the plan.
    ok = words.size() == 2 && !words[1].empty() && words[1].size() % 2 == 0 && words[1].size() <= 16;
    std::vector<uint8_t> prefix;
    for (size_t i = 0; ok && i < words[1].size(); i += 2) {
      const std::string pair = words[1].substr(i, 2);
      char* end = nullptr;
      const unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
      // strtoul would also take a leading space or sign, as in "+5", so the first character must
      // be a hex digit itself; the end check covers the second.
      ok = end == pair.c_str() + 2 && std::isxdigit(static_cast<unsigned char>(pair[0]));
      prefix.push_back(static_cast<uint8_t>(byte));
    }
    // The prefix is built aside and stored only once every pair has parsed, so a bad digit leaves
    // an earlier mute setting in place.
    if (ok) plan.muteApdu = prefix;
  } else if (name == "clear") {
    // A fresh plan is assigned instead of zeroing fields, since some defaults are not zero, such
    // as -1 for the error codes.
    plan = FaultPlan{};
  } else {
    error = "unknown fault: " + name;
    return false;
  }
  if (!ok) error = "bad arguments for fault " + name;
  return ok;
}

}  // namespace vireo::vk
