// The dialog kit on real widgets (offscreen platform).
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QPainter>
#include <filesystem>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include "companion/kit/CButtonEx.h"
#include "companion/kit/CImageOperation.h"
#include "companion/kit/CResizeWnd.h"
#include "companion/kit/KitFont.h"
#include "companion/kit/MessageBoxes.h"
#include "companion/kit/MyCDialogEx.h"
#include "platform/SingleInstance.h"
#include "support/ObjectNamespace.h"
#include "companion/ui/SingleInstanceGuard.h"
#include "gui/GuiHelpers.h"

namespace {

using lumo::CButtonEx;
using vireo::lumo::Art;
using vireo::lumo::ButtonState;

// The colour of the button's fill, away from its border and caption.
QColor FillPixel(CButtonEx& button) {
  // grab() draws the widget into a picture even if it was never shown. For a button 95 by 35 the
  // pixel read is (4, 17), right of the border and left of the centred caption.
  const QImage image = button.grab().toImage();
  return image.pixelColor(4, image.height() / 2);
}

// Sends the hover event by hand, so the test does not depend on where the pointer is. The point
// (5, 5) lies inside the buttons used here.
void Enter(QWidget& widget) {
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&widget, &enter);
}

// Goes through the four states of style 0 on one button, in the order a person would cause them.
TEST(ButtonExTest, StyleZeroFillPerState) {
  CButtonEx button(QStringLiteral("OK"));
  button.SetStyle(0);
  button.resize(95, 35);
  EXPECT_EQ(button.State(), ButtonState::Normal);
  EXPECT_EQ(FillPixel(button), QColor(0x2A, 0x98, 0xD5));  // 0xD5982A as blue-green-red

  Enter(button);
  EXPECT_EQ(button.State(), ButtonState::Hover);
  EXPECT_EQ(FillPixel(button), QColor(0x0D, 0x7C, 0xBE));

  QTest::mousePress(&button, Qt::LeftButton, Qt::NoModifier, QPoint(40, 17));
  EXPECT_EQ(button.State(), ButtonState::Pressed);
  // Pressed and hovered share one fill, so only State() can tell these two apart.
  EXPECT_EQ(FillPixel(button), QColor(0x0D, 0x7C, 0xBE));
  // Let go before the button is disabled, so that the next state does not start from a held
  // button.
  QTest::mouseRelease(&button, Qt::LeftButton, Qt::NoModifier, QPoint(40, 17));

  button.setEnabled(false);
  EXPECT_EQ(button.State(), ButtonState::Disabled);
  EXPECT_EQ(FillPixel(button), QColor(0xE3, 0xE3, 0xE3));
}

// Changing the style must be enough to change the fill, with no new button needed in between.
TEST(ButtonExTest, OtherStylesAndDisabledDrawing) {
  CButtonEx button(QStringLiteral("Cancel"));
  button.resize(95, 35);
  button.SetStyle(4);
  EXPECT_EQ(FillPixel(button), QColor(0xC8, 0xC8, 0xC8));
  button.SetStyle(5);
  EXPECT_EQ(FillPixel(button), QColor(0xEB, 0x9F, 0x29));
  button.EnableDrawing(false);  // drawn as disabled while still enabled
  EXPECT_EQ(button.State(), ButtonState::Disabled);
  EXPECT_EQ(FillPixel(button), QColor(0xFF, 0xFF, 0xFF));
}

