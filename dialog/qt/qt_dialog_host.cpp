#include "dialog/qt/qt_dialog_host.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>

#include <cstdint>
#include <map>
#include <sstream>

#include "platform/language.h"
#include "dialog/qt/icon_art.h"

namespace platform::qt {
namespace {

QString FromWide(const std::wstring& text) { return QString::fromStdWString(text); }

// Texts of the dialogs carry Windows line breaks.
QString DialogText(const std::wstring& text) {
  QString s = FromWide(text);
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return s;
}

// The English instructions pad some lines with runs of spaces so that the
// next word wraps in the Windows label's width; at any other width that
// shows as a gap. A run of three or more spaces is that line break.
QString LabelText(const std::wstring& text) {
  static const QRegularExpression padding(QStringLiteral(" {3,}"));
  return DialogText(text).replace(padding, QStringLiteral("\n"));
}

bool Chinese() { return GetUserDefaultUILanguage() == kLangZhCN; }

// Room for `title` in a window frame: window managers draw titles in bold,
// beside an icon and three buttons.
int TitleWidth(const QString& title) {
  QFont font = QApplication::font();
  font.setBold(true);
  const QFontMetrics metrics(font);
  return metrics.horizontalAdvance(title) * 11 / 10 + 7 * metrics.height();
}

}  // namespace

QImage IconImage() {
  // The character picture: colour lines "C #RRGGBB name", then 32 rows.
  std::map<char, QRgb> colours;
  std::vector<std::string> rows;
  std::istringstream in{std::string(kIcon152Text)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line.size() >= 9 && line[1] == ' ' && line[2] == '#') {
      colours[line[0]] = qRgb(std::stoi(line.substr(3, 2), nullptr, 16), std::stoi(line.substr(5, 2), nullptr, 16),
                              std::stoi(line.substr(7, 2), nullptr, 16));
      continue;
    }
    rows.push_back(line);
  }
  const int size = static_cast<int>(rows.size());
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  for (int y = 0; y < size; ++y) {
    const std::string& row = rows[static_cast<std::size_t>(y)];
    for (int x = 0; x < size && x < static_cast<int>(row.size()); ++x) {
      auto it = colours.find(row[static_cast<std::size_t>(x)]);
      if (it != colours.end()) image.setPixel(x, y, it->second);
    }
  }
  return image;
}

QImage IconImageAt(int size) {
  const QImage art = IconImage();
  // Whole multiples keep the pixel art sharp; other sizes are filtered.
  const Qt::TransformationMode mode =
      size % art.width() == 0 ? Qt::FastTransformation : Qt::SmoothTransformation;
  return art.scaled(size, size, Qt::KeepAspectRatio, mode);
}

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) icon.addPixmap(QPixmap::fromImage(IconImageAt(size)));
  return icon;
}

void UseQtTranslations() {
  // Qt's own texts (the file dialog's labels) in the dialog's language.
  static QTranslator* installed = nullptr;
  if (installed) {
    QCoreApplication::removeTranslator(installed);
    delete installed;
    installed = nullptr;
  }
  if (GetUserDefaultUILanguage() != kLangZhCN) return;
  auto* translator = new QTranslator;
  if (translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(translator);
    installed = translator;
  } else {
    delete translator;
  }
}

// The dialog window: Escape and the close box end it through the host, so
// that the dialog hears of it first (OnDialogEnding), as with IDCANCEL.
class QtDialogHost::DialogWindow final : public QDialog {
 public:
  explicit DialogWindow(QtDialogHost& host) : host_(host) {}
  void reject() override { host_.Ending(kIdCancel); }

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    host_.Ending(kIdCancel);
  }
  void keyPressEvent(QKeyEvent* event) override {
    // Enter on the focused button clicks it (QPushButton does that itself);
    // Enter anywhere else must not end the updater.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      event->accept();
      return;
    }
    QDialog::keyPressEvent(event);
  }
  void paintEvent(QPaintEvent* event) override {
    QDialog::paintEvent(event);
    if (host_.events_) host_.events_->OnPaint();
  }

 private:
  QtDialogHost& host_;
};

