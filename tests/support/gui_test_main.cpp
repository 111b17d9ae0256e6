#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

// Tests of windows, the clipboard and synthetic keys need a full GUI application. Without a
// display the program still starts (test listing, skipped cases) on the offscreen platform.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