// The corner ellipse is 5 x 5 pixels (radius 2.5), for the outline, the
// inset fill and the region that takes clicks.
TEST(ButtonExTest, CornersAreRoundedByAFiveByFiveEllipse) {
  CButtonEx button(QStringLiteral("OK"));
  button.SetStyle(0);
  button.resize(95, 35);
  button.show();
  // The window has to be on screen before the region is read, so that the button has its final
  // size.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
  const QImage image = button.grab().toImage();
  // Normal or hovered, wherever the pointer happens to be.
  const QColor fill = lumo::ToQColor(button.Colors().fill);
  // The last pixel is one less than the size: at 95 by 35 these are 94 and 34, and the inner
  // points checked below reach (92, 32).
  const int right = image.width() - 1;
  const int bottom = image.height() - 1;
  // Two pixels in from each corner the fill is solid; a larger corner
  // would still be curving there.
  for (const QPoint p : {QPoint(2, 2), QPoint(right - 2, 2), QPoint(2, bottom - 2), QPoint(right - 2, bottom - 2)}) {
    EXPECT_EQ(image.pixelColor(p), fill) << p.x() << "," << p.y();
  }
  // The region cuts the corner pixel itself and nothing beyond it.
  const QRegion region = button.mask();
  for (const QPoint p : {QPoint(0, 0), QPoint(right, 0), QPoint(0, bottom), QPoint(right, bottom)}) {
    EXPECT_FALSE(region.contains(p)) << p.x() << "," << p.y();
  }
  // The nearest neighbours of two opposite corners must take clicks, and so must (47, 0) in the
  // middle of the top edge.
  for (const QPoint p : {QPoint(1, 1), QPoint(2, 0), QPoint(0, 2), QPoint(right - 1, bottom - 1), QPoint(47, 0)}) {
    EXPECT_TRUE(region.contains(p)) << p.x() << "," << p.y();
  }
  // A picture button keeps its whole rectangle.
  button.SetBitmaps(Art::CloseBoxHover, Art::CloseBox);
  // An empty mask means in Qt that none is set, so the whole rectangle takes clicks. The rounded
  // region of the style before must not linger.
  EXPECT_TRUE(button.mask().isEmpty());
}

// The expected face is worked out from the fonts on the machine, so the test passes with any of
// them installed.
TEST(KitFontTest, FallsBackToTheThirdFaceWhenNeitherIsInstalled) {
  const QStringList families = QFontDatabase::families();
  QString expected = QStringLiteral("Tahoma");
  // The later line wins: with both fonts present the result is Microsoft YaHei, with only the
  // first SimHei, and with neither Tahoma.
  if (families.contains(QStringLiteral("SimHei"))) expected = QStringLiteral("SimHei");
  if (families.contains(QStringLiteral("Microsoft YaHei"))) expected = QStringLiteral("Microsoft YaHei");
  EXPECT_EQ(lumo::KitFontFace(), expected);
  CButtonEx button;
  button.SetFontSize(15);
  EXPECT_EQ(button.font().family(), expected);
  EXPECT_EQ(button.font().pixelSize(), 15);
}

TEST(ImageOperationTest, EveryPictureDraws) {
  for (Art art : {Art::Background, Art::SwitchOn, Art::SwitchOff, Art::IconWarning,
                  Art::IconInformation, Art::PopupBackground, Art::CloseBox, Art::CloseBoxHover,
                  Art::KeyDefault, Art::KeyNfc, Art::KeyPro, Art::KeyBio, Art::LogoKey}) {
    QImage image(130, 130, QImage::Format_ARGB32);
    // A fresh image holds undefined pixels, so it is cleared first; any pixel that is not
    // transparent afterwards was drawn by the picture.
    image.fill(Qt::transparent);
    {
      // The inner block ends the painter before the pixels are read.
      QPainter painter(&image);
      ASSERT_TRUE(lumo::CImageOperation::DrawBitmapFitted(painter, image.rect(), art))
          << static_cast<int>(art);
    }
    int painted = 0;
    // Every second pixel in both directions gives 65 x 65 = 4225 samples, of which more than 20
    // must have some opacity. A few stray pixels do not pass as a picture.
    for (int y = 0; y < image.height(); y += 2) {
      for (int x = 0; x < image.width(); x += 2) painted += qAlpha(image.pixel(x, y)) != 0;
    }
    EXPECT_GT(painted, 20) << "picture " << static_cast<int>(art) << " drew nothing";
  }
}

