// How a key played as a card behaves towards the reader, as real cards and
// readers differ (selectable per key; see ReaderCard.h).
#pragma once

namespace vireo::vk {

struct CardOptions {
  // The ATR offers T=0 only. A reply with data to a command that carried
  // data comes as 61 xx and is fetched with GET RESPONSE; a command without
  // data whose Le is not the reply's length gets 6C xx.
  bool t0Only = false;
  // The reader passes no extended-length APDU (it answers 67 00 itself) and
  // at most 256 reply bytes at once (the rest as 61 xx, for GET RESPONSE).
  bool shortApdusOnly = false;
  // The key's command set takes ISO 7816-4 command chaining (CLA bit 0x10);
  // when false a chained part is refused with 68 84.
  bool acceptsChaining = true;
};

}  // namespace vireo::vk