QtDialogHost::QtDialogHost(Clock& clock)
    : QueuedDialogHost(clock), icon_(ProgramIcon()) {}

QtDialogHost::~QtDialogHost() { delete window_.data(); }

void QtDialogHost::Build() {
  auto* window = new DialogWindow(*this);
  window_ = window;
  window->setObjectName(kWindowName);
  // The frame's buttons named one by one (CustomizeWindowHint): without it
  // window managers add a maximise button, which on a window of fixed size
  // does nothing but mislead.
  window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
  window->setWindowIcon(icon_);

  progress_ = new QProgressBar(window);
  progress_->setObjectName(kProgressName);
  progress_->setTextVisible(false);
  progress_->setRange(0, 100);
  progress_->setValue(0);

  status_ = new QLabel(window);
  status_->setObjectName(kStatusName);
  status_->setWordWrap(true);
  status_->setTextFormat(Qt::PlainText);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Empty until the program says something: no gap in a dialog without it.
  status_->hide();

  instructions_ = new QLabel(window);
  instructions_->setObjectName(kInstructionsName);
  instructions_->setWordWrap(true);
  instructions_->setTextFormat(Qt::PlainText);
  instructions_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  instructions_->setTextInteractionFlags(Qt::NoTextInteraction);

  notice_ = new QLabel(window);
  notice_->setObjectName(kNoticeName);
  notice_->setWordWrap(true);
  notice_->setTextFormat(Qt::PlainText);
  notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  notice_->setFrameShape(QFrame::StyledPanel);
  notice_->setMargin(6);
  notice_->hide();

  success_ = new QLabel(window);
  success_->setObjectName(kSuccessName);
  success_->setAlignment(Qt::AlignCenter);
  success_->setTextFormat(Qt::PlainText);

  button_ = new QPushButton(window);
  button_->setObjectName(kButtonName);
  button_->setAutoDefault(true);
  button_->setDefault(true);
  button_->setFocusPolicy(Qt::StrongFocus);
  connect(button_, &QPushButton::clicked, this, [this] {
    if (events_) events_->OnCommand(kIdUpdateButton, 0 /*BN_CLICKED*/);
  });

  // Template 102 is 211 x 138 dialog units; its controls stack in this
  // order. A dialog unit is a quarter of the font's average character width
  // across and an eighth of its height down, so the dialog scales with the
  // font and the display.
  const QFontMetrics metrics(window->font());
  const int char_w = qMax(1, metrics.averageCharWidth());
  const int char_h = metrics.height();
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(char_w * 7 / 4, char_h * 7 / 8, char_w * 7 / 4, char_h * 7 / 8);
  layout->addWidget(progress_);
  layout->addWidget(status_);
  layout->addWidget(instructions_, 1);
  layout->addWidget(notice_);
  layout->addWidget(success_);
  layout->addWidget(button_);
  progress_->setMinimumHeight(char_h * 14 / 8);
  button_->setMinimumHeight(char_h * 22 / 8);
  instructions_->setMinimumWidth(char_w * 197 / 4);
  // A fixed frame like the template's: no maximising, no resizing.
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

QWidget* QtDialogHost::Item(int id) const {
  switch (id) {
    case kIdProgress:
      return progress_;
    case kIdUpdateButton:
      return button_;
    case kIdInstructions:
      return instructions_;
    case kIdSuccessLabel:
      return success_;
    case kIdStatusLine:
      return status_;
    default:
      return nullptr;
  }
}

void QtDialogHost::PostDeviceChange(std::uint32_t event) {
  // Queued to this object, which lives on the GUI thread.
  QMetaObject::invokeMethod(
      this,
      [this, event] {
        if (!events_ || ending_) return;
        events_->OnDeviceChange(event, 0);
        RefreshNotice();
      },
      Qt::QueuedConnection);
}

int QtDialogHost::DoModal(DialogEvents& events) {
  events_ = &events;
  ending_ = false;
  Build();
  OpenCalls();
  const bool focus_default = events.OnInitDialog();
  RefreshNotice();
  if (focus_default && button_->isEnabled()) button_->setFocus(Qt::OtherFocusReason);
  QTimer::singleShot(0, this, [this] {
    if (!window_) return;
    window_->activateWindow();
    if (on_shown) on_shown(window_);
  });
  const int result = window_->exec();
  ModalEnded();
  delete window_.data();
  progress_ = nullptr;
  instructions_ = nullptr;
  success_ = nullptr;
  notice_ = nullptr;
  status_ = nullptr;
  button_ = nullptr;
  return result;
}

void QtDialogHost::Ending(int result) {
  if (!window_ || ending_) return;
  ending_ = true;
  if (events_) events_->OnDialogEnding();
  // A box or file dialog of ours that is still open goes with the dialog.
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top != window_ && top->parentWidget() == window_ && top->isVisible())
      if (auto* modal = qobject_cast<QDialog*>(top)) modal->reject();
  window_->done(result);
}

