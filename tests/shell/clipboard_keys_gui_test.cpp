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

}  // namespace

TEST(ClipboardKeys, ActOnceInEveryLayoutAndFieldKind) {
  DORLIX_REQUIRE_DISPLAY();
  dorlix::test::WindowManager wm;
  static bool bound = false;
  if (!bound) dorlix::bind_clipboard_keys(*qApp);
  bound = true;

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

  const std::vector<Field> fields = {
      {line, [=] { return line->text(); }, [=](const QString& t) { line->setText(t); },
       [=] { return line->selectedText(); }},
      {plain, [=] { return plain->toPlainText(); }, [=](const QString& t) { plain->setPlainText(t); },
       [=] { return plain->textCursor().selectedText(); }},
      {rich, [=] { return rich->toPlainText(); }, [=](const QString& t) { rich->setPlainText(t); },
       [=] { return rich->textCursor().selectedText(); }},
  };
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
