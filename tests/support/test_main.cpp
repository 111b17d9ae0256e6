#include <gtest/gtest.h>

#include <QCoreApplication>

// Several subsystems need a Qt application object (QtKeychain, QSaveFile's signals, timers).
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
