// How an enrollment's progress byte is read as samples captured of 4.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "device/EnrollProgress.h"

namespace vireo {
namespace {

// One enrollment as a program would poll it. A 0 in shown is a real entry: it asks for the next
// touch.
struct Case {
  const char* what;
  bool newBioApi;
  std::vector<uint8_t> polled;
  std::vector<int> shown;  // counts shown, in order
  bool finished;
};

TEST(EnrollProgressReader, ReadsBothProtocols) {
  const Case cases[] = {
      {"standard: each new count once, zero ignored", true, {0, 0, 1, 1, 2, 3, 3, 4}, {1, 2, 3, 4}, false},
      {"standard: a count above four ends it", true, {1, 0xFD, 2}, {1}, true},
      {"older: waiting, taken, touch again", false, {0xE0, 0x80, 0x80, 0x04, 0x80, 0x04}, {1, 0, 2, 0}, false},
      {"older: four samples end it", false, {0x80, 0x04, 0x80, 0x04, 0x80, 0x04, 0x80, 0xE0}, {1, 0, 2, 0, 3, 0, 4},
       true},
      {"older: low nibble 1 ends it", false, {0xE0, 0x81, 0x80}, {}, true},
      {"older: a taken sample counts once until the finger is lifted", false, {0x80, 0x82, 0x80}, {1}, false},
      {"older: the transport's processing and user-wait notices first are no end", false,
       {0x01, 0x01, 0x02, 0xE0, 0x80, 0x01, 0x04, 0x80}, {1, 0, 2}, false},
  };
  for (const Case& c : cases) {
    // A new reader for each case, because it remembers the count and the last state between bytes.
    EnrollProgressReader reader(c.newBioApi);
    std::vector<int> shown;
    bool finished = false;
    for (uint8_t b : c.polled) {
      const auto step = reader.Feed(b);
      // Tests whether there is a value, not whether it is non-zero. For the older bytes 80 80 04
      // 80, the steps give 1, nothing, 0 and 2.
      if (step.captured) shown.push_back(*step.captured);
      // Once set it stays set, while the remaining bytes are still fed: the 2 after 0xFD must add
      // no count.
      finished = finished || step.finished;
    }
    EXPECT_EQ(shown, c.shown) << c.what;
    EXPECT_EQ(finished, c.finished) << c.what;
  }
}

}  // namespace
}  // namespace vireo