bool QtDialogHost::IsDialogThread() { return QThread::currentThread() == thread(); }

bool QtDialogHost::WakeForCall(std::uint64_t number) {
  // Queued to this object, which lives on the GUI thread; events to one
  // object are delivered in the order they were queued.
  QMetaObject::invokeMethod(this, [this, number] { RunQueuedCall(number); }, Qt::QueuedConnection);
  return true;
}

void QtDialogHost::RunQueuedCall(std::uint64_t number) {
  // Once the dialog is ending, its calls are left for DoModal to release
  // unrun; a call of a dialog that has ended is gone from the queue.
  if (ending_) return;
  RunNextCall(number);
}

void QtDialogHost::RefreshNotice() {
  if (!notice_) return;
  const std::wstring text = notice_provider_ ? notice_provider_() : std::wstring();
  notice_->setText(FromWide(text));
  notice_->setVisible(!text.empty());
}

void QtDialogHost::SetTitle(const std::wstring& text) {
  if (!window_) return;
  const QString title = FromWide(text);
  window_->setWindowTitle(title);
  // Wide enough for the whole title beside the frame's icon and buttons
  // (the version is the part that matters, at its end).
  const int wanted = TitleWidth(title);
  if (instructions_ && instructions_->minimumWidth() < wanted) instructions_->setMinimumWidth(wanted);
}

std::wstring QtDialogHost::GetTitle() { return window_ ? window_->windowTitle().toStdWString() : std::wstring(); }

void QtDialogHost::SetItemText(int id, const std::wstring& text) {
  QWidget* item = Item(id);
  if (auto* label = qobject_cast<QLabel*>(item)) {
    label->setText(LabelText(text));
    if (label == status_) label->setVisible(!text.empty());
    if (label == instructions_) {
      // Each line of the instructions on one line of the label, as in the
      // template; a longer one (another font, another text) still wraps.
      const QFontMetrics metrics(label->font());
      int widest = 0;
      for (const QString& line : label->text().split(QLatin1Char('\n')))
        widest = qMax(widest, metrics.horizontalAdvance(line) + metrics.averageCharWidth());
      const int cap = metrics.averageCharWidth() * 80;
      if (label->minimumWidth() < qMin(widest, cap)) label->setMinimumWidth(qMin(widest, cap));
    }
  }
  else if (auto* button = qobject_cast<QPushButton*>(item))
    button->setText(DialogText(text));
}

void QtDialogHost::ShowItem(int id, bool show) {
  if (QWidget* item = Item(id)) {
    // A hidden label keeps its place, as a hidden control does in a dialog.
    QSizePolicy policy = item->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    item->setSizePolicy(policy);
    item->setVisible(show);
  }
}

