// Answers the dialog's modal boxes and file dialogs as a user would, with
// keys and clicks, as each one appears: they run in nested event loops, so
// the answer is queued when the box is shown rather than given by code
// that waits for it.
#pragma once

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <functional>
#include <vector>

namespace qt_testing {

// What a shown box said.
struct Seen {
  bool file_dialog = false;
  QString title;
  QString text;               // message box text
  QStringList buttons;        // message box button texts, in order
  QStringList name_filters;   // file dialog
};

class ModalDriver : public QObject {
 public:
  using Answer = std::function<void(QDialog*)>;

  ModalDriver() { qApp->installEventFilter(this); }
  ~ModalDriver() override { qApp->removeEventFilter(this); }

  // Answers the next box or file dialog shown. `before` runs first, while
  // the box is on screen (a screenshot, a look at the dialog behind it).
  void Queue(Answer answer) { answers_.push_back(std::move(answer)); }
  const std::vector<Seen>& seen() const { return seen_; }

  // Answers
  static Answer Click(const char* button_name) {
    return [button_name](QDialog* box) {
      auto* button = box->findChild<QPushButton*>(QString::fromLatin1(button_name));
      QVERIFY2(button, button_name);
      QTest::mouseClick(button, Qt::LeftButton);
    };
  }
  static Answer Key(Qt::Key key) {
    return [key](QDialog* box) { QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, key); };
  }
  // Types `name` into the file dialog's name field and presses Enter. The
  // dialog opens in the program's current directory.
  static Answer TypeName(const QString& name) {
    return [name](QDialog* box) {
      auto* edit = box->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      QVERIFY(edit);
      box->activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(box, 5000));
      edit->setFocus();
      edit->clear();
      QTest::keyClicks(edit, name);
      // The completer's list would take the Enter for itself.
      if (edit->completer() && edit->completer()->popup()) edit->completer()->popup()->hide();
      QTest::keyClick(edit, Qt::Key_Return);
    };
  }
  static Answer Then(Answer first, Answer second) {
    return [first, second](QDialog* box) {
      first(box);
      second(box);
    };
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    auto* box = qobject_cast<QDialog*>(watched);
    if (!box || !(qobject_cast<QMessageBox*>(box) || qobject_cast<QFileDialog*>(box))) return false;
    Seen seen;
    seen.title = box->windowTitle();
    if (auto* message = qobject_cast<QMessageBox*>(box)) {
      seen.text = message->text();
      for (QAbstractButton* button : message->buttons()) seen.buttons << button->text();
      seen.buttons.sort();  // buttons() is in no set order
    } else {
      seen.file_dialog = true;
      seen.name_filters = qobject_cast<QFileDialog*>(box)->nameFilters();
    }
    seen_.push_back(seen);
    if (answers_.empty()) return false;
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    QPointer<QDialog> guard(box);
    // After the show has finished and the box's event loop runs.
    QTimer::singleShot(0, box, [guard, answer] {
      // On a real display: once the box is on screen (bounded wait).
      if (guard && QGuiApplication::platformName() != QLatin1String("offscreen"))
        (void)QTest::qWaitForWindowExposed(guard, 5000);
      if (guard) answer(guard);
    });
    return false;
  }

 private:
  std::deque<Answer> answers_;
  std::vector<Seen> seen_;
};

}  // namespace qt_testing
