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

// The service's result codes that the reader channel acts on.
namespace code {
inline constexpr uint32_t kInvalidParameter = 0x80100004;
inline constexpr uint32_t kInsufficientBuffer = 0x80100008;
inline constexpr uint32_t kTimeout = 0x8010000A;
inline constexpr uint32_t kNoSmartcard = 0x8010000C;
inline constexpr uint32_t kProtoMismatch = 0x8010000F;
inline constexpr uint32_t kNotTransacted = 0x80100016;
inline constexpr uint32_t kUnpoweredCard = 0x80100067;
inline constexpr uint32_t kResetCard = 0x80100068;
inline constexpr uint32_t kRemovedCard = 0x80100069;
}  // namespace code

// The card was reset, powered down or taken out (and perhaps put back)
// since this connection last used it: the connection must be made again
// and whatever the card held for it (a selected applet, a session) is gone.
inline bool CardWasLost(uint32_t rc) {
  return rc == code::kResetCard || rc == code::kRemovedCard || rc == code::kUnpoweredCard;
}

// One card connection (shared mode); disconnecting leaves the card as it is.
class ICard {
 public:
  virtual ~ICard() = default;
  // One APDU, one response, with the protocol information of the active
  // protocol. `*responseLength` is the buffer's capacity on entry.
  virtual uint32_t Transmit(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                            uint32_t* responseLength) = 0;
  virtual Protocol ActiveProtocol() const = 0;
  // Keeps every other client of the service off the card until
  // EndTransaction (their calls wait). A card that was lost answers with
  // the service's code for that.
  virtual uint32_t BeginTransaction() { return 0; }
  virtual void EndTransaction() {}
  // Makes the connection usable again after the card was lost (CardWasLost),
  // leaving the card as it is: no reset, no power cycle. 0, or the
  // service's code (no card in the reader, ...).
  virtual uint32_t Reconnect() { return 0; }
  // The longest one call on the card may keep its caller waiting, in
  // milliseconds; a call that takes longer answers code::kTimeout and the
  // connection answers kTimeout at once until the service lets go of it.
  virtual void SetTimeLimit(uint32_t milliseconds) { (void)milliseconds; }
};

// A watch over the service's readers and the cards in them, for a program
// that waits for keys to come instead of asking again and again.
class IReaderWatch {
 public:
  enum class Outcome {
    Changed,    // a reader came or went, or a card was put in or taken out
    Cancelled,  // Cancel() was called
    Lost,       // the service went away or refused: watch anew later
  };
  virtual ~IReaderWatch() = default;
  // Waits for the next change since the watch was made or last returned.
  virtual Outcome Wait() = 0;
  // From any thread: the current Wait() and every later one end with
  // Cancelled.
  virtual void Cancel() = 0;
};

enum class WatchStart {
  Watching,     // the watch is set
  NoService,    // no service answers (no daemon running): no readers to watch yet
  Unsupported,  // this service cannot tell when readers change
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
  // Connects in shared mode, with T=1 when the card offers it and T=0
  // otherwise, in a context of system scope that the card keeps until it
  // is closed. A connect the service keeps waiting (another program's
  // transaction, a reader stuck on a mute card) ends with code::kTimeout.
  virtual uint32_t Connect(const std::string& reader, std::unique_ptr<ICard>& card) = 0;
  // A watch over the readers and their cards (`watch` set when Watching).
  virtual WatchStart WatchReaders(std::unique_ptr<IReaderWatch>& watch) {
    watch.reset();
    return WatchStart::Unsupported;
  }
};

// The process's smart-card service (pcsc-lite).
IService& Service();
// Replaces it for this process (tests); nullptr restores the default.
void SetServiceForTesting(IService* service);

}  // namespace vireo::pcsc