void QtDialogHost::EnableItem(int id, bool enable) {
  QWidget* item = Item(id);
  if (!item) return;
  item->setEnabled(enable);
  if (enable && item == button_ && window_ && !window_->focusWidget()) button_->setFocus(Qt::OtherFocusReason);
}

void QtDialogHost::SetProgressRange(int id, int lower, int upper) {
  if (auto* bar = qobject_cast<QProgressBar*>(Item(id))) bar->setRange(lower, upper);
}

void QtDialogHost::SetProgressPos(int id, int pos) {
  if (auto* bar = qobject_cast<QProgressBar*>(Item(id))) bar->setValue(qBound(bar->minimum(), pos, bar->maximum()));
}

void* QtDialogHost::LoadIconResource(int id) { return id == kIdIcon ? &icon_ : nullptr; }

void QtDialogHost::SetIcon(void* icon, bool) {
  if (window_ && icon) window_->setWindowIcon(*static_cast<QIcon*>(icon));
}

MsgBoxResult QtDialogHost::MessageBox(const std::wstring& text, const std::wstring& caption,
                                      MsgBoxButtons buttons) {
  // Like MessageBoxW without an icon flag: no icon, the buttons named in
  // the user's language, Escape answers Cancel (or OK when it is alone).
  QMessageBox box(QMessageBox::NoIcon, FromWide(caption), DialogText(text).trimmed(), QMessageBox::NoButton,
                  window_);
  box.setObjectName(QStringLiteral("message-box"));
  box.setTextFormat(Qt::PlainText);
  QPushButton* ok = box.addButton(Chinese() ? QStringLiteral("确定") : QStringLiteral("OK"), QMessageBox::AcceptRole);
  ok->setObjectName(QStringLiteral("ok"));
  if (buttons == MsgBoxButtons::kOkCancel) {
    QPushButton* cancel =
        box.addButton(Chinese() ? QStringLiteral("取消") : QStringLiteral("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    box.setEscapeButton(cancel);
  } else {
    box.setEscapeButton(ok);
  }
  box.setDefaultButton(ok);
  // A box is as wide as its text; the caption should show whole too.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
    grid->addItem(new QSpacerItem(TitleWidth(box.windowTitle()), 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
  if (window_ && !window_->isVisible()) box.setWindowModality(Qt::ApplicationModal);
  box.exec();
  return box.clickedButton() == ok ? MsgBoxResult::kOk : MsgBoxResult::kCancel;
}

std::optional<std::wstring> QtDialogHost::GetOpenFileName(const OpenFileRequest& request) {
  QFileDialog dialog(window_);
  dialog.setObjectName(QStringLiteral("open-package"));
  dialog.setWindowTitle(Chinese() ? QStringLiteral("打开") : QStringLiteral("Open"));
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // Qt's own dialog: the same on every desktop, and one a test can drive.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  // "File type(*.dat)": Qt reads the patterns from the parentheses.
  QString filter = FromWide(request.filter_name);
  if (!filter.contains(QLatin1Char('('))) filter += QStringLiteral(" (%1)").arg(FromWide(request.filter_pattern));
  dialog.setNameFilter(filter);
  if (!request.initial_dir.empty()) dialog.setDirectory(FromWide(request.initial_dir));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.front().toStdWString();
}

bool QtDialogHost::IsIconic() { return window_ && window_->isMinimized(); }

Size QtDialogHost::GetClientSize() {
  if (!window_) return {};
  return Size{window_->width(), window_->height()};
}

Size QtDialogHost::GetSystemIconSize() {
  const int size = QApplication::style()->pixelMetric(QStyle::PM_LargeIconSize);
  return Size{size, size};
}

// The window system draws a minimised window's icon itself.
void QtDialogHost::PaintMinimisedIcon(void*, Point) {}

}  // namespace platform::qt