TEST(MessageBoxTest, CommonMsgPlacementIconAndOk) {
  lumo::CCommonMsg box;
  box.SetPlacement(QRect(100, 200, 400, 300));
  box.SetTitle(QStringLiteral("Set Device"));
  box.SetText(QStringLiteral("All features can not be disabled!"));
  box.SetError(true);
  // A QRect built from two points includes both, so this icon is 35 x 34 pixels and the
  // information icon below is 70 x 58.
  EXPECT_EQ(box.Icon()->geometry(), QRect(QPoint(25, 55), QPoint(59, 88)));
  EXPECT_EQ(box.Icon()->Picture(), Art::IconWarning);
  box.SetError(false);
  EXPECT_EQ(box.Icon()->geometry(), QRect(QPoint(20, 50), QPoint(89, 107)));
  EXPECT_EQ(box.Icon()->Picture(), Art::IconInformation);
  EXPECT_EQ(box.OkButton()->text(), QStringLiteral("OK"));
  EXPECT_EQ(box.OkButton()->geometry(), QRect(230, 120, 95, 35));

  QRect shownAt;
  // Has to be set up before exec(), which blocks until the box is answered. The geometry is taken
  // in the callback, while the box is still open.
  lumo::test::AnswerNextModal([&](QWidget* modal) {
    shownAt = modal->geometry();
    QTest::mouseClick(box.OkButton(), Qt::LeftButton);
  });
  EXPECT_EQ(box.exec(), QDialog::Accepted);
  // The box keeps its own size and sits 50 pixels right of and below the top left corner of the
  // placement.
  EXPECT_EQ(shownAt, QRect(150, 250, 353, 176));
}

// Checks the defaults first, then runs the same box twice, once for each answer.
TEST(MessageBoxTest, PostMsgDefaultsAndAnswers) {
  lumo::CPostMsg box;
  EXPECT_EQ(box.Title(), QStringLiteral("Warning"));
  EXPECT_EQ(box.OkButton()->text(), QStringLiteral("OK"));
  EXPECT_EQ(box.CancelButton()->text(), QStringLiteral("Cancel"));
  EXPECT_EQ(box.OkButton()->Style(), 0);
  EXPECT_EQ(box.CancelButton()->Style(), 4);
  box.SetButtonLabels(QStringLiteral("Delete"), QStringLiteral("Keep"));
  box.SetPlacement(QRect(10, 20, 300, 300));
  QRect shownAt;
  lumo::test::AnswerNextModal([&](QWidget* modal) {
    shownAt = modal->geometry();
    QTest::mouseClick(box.CancelButton(), Qt::LeftButton);
  });
  EXPECT_EQ(box.exec(), QDialog::Rejected);
  // This box sits 300 pixels to the right of the placement's left edge and 200 below its top.
  EXPECT_EQ(shownAt, QRect(310, 220, 380, 202));
  lumo::test::AnswerNextModal([&](QWidget*) { QTest::mouseClick(box.OkButton(), Qt::LeftButton); });
  EXPECT_EQ(box.exec(), QDialog::Accepted);
  // The labels set before the first run must survive both runs.
  EXPECT_EQ(box.OkButton()->text(), QStringLiteral("Delete"));
}

TEST(PageTest, EnterClicksTheFocusedButtonAndEscIsSwallowed) {
  QWidget window;
  auto* page = new lumo::MyCDialogEx(&window);
  auto* button = new CButtonEx(QStringLiteral("Go"), page);
  window.show();
  window.activateWindow();
  button->setFocus();
  // Activating a window takes effect through the event loop, so the focus may arrive a little
  // later than the call.
  ASSERT_TRUE(lumo::test::WaitUntil([&] { return button->hasFocus(); }));
  QSignalSpy clicks(button, &QPushButton::clicked);
  QTest::keyClick(button, Qt::Key_Return);
  EXPECT_EQ(clicks.count(), 1);

  // Esc never reaches the page's children unless allowed.
  bool escSeen = false;
  // Notes an Esc that gets as far as the button. It returns false so that it only listens and the
  // event goes on its way.
  struct Watcher : QObject {
    bool* seen;
    explicit Watcher(bool* s) : seen(s) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) *seen = true;
      return false;
    }
  } watcher(&escSeen);
  button->installEventFilter(&watcher);
  QTest::keyClick(button, Qt::Key_Escape);
  EXPECT_FALSE(escSeen);
  // The same key press on the same button, with only this flag changed, now has to arrive.
  page->SetAllowEsc(true);
  QTest::keyClick(button, Qt::Key_Escape);
  EXPECT_TRUE(escSeen);

  page->SetSwallowEnter(true);
  QTest::keyClick(button, Qt::Key_Return);
  // Still the one click from the first Enter: the second was swallowed before the button could act
  // on it.
  EXPECT_EQ(clicks.count(), 1);
}

