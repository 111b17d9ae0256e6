#include "shell/clipboard_keys.h"

#include "support/gui_helpers.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

#include <X11/XKBlib.h>
#include <X11/keysym.h>
// Xlib's event-type macro would shadow QEvent::KeyPress.
#undef KeyPress

#include <gtest/gtest.h>

namespace {

// One of the three field kinds, driven the same way.
struct Field {
  QWidget* widget;
  std::function<QString()> text;
  std::function<void(const QString&)> set_text;
  std::function<QString()> selected;
};

void keys(const QString& combo) { QProcess::execute("xdotool", {"key", "--delay", "30", combo}); }

// The layout and the locked group, as a person with that keyboard setting would have them.
void set_layout(const QString& layouts, int group) {
  QProcess::execute("setxkbmap", {"-layout", layouts});
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XkbLockGroup(display, XkbUseCoreKbd, group);
  XSync(display, False);
  XCloseDisplay(display);
}

bool settle(const std::function<bool()>& done) { return QTest::qWaitFor(done, 2000); }

// The filter lives on the application for the rest of the program; binding twice would act twice.
void bind_once() {
  static bool bound = false;
  if (!bound) dorlix::bind_clipboard_keys(*qApp);
  bound = true;
}

Field field_of(QLineEdit* line) {
  return {line, [=] { return line->text(); }, [=](const QString& t) { line->setText(t); },
          [=] { return line->selectedText(); }};
}

template <typename Edit>
Field field_of(Edit* edit) {
  return {edit, [=] { return edit->toPlainText(); }, [=](const QString& t) { edit->setPlainText(t); },
          [=] { return edit->textCursor().selectedText(); }};
}

// Selects the first `count` characters, whatever the field kind.
void select_head(QWidget* widget, int count) {
  if (auto* line = qobject_cast<QLineEdit*>(widget)) return line->setSelection(0, count);
  auto select = [count](auto* edit) {
    QTextCursor cursor = edit->textCursor();
    cursor.setPosition(0);
    cursor.setPosition(count, QTextCursor::KeepAnchor);
    edit->setTextCursor(cursor);
  };
  if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) return select(plain);
  if (auto* rich = qobject_cast<QTextEdit*>(widget)) return select(rich);
}

}  // namespace

TEST(ClipboardKeys, ActOnceInEveryLayoutAndFieldKind) {
  DORLIX_REQUIRE_DISPLAY();
  dorlix::test::WindowManager wm;
  bind_once();

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* line = new QLineEdit();
  auto* plain = new QPlainTextEdit();
  auto* rich = new QTextEdit();
  rich->setAcceptRichText(false);
  auto* button = new QPushButton("button");
  for (QWidget* w : {static_cast<QWidget*>(line), static_cast<QWidget*>(plain), static_cast<QWidget*>(rich),
                     static_cast<QWidget*>(button)})
    layout->addWidget(w);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 5000));

  const std::vector<Field> fields = {field_of(line), field_of(plain), field_of(rich)};
  struct Layout {
    QString layouts;
    int group;
    QString v, c, x, a;
  };
  const Layout layouts[] = {
      {"us", 0, "ctrl+v", "ctrl+c", "ctrl+x", "ctrl+a"},
      {"us,ua", 1, "ctrl+Cyrillic_em", "ctrl+Cyrillic_es", "ctrl+Cyrillic_che", "ctrl+Cyrillic_ef"},
      {"ua", 0, "ctrl+Cyrillic_em", "ctrl+Cyrillic_es", "ctrl+Cyrillic_che", "ctrl+Cyrillic_ef"},
  };
  QClipboard* clipboard = QGuiApplication::clipboard();
  for (const auto& l : layouts) {
    set_layout(l.layouts, l.group);
    for (const auto& f : fields) {
      SCOPED_TRACE((l.layouts + " " + f.widget->metaObject()->className()).toStdString());
      f.widget->setFocus();
      ASSERT_TRUE(settle([&] { return f.widget->hasFocus(); }));

      f.set_text("");
      clipboard->setText("вставка");
      keys(l.v);
      EXPECT_TRUE(settle([&] { return !f.text().isEmpty(); }));
      QTest::qWait(150);
      EXPECT_EQ(f.text(), "вставка");  // once, not twice

      keys(l.a);
      EXPECT_TRUE(settle([&] { return f.selected() == "вставка"; })) << f.selected().toStdString();
      clipboard->setText("-");
      keys(l.c);
      EXPECT_TRUE(settle([&] { return clipboard->text() == "вставка"; })) << clipboard->text().toStdString();

      f.set_text("різати");
      keys(l.a);
      settle([&] { return f.selected() == "різати"; });
      keys(l.x);
      EXPECT_TRUE(settle([&] { return f.text().isEmpty() && clipboard->text() == "різати"; }))
          << f.text().toStdString();

      // AltGr-like chords are characters, not shortcuts.
      f.set_text("");
      clipboard->setText("ні");
      keys(QString(l.v).replace("ctrl+", "ctrl+alt+"));
      QTest::qWait(200);
      EXPECT_NE(f.text(), "ні");
    }
  }
  set_layout("us", 0);

  // Not a text field: nothing happens, nothing crashes.
  button->setFocus();
  clipboard->setText("x");
  keys("ctrl+v");
  QTest::qWait(200);
  EXPECT_EQ(button->text(), "button");
}

