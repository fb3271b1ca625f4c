// A small command module that exercises the key's extension points from the
// tests: waits for touch, large replies, routes, re-enumeration, state.
#pragma once
#include <atomic>
#include <chrono>

#include "virtualkey/CommandModule.h"
#include "virtualkey/VirtualKey.h"

namespace vireo::test {

namespace vk = ::vireo::vk;

// CTAP2 0x42: waits up to 30 s for a touch; status 0 touched, 0x2D cancelled, 0x2F timed out.
// CTAP2 0x43 <n_hi n_lo>: a reply of n CBOR bytes (i % 256).
// APDU 80 10 00 00: reply data = route byte (0 feature, 1 C1, 2 0x89, 3 internal).
// APDU 80 11 00 00 Lc <text>: re-enumerate with interfaces "<text>" (ParseInterfaces form).
// APDU 80 12 00 00: reply = PowerCycle().u4CommandsSincePowerUp (4 bytes) before this command.
// APDU 80 13 00 00 01 <b>: switches the FIDO2 function to b (a persistent field).
// APDU 80 14 00 00 Lc <bytes>: reply data = the bytes back (long replies).
// APDU 80 57 05 00: the cancel APDU of feature-report keys.
class TestModule final : public vk::ICommandModule {
 public:
  std::string_view Name() const override { return "test"; }

  std::optional<vk::Ctap2Reply> HandleCtap2(uint8_t u1Command, std::span<const uint8_t> cbor,
                                            vk::KeyContext& ctx) override {
    if (u1Command == 0x42) {
      switch (ctx.WaitForTouch(std::chrono::seconds(30))) {
        case vk::TouchResult::Touched: return vk::Ctap2Reply{0x00, {}};
        case vk::TouchResult::Cancelled: return vk::Ctap2Reply{vk::ctap2::kKeepAliveCancel, {}};
        case vk::TouchResult::TimedOut: return vk::Ctap2Reply{vk::ctap2::kUserActionTimeout, {}};
      }
    }
    if (u1Command == 0x43 && cbor.size() == 2) {
      vk::Bytes out((static_cast<size_t>(cbor[0]) << 8) | cbor[1]);
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
      return vk::Ctap2Reply{0x00, out};
    }
    return std::nullopt;
  }

  std::optional<vk::ResponseApdu> HandleApdu(const vk::CommandApdu& apdu, vk::KeyContext& ctx) override {
    if (apdu.u1Cla != 0x80) return std::nullopt;
    switch (apdu.u1Ins) {
      case 0x10:
        return vk::ResponseApdu::Ok({static_cast<uint8_t>(ctx.Route())});
      case 0x11: {
        std::vector<vk::InterfaceSpec> interfaces;
        if (!vk::ParseInterfaces(std::string(apdu.data.begin(), apdu.data.end()), interfaces)) {
          return vk::ResponseApdu::Status(vk::sw::kWrongData);
        }
        ctx.RequestReenumeration(interfaces);
        return vk::ResponseApdu::Ok({});
      }
      case 0x12: {
        const uint32_t n = ctx.PowerCycle().u4CommandsSincePowerUp;
        return vk::ResponseApdu::Ok({static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                     static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
      }
      case 0x13:
        if (apdu.data.size() != 1) return vk::ResponseApdu::Status(vk::sw::kWrongLength);
        ctx.State().fidoEnabled = apdu.data[0] != 0;
        return vk::ResponseApdu::Ok({});
      case 0x14:
        return vk::ResponseApdu::Ok(apdu.data);
      case 0x57:
        if (apdu.u1P1 == 0x05) {
          ++cancelApdus;
          return vk::ResponseApdu::Ok({});
        }
        break;
      default:
        break;
    }
    return std::nullopt;
  }

  bool IsCancelApdu(const vk::CommandApdu& apdu) const override {
    return apdu.u1Cla == 0x80 && apdu.u1Ins == 0x57 && apdu.u1P1 == 0x05;
  }

  void OnPowerUp(vk::KeyContext& /*ctx*/) override { ++powerUps; }

  std::atomic<int> powerUps{0};
  std::atomic<int> cancelApdus{0};
};

// The key's own tests check the framework: no standard modules answer in
// place of the built-in behaviour.
inline void FrameworkOnly(vk::KeyOptions& options) { options.standardModules = false; }

}  // namespace vireo::test
