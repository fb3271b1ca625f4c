// The smart-card platform layer: what the reader channel needs of the
// system's smart-card service, and nothing of the keys. pcsc-lite sits
// behind it (PcscLite.cpp); a test or another platform is one new file.
// Results are the service's own codes, passed through unchanged.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vireo::pcsc {

enum class Protocol { T0, T1 };

// One card connection (shared mode); disconnecting leaves the card as it is.
class ICard {
 public:
  virtual ~ICard() = default;
  // One APDU, one response, with the protocol information of the active
  // protocol. `*responseLength` is the buffer's capacity on entry.
  virtual uint32_t Transmit(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                            uint32_t* responseLength) = 0;
  virtual Protocol ActiveProtocol() const = 0;
};

class IService {
 public:
  virtual ~IService() = default;
  // The reader names, in the service's order. `reachable` is false when no
  // service answers (no daemon running): an empty list, not a failure.
  virtual uint32_t ListReaders(std::vector<std::string>& names, bool& reachable) = 0;
  // Whether a card is in the reader now. A service that cannot tell says
  // yes, so that the connect decides.
  virtual bool HoldsCard(const std::string& reader) {
    (void)reader;
    return true;
  }
  // Connects in shared mode accepting T=0 or T=1, in a context of system
  // scope that the card keeps until it is closed.
  virtual uint32_t Connect(const std::string& reader, std::unique_ptr<ICard>& card) = 0;
};

// The process's smart-card service (pcsc-lite).
IService& Service();
// Replaces it for this process (tests); nullptr restores the default.
void SetServiceForTesting(IService* service);

}  // namespace vireo::pcsc