// Events as a desktop delivers them when its Qt key mapping finds no Latin letter: the key is the
// Cyrillic (or other) letter itself, so none of Qt's own shortcuts matches and only the tables of
// Cyrillic key symbols and of physical key codes can serve them. Each table is driven alone: the
// Cyrillic cases carry no key code, the key-code cases a Greek key symbol the other table lacks.
TEST(ClipboardKeys, UnmappedKeysAreServedFromTheSymbolAndKeyCodeTables) {
  bind_once();
  enum Outcome { PASTE, COPY, CUT, SELECT_ALL, NOTHING };
  struct Case {
    const char* what;
    int qt_key;
    quint32 keysym;
    quint32 keycode;
    Qt::KeyboardModifiers mods;
    Outcome outcome;
  };
  const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
  const Case cases[] = {
      {"ctrl+Cyrillic_em", 0x041C, XK_Cyrillic_em, 0, ctrl, PASTE},
      {"ctrl+Cyrillic_es", 0x0421, XK_Cyrillic_es, 0, ctrl, COPY},
      {"ctrl+Cyrillic_che", 0x0427, XK_Cyrillic_che, 0, ctrl, CUT},
      {"ctrl+Cyrillic_ef", 0x0424, XK_Cyrillic_ef, 0, ctrl, SELECT_ALL},
      {"ctrl+shift+Cyrillic_EM", 0x041C, XK_Cyrillic_EM, 0, ctrl | Qt::ShiftModifier, PASTE},
      {"ctrl+Greek_omega on the V key", 0x03A9, XK_Greek_omega, 55, ctrl, PASTE},
      {"ctrl+Greek_psi on the C key", 0x03A8, XK_Greek_psi, 54, ctrl, COPY},
      {"ctrl+Greek_chi on the X key", 0x03A7, XK_Greek_chi, 53, ctrl, CUT},
      {"ctrl+Greek_alpha on the A key", 0x0391, XK_Greek_alpha, 38, ctrl, SELECT_ALL},
      // Characters typed with AltGr, and plain letters, are not shortcuts.
      {"ctrl+alt+Cyrillic_em", 0x041C, XK_Cyrillic_em, 55, ctrl | Qt::AltModifier, NOTHING},
      {"ctrl+AltGr Cyrillic_em", 0x041C, XK_Cyrillic_em, 55, ctrl | Qt::GroupSwitchModifier, NOTHING},
      {"Cyrillic_em without ctrl", 0x041C, XK_Cyrillic_em, 55, Qt::NoModifier, NOTHING},
      {"ctrl+Greek_beta on the B key", 0x0392, XK_Greek_beta, 56, ctrl, NOTHING},
      // Qt serves Control+V itself; serving it again would paste twice.
      {"ctrl+v", Qt::Key_V, XK_v, 55, ctrl, NOTHING},
  };

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* line = new QLineEdit();
  auto* plain = new QPlainTextEdit();
  auto* rich = new QTextEdit();
  rich->setAcceptRichText(false);
  for (QWidget* w : {static_cast<QWidget*>(line), static_cast<QWidget*>(plain), static_cast<QWidget*>(rich)})
    layout->addWidget(w);
  const std::vector<Field> fields = {field_of(line), field_of(plain), field_of(rich)};
  QClipboard* clipboard = QGuiApplication::clipboard();

  for (const auto& c : cases) {
    for (const auto& f : fields) {
      SCOPED_TRACE(std::string(c.what) + " in " + f.widget->metaObject()->className());
      // "тек" of "текст" selected, "буфер" on the clipboard: each action leaves its own trace.
      f.set_text("текст");
      select_head(f.widget, 3);
      clipboard->setText("буфер");
      ASSERT_TRUE(settle([&] { return clipboard->text() == "буфер"; }));

      QKeyEvent press(QEvent::KeyPress, c.qt_key, c.mods, c.keycode, c.keysym, 0, QString());
      if (c.outcome == NOTHING) {
        // Straight to the filter: what Qt or the field would do with the key is not its business.
        EXPECT_FALSE(dorlix::_clipboard_key(f.widget, &press));
      } else {
        QApplication::sendEvent(f.widget, &press);
      }
      struct After {
        QString text, clipboard, selected;
      };
      const After expected[] = {
          {"буферст", "буфер", ""},     // paste replaces the selection, once
          {"текст", "тек", "тек"},      // copy
          {"ст", "тек", ""},            // cut
          {"текст", "буфер", "текст"},  // select all
          {"текст", "буфер", "тек"},    // untouched
      };
      const After& want = expected[c.outcome];
      EXPECT_TRUE(settle([&] { return clipboard->text() == want.clipboard; })) << clipboard->text().toStdString();
      EXPECT_EQ(f.text(), want.text);
      EXPECT_EQ(f.selected(), want.selected);
    }
  }

  // Not a text field: left alone.
  QPushButton button("button");
  QKeyEvent press(QEvent::KeyPress, 0x041C, Qt::ControlModifier, 55, XK_Cyrillic_em, 0, QString());
  EXPECT_FALSE(dorlix::_clipboard_key(&button, &press));
}
