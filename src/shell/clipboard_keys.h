#pragma once

class QApplication;
class QKeyEvent;
class QObject;

namespace dorlix {

// Copy, cut, paste and select-all in every text field whatever the keyboard layout. Qt binds
// them to the Latin letters; with a Cyrillic-only layout Control+V types nothing at all.
// Installed once on the application, so every window (and the first-run dialog) has it.
void bind_clipboard_keys(QApplication& app);

// What the filter does with one key press on `target`: true when it served the event.
bool _clipboard_key(QObject* target, QKeyEvent* event);

}  // namespace dorlix
