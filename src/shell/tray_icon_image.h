#pragma once

#include <QImage>

namespace dorlix {

// The tray's round microphone: blue when idle, red while a meeting records. Drawn on a 64-pixel
// grid and scaled to `size`, so the tray, the menu entry and the package icon are one picture.
QImage tray_icon_image(bool recording, int size = 64);

}  // namespace dorlix