TEST(PageTest, CloseOpenDialogEndsTheModalWithCancel) {
  lumo::MyCDialogEx page;
  lumo::CPostMsg box(&page);
  // The call comes from within the modal's own event loop, since RunModal does not return until
  // the box has ended.
  lumo::test::AnswerNextModal([&](QWidget*) { page.CloseOpenDialog(); });
  EXPECT_EQ(page.RunModal(box), QDialog::Rejected);
  // The page must forget the box once it has ended, as the box is a local that does not outlive
  // the caller.
  EXPECT_EQ(page.OpenDialog(), nullptr);
}

TEST(ResizeOverlayTest, DraggingStopsAtTheBounds) {
  QWidget owner;
  owner.setGeometry(100, 100, 350, 560);
  lumo::CResizeWnd overlay(&owner);
  owner.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
  // Where the platform put the window; the left and top sides must stay there.
  const QPoint origin = owner.pos();

  // Sends press, move and release straight to the overlay. Local points are worked out anew from
  // the global one at each step, because the overlay may have changed size during the move.
  const auto drag = [&](QPoint local, QPoint toGlobal) {
    QMouseEvent press(QEvent::MouseButtonPress, local, overlay.mapToGlobal(local), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&overlay, &press);
    QMouseEvent move(QEvent::MouseMove, overlay.mapFromGlobal(toGlobal), toGlobal, Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&overlay, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, overlay.mapFromGlobal(toGlobal), toGlobal,
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&overlay, &release);
  };
  // The right edge dragged far to the left stops at 320.
  drag(QPoint(348, 200), QPoint(120, 300));
  // The window starts 350 wide and the pointer goes far beyond the minimum, so the width must stop
  // at the bound and not follow.
  EXPECT_EQ(owner.width(), 320);
  // Dragging the right edge may change the width only; a shifted window would mean that the wrong
  // side moved.
  EXPECT_EQ(owner.pos(), origin);
  // The bottom edge: 549 at the least, 820 at the most.
  drag(QPoint(100, owner.height() - 2), QPoint(200, 120));
  EXPECT_EQ(owner.height(), 549);
  drag(QPoint(100, owner.height() - 2), QPoint(200, 2000));
  // The grip is taken from the current height, now 549, so this drag starts at 547 and runs into
  // the upper bound.
  EXPECT_EQ(owner.height(), 820);
  EXPECT_EQ(owner.pos(), origin);
  // Inside the window the overlay takes no clicks.
  EXPECT_FALSE(overlay.mask().contains(QPoint(100, 100)));
  EXPECT_TRUE(overlay.mask().contains(QPoint(owner.width() - 1, owner.height() - 1)));
}

TEST(SingleInstanceGuardTest, SecondCopyIsToldAndRefused) {
  vireo::test::PrivateObjectNamespace objects;  // a lock of this test's own
  {
    vireo::SingleInstanceLock first;
    // The first lock is taken without any box, so none is expected here.
    EXPECT_TRUE(lumo::EnsureSingleInstance(first));
    // A second lock object in the same process stands in for another copy of the program, which
    // works because the first object is still holding the lock.
    vireo::SingleInstanceLock second;
    QString shownText;
    lumo::test::AnswerNextModal([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      // The text is copied while the box is open, as the call below returns only after it has
      // closed.
      shownText = box->text();
      box->button(QMessageBox::Ok)->click();
    });
    EXPECT_FALSE(lumo::EnsureSingleInstance(second));
    EXPECT_EQ(shownText, QStringLiteral("Application has already running!"));
  }
}

}  // namespace
