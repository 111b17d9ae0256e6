/*
 * Renders the tray icon in both recording states at two sizes and compares single pixels with a
 * table of probe points. Probes are given on a 64-pixel grid and scaled to the image, so one table
 * serves both sizes. The expected microphone colour is not written down but blended from the disc
 * colour of the state under test.
 */
#include "shell/tray_icon_image.h"

#include <gtest/gtest.h>

#include <QColor>

#include <cmath>
#include <cstdlib>
#include <string>

using dorlix::tray_icon_image;

namespace {

const QColor BLUE(90, 160, 255);
const QColor RED(220, 60, 60);

// White at alpha 230 laid over an opaque background.
QColor white_over(const QColor& under) {
  // Source-over for one channel: white adds 230 and the background keeps 25/255 of itself, so 90
  // becomes 230 + 8.82, rounded to 239.
  auto mix = [](int channel) { return static_cast<int>(std::lround(255 * 230 / 255.0 + channel * 25 / 255.0)); };
  return QColor(mix(under.red()), mix(under.green()), mix(under.blue()));
}

bool near(const QColor& got, const QColor& want, int alpha) {
  return std::abs(got.red() - want.red()) <= 2 && std::abs(got.green() - want.green()) <= 2 &&
         std::abs(got.blue() - want.blue()) <= 2 && std::abs(got.alpha() - alpha) <= 2;
}

enum class Expect { Transparent, Disc, Microphone };

struct Probe {
  const char* where;
  int x;  // on the 64-pixel grid
  int y;
  Expect expect;
};

}  // namespace

TEST(TrayIconImage, DiscAndMicrophoneAtEverySizeAndState) {
  const Probe probes[] = {
      {"top-left corner", 0, 0, Expect::Transparent},   {"bottom-right corner", 63, 63, Expect::Transparent},
      {"left of the disc", 6, 32, Expect::Transparent}, {"below the disc", 32, 58, Expect::Transparent},
      {"disc's left edge", 10, 32, Expect::Disc},       {"disc above the microphone", 32, 12, Expect::Disc},
      {"disc beside the stem", 27, 46, Expect::Disc},   {"disc below the stem", 32, 53, Expect::Disc},
      {"microphone head", 32, 29, Expect::Microphone},  {"microphone stem", 32, 46, Expect::Microphone},
  };
  for (bool recording : {false, true}) {
    const QColor disc = recording ? RED : BLUE;
    for (int size : {64, 256}) {
      const QImage image = tray_icon_image(recording, size);
      ASSERT_EQ(image.size(), QSize(size, size));
      ASSERT_TRUE(image.hasAlphaChannel());
      const double scale = size / 64.0;
      for (const Probe& probe : probes) {
        // The half aims at the middle of the grid cell: x = 10 reads pixel 10 at size 64 and pixel
        // 42 at size 256.
        const int px = static_cast<int>((probe.x + 0.5) * scale);
        const int py = static_cast<int>((probe.y + 0.5) * scale);
        const QColor got = image.pixelColor(px, py);
        const std::string label = std::string(probe.where) + (recording ? " red " : " blue ") + std::to_string(size);
        switch (probe.expect) {
          // A fully transparent pixel has no visible colour, so alpha alone is checked, without
          // tolerance.
          case Expect::Transparent: EXPECT_EQ(got.alpha(), 0) << label; break;
          case Expect::Disc:
            EXPECT_TRUE(near(got, disc, 255)) << label << ": " << got.name(QColor::HexArgb).toStdString();
            break;
          case Expect::Microphone:
            EXPECT_TRUE(near(got, white_over(disc), 255)) << label << ": " << got.name(QColor::HexArgb).toStdString();
            break;
        }
      }
    }
  }
}
