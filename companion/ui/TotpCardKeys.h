// The TOTP page from the keyboard and for screen readers: the Tab order
// (search box, add, the cards, copy, delete, the page buttons), the focus
// mark on the cards, and their keys: the arrows move between the shown
// cards, Space acts as a click, Enter as a double click, Ctrl+C copies the
// card's code. A card is heard as "Quartz (alice), 981 639, 12 seconds
// left".
#pragma once
#include <QObject>
#include <QString>
#include <cstdint>

#include "support/KeyRecords.h"

namespace lumo {

class CTOTPProcess;

// What a screen reader says of a card showing `account` at UNIX time `now`.
QString CardSpeech(const vireo::OTPAccount& account, uint64_t now);
// And what its keys do, for that account.
QString CardKeysHelp(const vireo::OTPAccount& account);

class TotpCardKeys : public QObject {
  Q_OBJECT

 public:
  // Fits out every card of `page` (made before this) and its buttons.
  explicit TotpCardKeys(CTOTPProcess* page);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The shown card that `key` (an arrow) leads to from `card`, or 0.
  int Neighbour(int card, int key) const;

  CTOTPProcess* page_;
};

}  // namespace lumo
