// The smart-card platform layer over pcsc-lite.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <atomic>

#include "platform/Pcsc.h"

namespace vireo::pcsc {
namespace {

// The service's reader list: NUL-separated names and one more NUL.
constexpr DWORD kReaderListLength = 1280;

class PcscLiteCard final : public ICard {
 public:
  PcscLiteCard(SCARDCONTEXT context, SCARDHANDLE card, DWORD protocol)
      : context_(context), card_(card), protocol_(protocol) {}
  ~PcscLiteCard() override {
    SCardDisconnect(card_, SCARD_LEAVE_CARD);
    SCardReleaseContext(context_);
  }
  PcscLiteCard(const PcscLiteCard&) = delete;
  PcscLiteCard& operator=(const PcscLiteCard&) = delete;

  uint32_t Transmit(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                    uint32_t* responseLength) override {
    const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    DWORD length = *responseLength;
    const LONG rc = SCardTransmit(card_, pci, request, requestLength, nullptr, response, &length);
    if (rc == SCARD_S_SUCCESS) *responseLength = static_cast<uint32_t>(length);
    return static_cast<uint32_t>(rc);
  }
  Protocol ActiveProtocol() const override { return protocol_ == SCARD_PROTOCOL_T0 ? Protocol::T0 : Protocol::T1; }

 private:
  SCARDCONTEXT context_;
  SCARDHANDLE card_;
  DWORD protocol_;
};

class PcscLiteService final : public IService {
 public:
  uint32_t ListReaders(std::vector<std::string>& names, bool& reachable) override {
    names.clear();
    reachable = false;
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return 0;
    reachable = true;
    char readers[kReaderListLength];
    DWORD length = kReaderListLength;
    const LONG rc = SCardListReaders(context, nullptr, readers, &length);
    if (rc == SCARD_S_SUCCESS && length <= kReaderListLength) {
      // Names up to the final NUL; never past what the service wrote.
      size_t start = 0;
      for (size_t i = 0; i < length; ++i) {
        if (readers[i] != '\0') continue;
        if (i > start) names.emplace_back(readers + start, i - start);
        start = i + 1;
      }
    }
    SCardReleaseContext(context);
    // No reader at all is an empty list, as is a list that cannot be read.
    return 0;
  }

  bool HoldsCard(const std::string& reader) override {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return true;
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const LONG rc = SCardGetStatusChange(context, 0, &state, 1);
    SCardReleaseContext(context);
    if (rc != SCARD_S_SUCCESS) return true;
    return (state.dwEventState & SCARD_STATE_PRESENT) != 0;
  }

  uint32_t Connect(const std::string& reader, std::unique_ptr<ICard>& card) override {
    card.reset();
    SCARDCONTEXT context = 0;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rc != SCARD_S_SUCCESS) return static_cast<uint32_t>(rc);
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    rc = SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle,
                      &protocol);
    if (rc != SCARD_S_SUCCESS) {
      SCardReleaseContext(context);
      return static_cast<uint32_t>(rc);
    }
    card = std::make_unique<PcscLiteCard>(context, handle, protocol);
    return 0;
  }
};

std::atomic<IService*> gOverride{nullptr};

}  // namespace

IService& Service() {
  static PcscLiteService service;
  IService* replaced = gOverride.load();
  return replaced != nullptr ? *replaced : service;
}

void SetServiceForTesting(IService* service) { gOverride.store(service); }

}  // namespace vireo::pcsc
