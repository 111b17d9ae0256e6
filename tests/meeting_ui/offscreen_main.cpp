#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

// Widgets without a display: the offscreen platform, whatever DISPLAY says.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
