// The tool's window with the support library and with a key behind a
// smart-card reader: the window holds the library while it is up, so its
// records reach the shared log ring under its own source name and lines; a
// reader key is found, shown and refused the toggle like any key reached
// through APDUs.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "advconfig/logic/ToolKeyAccess.h"
#include "advconfig/ui/COx_FidoToolDlg.h"
#include "gui/GuiHelpers.h"
#include "platform/SharedLogRing.h"
#include "platform/SupportLibrary.h"
#include "support/PcscFixture.h"
#include "support/VirtualKeyFixture.h"

namespace {

using advconfig::COx_FidoToolDlg;
using lumo::test::AnswerNextModal;
using lumo::test::WaitUntil;
using namespace std::chrono_literals;

constexpr char kRulesFile[] = "/usr/share/vireo/udev/70-vireo-keys.rules";

// Every record in the ring so far that the window's source wrote.
std::vector<vireo::logring::LogEntry> WindowRecords() {
  std::vector<vireo::logring::LogEntry> records;
  vireo::logring::LogRingReader reader;
  if (reader.Open() != 0) return records;
  while (auto entry = reader.Next()) {
    if (entry->file == "Ox_FidoToolDlg") records.push_back(*entry);
  }
  return records;
}

bool HasRecord(const std::vector<vireo::logring::LogEntry>& records, int line, const std::string& part) {
  for (const auto& entry : records) {
    if (entry.line == line && entry.message.find(part) != std::string::npos) return true;
  }
  return false;
}

// Answers the next message box with OK and keeps its text.
void AnswerBox(std::vector<QString>& texts) {
  AnswerNextModal([&texts](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (box == nullptr) {
      ADD_FAILURE() << "expected a message box, got " << modal->metaObject()->className();
      modal->close();
      return;
    }
    texts.push_back(box->text());
    box->button(QMessageBox::Ok)->click();
  });
}

class ToolLibraryTest : public vireo::test::VirtualKeyFixture {};

TEST_F(ToolLibraryTest, TheWindowHoldsTheLibraryAndLogsUnderItsSourceAndLines) {
  ASSERT_EQ(vireo::OxLogger(), nullptr) << "nothing else in this process holds the library";
  vireo::vk::VirtualKey& key = StartKey("ctaphid");
  {
    COx_FidoToolDlg window(std::make_shared<vireo::advconfig::DriverKeyAccess>(), kRulesFile);
    EXPECT_NE(vireo::OxLogger(), nullptr) << "started with the window";
    window.show();
    window.StartWatchers();
    ASSERT_TRUE(WaitUntil([&] { return window.StatusStatic()->text() == QStringLiteral("OK"); }));
    const std::string path = key.Interfaces().front().devicePath;
    EXPECT_TRUE(HasRecord(WindowRecords(), 282, "CreateListProcess find a new device[" + path));

    key.Unplug();
    ASSERT_TRUE(WaitUntil([&] { return window.StatusStatic()->text().isEmpty(); }));
    EXPECT_TRUE(WaitUntil([] { return HasRecord(WindowRecords(), 370, "FidoHIDCheckState return 0"); }));

    // Another user of the library nests inside the window's use: the window
    // closing does not take the logger from it.
    {
      const vireo::SupportLibraryScope other;
      window.close();
      EXPECT_NE(vireo::OxLogger(), nullptr);
    }
    EXPECT_EQ(vireo::OxLogger(), nullptr) << "the window gave its reference back when it closed";
  }
  EXPECT_EQ(vireo::OxLogger(), nullptr);
}

class ToolReaderKeyTest : public vireo::test::PcscFixture {};

TEST_F(ToolReaderKeyTest, AKeyInAReaderIsShownAndRefusedTheToggle) {
  StartCard("nfc", [](vireo::vk::KeyOptions& options) { options.serial = "VK-READER-7"; });
  COx_FidoToolDlg window(std::make_shared<vireo::advconfig::DriverKeyAccess>(), kRulesFile);
  window.show();
  window.StartWatchers();
  ASSERT_TRUE(WaitUntil([&] { return window.StatusStatic()->text() == QStringLiteral("OK"); }, 30s));
  EXPECT_EQ(window.SerialStatic()->text(), QStringLiteral("VK-READER-7"));
  EXPECT_EQ(window.AlwaysUvStatic()->text(), QStringLiteral("disable"));
  EXPECT_EQ(std::string(window.Info().path), Pcsc().ReaderName(0));

  // A key reached through APDUs answers the toggle with 2.
  std::vector<QString> texts;
  AnswerBox(texts);
  window.ToggleButton()->click();
  ASSERT_TRUE(WaitUntil([&] { return texts.size() == 1 && !window.WorkRunning(); }));
  EXPECT_EQ(texts[0], QStringLiteral("Operate failed! FIDO apply must be enable."));
  EXPECT_TRUE(HasRecord(WindowRecords(), 475, "DrvSend leave, u4Result=2"));

  // Taken out of the reader, it leaves the window.
  Key().Unplug();
  ASSERT_TRUE(Pcsc().WaitForCard(false, 10s));
  EXPECT_TRUE(WaitUntil([&] { return window.StatusStatic()->text().isEmpty(); }, 30s));
  EXPECT_TRUE(window.SerialStatic()->text().isEmpty());
  EXPECT_TRUE(window.AlwaysUvStatic()->text().isEmpty());
}

}  // namespace
