// The Qt dialog host on the offscreen platform: the dialog's controls and
// texts in both languages, device changes and workers' calls carried to the
// GUI thread, message boxes, the file-open dialog driven by keys, the
// keyboard, the layout at the display's scale, and whole updates through
// the real dialog logic on the emulated controller.
//
// The GUI thread takes no part in the virtual clock (it waits in Qt's event
// loop); the worker does. The clock may see the worker waiting for the GUI
// thread with nobody of its own to wake it: not a deadlock here, so its
// handler does nothing and the GUI thread wakes it.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/texts.h"
#include "app/updatedlg.h"
#include "gui/access_notice.h"
#include "gui/status_line.h"
#include "app/program_texts.h"
#include "modal_driver.h"
#include "platform/language.h"
#include "dialog/qt/qt_dialog_host.h"
#include "emulator/app_updater.h"
#include "emulator/emulated_bus.h"
#include "emulator/virtual_clock.h"
#include "support/test_files.h"

using platform::qt::QtDialogHost;
using qt_testing::ModalDriver;

namespace {

// Far above what any dialog here needs; a hang fails instead of blocking.
constexpr int kDialogLimitMs = 15000;

QString Text(int index) { return QString::fromStdWString(LookupText(index)); }

// A dialog that records what the host delivers, and where.
class RecordingEvents : public platform::DialogEvents {
 public:
  bool OnInitDialog() override { return true; }
  void OnPaint() override {}
  void* OnQueryDragIcon() override { return nullptr; }
  bool OnDeviceChange(std::uint32_t event, std::uintptr_t) override {
    device_changes.push_back(event);
    on_gui_thread = on_gui_thread && QThread::currentThread() == qApp->thread();
    return true;
  }
  void OnCommand(int id, int code) override { commands.push_back({id, code}); }
  void OnDialogEnding() override { ++endings; }

  std::vector<std::uint32_t> device_changes;
  bool on_gui_thread = true;
  std::vector<std::pair<int, int>> commands;
  int endings = 0;
};

template <typename T>
T* Find(QDialog* window, const char* name) {
  return window->findChild<T*>(QString::fromLatin1(name));
}

}  // namespace

class QtHostTest : public QObject {
  Q_OBJECT

 private:
  // Runs `events` on the host; `shown` runs once the dialog is up. The
  // dialog's result.
  int RunDialog(platform::DialogEvents& events, const std::function<void(QDialog*)>& shown) {
    host_->on_shown = [this, shown](QDialog* window) {
      shown(window);
      // A failed check leaves the dialog up: end it.
      if (QTest::currentTestFailed()) host_->EndDialog(platform::kIdCancel);
    };
    bool timed_out = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, [&] {
      timed_out = true;
      host_->EndDialog(platform::kIdCancel);
    });
    watchdog.start(kDialogLimitMs);
    const int result = host_->DoModal(events);
    if (timed_out) QTest::qFail("the dialog did not end in time", __FILE__, __LINE__);
    return result;
  }

  void UseLanguage(const QString& lang) {
    const std::uint16_t id = lang == QLatin1String("zh") ? platform::kLangZhCN : platform::kLangEnUS;
    platform::SetUiLanguageOverride([id] { return id; });
  }

  std::shared_ptr<sim::AppUpdater> PlugUpdater(std::uint32_t version = 137) {
    sim::AppUpdaterConfig config;
    config.firmware_version = version;
    auto updater = std::make_shared<sim::AppUpdater>(config);
    path_ = bus_->Plug(updater, kMakerVendorId, kUpdaterProductId);
    return updater;
  }

  platform::Services Services() { return platform::Services{bus_.get(), host_.get(), &clock_}; }
  static std::wstring WaitingTextNow() { return gui::WaitingText(); }

  sim::VirtualClock clock_;
  std::unique_ptr<sim::EmulatedBus> bus_;
  std::unique_ptr<QtDialogHost> host_;
  std::wstring path_;
  testing_support::TempDir dir_;
  testing_support::TraceCapture trace_;

 private slots:
  void init() {
    // The file dialog opens in the current directory, where the packages are.
    QVERIFY(QDir::setCurrent(QString::fromStdString(dir_.path().string())));
    trace_.Clear();
    clock_.SetDeadlockHandler([](std::size_t) {});
    bus_ = std::make_unique<sim::EmulatedBus>(clock_);
    host_ = std::make_unique<QtDialogHost>(clock_);
    UseLanguage(QStringLiteral("en"));
  }
  void cleanup() {
    host_.reset();
    bus_.reset();
    platform::SetUiLanguageOverride(nullptr);
  }

  // Template 102's controls with the dialog's texts; the title carries the
  // version of a controller that is there, and only then is the button on.
  void controlsAndTexts_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<bool>("plugged");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("firstLine");
    QTest::newRow("en, no controller") << "en" << false << "USB Update" << "1. Press and hold L+R+HOME to power on";
    QTest::newRow("zh, no controller") << "zh" << false << "USB 升级" << "1. 按住 L+R+HOME 开机，电源指示灯闪烁。";
    QTest::newRow("en, controller 1.37") << "en" << true << "USB Update" << "1. Press and hold L+R+HOME to power on";
    QTest::newRow("zh, controller 1.37") << "zh" << true << "USB 升级" << "1. 按住 L+R+HOME 开机，电源指示灯闪烁。";
  }
  void controlsAndTexts() {
    QFETCH(QString, lang);
    QFETCH(bool, plugged);
    QFETCH(QString, button);
    QFETCH(QString, firstLine);
    UseLanguage(lang);
    if (plugged) PlugUpdater(137);
    CUpdateDlg dlg(Services());
    RunDialog(dlg, [&](QDialog* window) {
      const QString title = QStringLiteral("Varnix Update v2.30");
      // The dialog probes a controller that is there at the start, but its
      // title stays plain until a device change.
      QCOMPARE(window->windowTitle(), title);
      QCOMPARE(dlg.Session().DeviceVersion(), plugged ? 137u : VERSION_UNKNOWN);
      QVERIFY(!window->windowIcon().isNull());
      auto* update = Find<QPushButton>(window, platform::qt::kButtonName);
      QCOMPARE(update->text(), button);
      QCOMPARE(update->isEnabled(), plugged);
      if (plugged) {
        QTRY_VERIFY(window->isActiveWindow());
        QCOMPARE(QApplication::focusWidget(), update);
      }
      auto* bar = Find<QProgressBar>(window, platform::qt::kProgressName);
      QCOMPARE(bar->minimum(), 0);
      QCOMPARE(bar->maximum(), 100);
      QCOMPARE(bar->value(), 0);
      auto* success = Find<QLabel>(window, platform::qt::kSuccessName);
      QVERIFY(success->isHidden());
      QCOMPARE(success->text(), Text(kTextUpgraded));
      const QStringList lines = Find<QLabel>(window, platform::qt::kInstructionsName)->text().split('\n');
      QCOMPARE(lines.value(0), firstLine);
      QVERIFY2(!lines.join('\n').contains(QStringLiteral("   ")), "padding shows as a break, not as a gap");
      QVERIFY(!lines.join('\n').contains('\r'));
      QVERIFY(Find<QLabel>(window, platform::qt::kNoticeName)->isHidden());
      host_->EndDialog(platform::kIdCancel);
    });
  }

  // Arrival and removal posted from other threads reach the dialog on the
  // GUI thread: the real dialog shows the version and enables the button,
  // then goes back.
  void deviceChangesReachTheGuiThread() {
    RecordingEvents events;
    RunDialog(events, [&](QDialog*) {
      std::thread a([&] { host_->PostDeviceChange(platform::kDeviceArrival); });
      std::thread b([&] { host_->PostDeviceChange(platform::kDeviceRemoveComplete); });
      a.join();
      b.join();
      QTRY_COMPARE(events.device_changes.size(), std::size_t{2});
      host_->EndDialog(platform::kIdCancel);
    });
    QVERIFY(events.on_gui_thread);

    CUpdateDlg dlg(Services());
    RunDialog(dlg, [&](QDialog* window) {
      auto* update = Find<QPushButton>(window, platform::qt::kButtonName);
      QVERIFY(!update->isEnabled());
      std::thread([&] { PlugUpdater(0x1F6); }).join();
      QTRY_COMPARE(window->windowTitle(), QStringLiteral("Varnix Update v2.30(DaraZov V5.02)"));
      QVERIFY(update->isEnabled());
      std::thread([&] { bus_->Unplug(path_); }).join();
      QTRY_COMPARE(window->windowTitle(), QStringLiteral("Varnix Update v2.30"));
      QVERIFY(!update->isEnabled());
      host_->EndDialog(platform::kIdCancel);
    });
  }

  // A worker's call runs on the GUI thread and is waited for; once the
  // dialog has ended, calls are refused unrun and a waiting worker is let go.
  void workerCallsRunOnTheGuiThread() {
    RecordingEvents events;
    std::atomic<bool> ran_on_gui{false};
    std::atomic<int> refused_after_end{0};
    std::thread worker;
    RunDialog(events, [&](QDialog*) {
      worker = std::thread([&] {
        const bool ran = host_->Invoke([&] { ran_on_gui = QThread::currentThread() == qApp->thread(); });
        QVERIFY(ran);
        QVERIFY(ran_on_gui.load());
        QVERIFY(!host_->IsDialogThread());
        // The dialog ends from here; calls after that must not hang.
        host_->EndDialog(platform::kIdOk);
        for (int i = 0; i < 3; ++i)
          if (!host_->Invoke([] { QFAIL("ran after the dialog ended"); })) ++refused_after_end;
      });
    });
    worker.join();
    QCOMPARE(refused_after_end.load(), 3);
    QCOMPARE(events.endings, 1);
  }

  // A worker posts control changes while the GUI thread is busy: it is not
  // held up, and the calls run in the order they were made, a device change
  // posted between them in its place. A call still queued when the dialog
  // ends never runs, also once the event loop delivers its event.
  void postedCallsKeepTheirOrderAndEndWithTheDialog() {
    RecordingEvents events;
    QStringList log;  // GUI thread only
    std::atomic<bool> posted_all{false};
    std::atomic<bool> dropped_ran{false};
    bool worker_went_on = false;
    bool asked = false;
    int question_after_end = -1;
    auto note = [&](const std::string& what) {
      log.push_back(QString::fromStdString(what + " after " + std::to_string(events.device_changes.size()) +
                                           " device changes"));
    };
    std::thread worker;
    RunDialog(events, [&](QDialog*) {
      worker = std::thread([&] {
        for (int pos : {0, 50, 100})
          host_->PostCall([&, pos] {
            host_->SetProgressPos(platform::kIdProgress, pos);
            note("pos " + std::to_string(pos));
          });
        host_->PostDeviceChange(7);
        host_->PostCall([&] { note("title"); });
        posted_all.store(true);
        asked = host_->Invoke([&] { note("question"); });
        host_->PostCall([&] {
          note("last");
          host_->PostCall([&] { dropped_ran.store(true); });
          host_->EndDialog(platform::kIdOk);
        });
        // Queued behind the end (or made after it): let go unrun.
        question_after_end = host_->Invoke([&] { dropped_ran.store(true); }) ? 1 : 0;
      });
      // Busy on the GUI thread until the worker has posted everything
      // (bounded: waiting calls would never get there).
      for (int i = 0; i < 10000 && !posted_all.load(); ++i) QThread::msleep(1);
      worker_went_on = posted_all.load();
    });
    worker.join();
    QCoreApplication::processEvents();
    QVERIFY(worker_went_on);
    QVERIFY(asked);
    QCOMPARE(question_after_end, 0);
    QVERIFY(!dropped_ran.load());
    const QStringList expected = {
        "pos 0 after 0 device changes",    "pos 50 after 0 device changes", "pos 100 after 0 device changes",
        "title after 1 device changes",    "question after 1 device changes", "last after 1 device changes"};
    QCOMPARE(log, expected);
    std::thread([&] { QVERIFY(!host_->PostCall([&] { dropped_ran.store(true); })); }).join();
    QCoreApplication::processEvents();
    QVERIFY(!dropped_ran.load());
  }

  // Message boxes: the text without Windows line breaks or padding, the
  // caption, the buttons in the dialog's language, what each answer gives.
  void messageBoxes_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<bool>("okCancel");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("buttons");
    QTest::addColumn<bool>("ok");
    QTest::newRow("en OK/Cancel, click OK") << "en" << true << "ok" << QStringList{"Cancel", "OK"} << true;
    QTest::newRow("en OK/Cancel, click Cancel") << "en" << true << "cancel" << QStringList{"Cancel", "OK"} << false;
    QTest::newRow("en OK/Cancel, Escape") << "en" << true << "escape" << QStringList{"Cancel", "OK"} << false;
    QTest::newRow("en OK/Cancel, Enter") << "en" << true << "enter" << QStringList{"Cancel", "OK"} << true;
    QTest::newRow("zh OK/Cancel, click Cancel") << "zh" << true << "cancel" << QStringList{"取消", "确定"} << false;
    QTest::newRow("zh OK, Escape") << "zh" << false << "escape" << QStringList{"确定"} << true;
  }
  void messageBoxes() {
    QFETCH(QString, lang);
    QFETCH(bool, okCancel);
    QFETCH(QString, answer);
    QFETCH(QStringList, buttons);
    QFETCH(bool, ok);
    UseLanguage(lang);
    ModalDriver driver;
    if (answer == QLatin1String("escape"))
      driver.Queue(ModalDriver::Key(Qt::Key_Escape));
    else if (answer == QLatin1String("enter"))
      driver.Queue(ModalDriver::Key(Qt::Key_Return));
    else
      driver.Queue(ModalDriver::Click(answer == QLatin1String("ok") ? "ok" : "cancel"));
    RecordingEvents events;
    std::optional<platform::MsgBoxResult> result;
    RunDialog(events, [&](QDialog*) {
      result = host_->MessageBox(L"\n New firmware 1.40\r\nand current is 1.37 \n", L"Varnix Update v2.30",
                                 okCancel ? platform::MsgBoxButtons::kOkCancel : platform::MsgBoxButtons::kOk);
      host_->EndDialog(platform::kIdCancel);
    });
    QVERIFY(result.has_value());
    QCOMPARE(*result == platform::MsgBoxResult::kOk, ok);
    QCOMPARE(driver.seen().size(), std::size_t{1});
    QCOMPARE(driver.seen()[0].text, QStringLiteral("New firmware 1.40\nand current is 1.37"));
    QCOMPARE(driver.seen()[0].title, QStringLiteral("Varnix Update v2.30"));
    QCOMPARE(driver.seen()[0].buttons, buttons);
  }

  // The file-open dialog: filtered to the package pattern, a path typed
  // and confirmed with Enter comes back whole, Escape gives nothing.
  void openFileDialog() {
    const std::wstring package = dir_.Write("fw.dat", {1, 2, 3});
    ModalDriver driver;
    driver.Queue(ModalDriver::TypeName(QStringLiteral("fw.dat")));
    driver.Queue(ModalDriver::Key(Qt::Key_Escape));
    platform::OpenFileRequest request;
    request.filter_name = L"File type(*.dat)";
    request.filter_pattern = L"*.dat";
    request.initial_dir = dir_.path().wstring();
    RecordingEvents events;
    std::optional<std::wstring> chosen, cancelled = L"not asked";
    RunDialog(events, [&](QDialog*) {
      chosen = host_->GetOpenFileName(request);
      cancelled = host_->GetOpenFileName(request);
      host_->EndDialog(platform::kIdCancel);
    });
    QCOMPARE(chosen.value_or(L"nothing"), package);
    QVERIFY(!cancelled.has_value());
    QCOMPARE(driver.seen().size(), std::size_t{2});
    QVERIFY(driver.seen()[0].file_dialog);
    QCOMPARE(driver.seen()[0].name_filters, QStringList{QStringLiteral("File type(*.dat)")});
  }

  // The keyboard: Tab keeps to the button, Enter and Space click it when it
  // is enabled and do nothing otherwise; Escape ends the dialog through the
  // dialog's own ending, as the close box does.
  void keyboard() {
    RecordingEvents events;
    const int result = RunDialog(events, [&](QDialog* window) {
      auto* update = Find<QPushButton>(window, platform::qt::kButtonName);
      host_->EnableItem(platform::kIdUpdateButton, false);
      QTest::keyClick(window, Qt::Key_Return);
      QVERIFY(events.commands.empty());
      QCOMPARE(events.endings, 0);
      host_->EnableItem(platform::kIdUpdateButton, true);
      QTRY_VERIFY(window->isActiveWindow());
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window, Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), update);
      QTest::keyClick(update, Qt::Key_Return);
      QTest::keyClick(update, Qt::Key_Space);
      QCOMPARE(events.commands.size(), std::size_t{2});
      QCOMPARE(events.commands[0], (std::pair<int, int>{platform::kIdUpdateButton, 0}));
      QTest::keyClick(update, Qt::Key_Escape);
    });
    QCOMPARE(result, platform::kIdCancel);
    QCOMPARE(events.endings, 1);

    RecordingEvents closed;
    QCOMPARE(RunDialog(closed, [&](QDialog* window) { window->close(); }), platform::kIdCancel);
    QCOMPARE(closed.endings, 1);
  }

  // At any scale (this suite also runs with QT_SCALE_FACTOR=2) every
  // control lies inside the window and no text is cut.
  void layoutFitsTheTexts_data() {
    QTest::addColumn<QString>("lang");
    QTest::newRow("en") << "en";
    QTest::newRow("zh") << "zh";
  }
  void layoutFitsTheTexts() {
    QFETCH(QString, lang);
    UseLanguage(lang);
    host_->SetNoticeProvider([] { return gui::AccessNotice({{"/dev/hidraw0", kMakerVendorId, kUpdaterProductId, true, 13}},
                                                           platform::GetUserDefaultUILanguage()); });
    CUpdateDlg dlg(Services());
    RunDialog(dlg, [&](QDialog* window) {
      host_->ShowItem(platform::kIdSuccessLabel, true);
      QApplication::processEvents();
      const QRect inside = window->rect();
      for (const char* name : {platform::qt::kProgressName, platform::qt::kInstructionsName,
                                platform::qt::kSuccessName, platform::qt::kNoticeName, platform::qt::kButtonName}) {
        QWidget* item = Find<QWidget>(window, name);
        QVERIFY2(item->isVisible(), name);
        QVERIFY2(inside.contains(item->geometry()), name);
        if (auto* label = qobject_cast<QLabel*>(item)) {
          const int needed = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
          QVERIFY2(label->height() >= needed, name);
          QVERIFY2(label->width() >= label->minimumSizeHint().width(), name);
        }
      }
      // Each line of the instructions on one line of the label, as in the
      // template (the English text's padding would otherwise wrap alone).
      auto* instructions = Find<QLabel>(window, platform::qt::kInstructionsName);
      const int lines = instructions->text().split('\n').size();
      const int line_height = instructions->fontMetrics().lineSpacing();
      QVERIFY2(instructions->heightForWidth(instructions->width()) < (lines + 1) * line_height,
               qPrintable(instructions->text()));
      auto* update = Find<QPushButton>(window, platform::qt::kButtonName);
      QVERIFY(update->width() >= update->sizeHint().width());
      QVERIFY(update->height() >= update->sizeHint().height());
      host_->EndDialog(platform::kIdCancel);
    });
  }

  // A controller whose node is closed to the user: the note names it and
  // says what to do; controllers that open, and other devices, say nothing.
  void accessNotice_data() {
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("product");
    QTest::addColumn<bool>("idsKnown");
    QTest::addColumn<int>("openErrno");
    QTest::addColumn<bool>("noted");
    QTest::newRow("updater, EACCES") << int(kMakerVendorId) << int(kUpdaterProductId) << true << 13 << true;
    QTest::newRow("ST updater, EACCES") << int(kStVendorId) << int(kUpdaterProductId) << true << 13 << true;
    QTest::newRow("boot loader, EPERM") << int(kMakerVendorId) << int(kBootLoaderProductId) << true << 1 << true;
    QTest::newRow("updater, opens") << int(kMakerVendorId) << int(kUpdaterProductId) << true << 0 << false;
    QTest::newRow("other device, EACCES") << 0x046d << 0xc52b << true << 13 << false;
    QTest::newRow("ids unknown, EACCES") << int(kMakerVendorId) << int(kUpdaterProductId) << false << 13 << false;
  }
  void accessNotice() {
    QFETCH(int, vendor);
    QFETCH(int, product);
    QFETCH(bool, idsKnown);
    QFETCH(int, openErrno);
    QFETCH(bool, noted);
    const std::vector<platform::HidrawNode> nodes{
        {"/dev/hidraw0", 0x1234, 0x0001, true, 0},
        {"/dev/hidraw3", static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(product), idsKnown, openErrno}};
    const QString en = QString::fromStdWString(gui::AccessNotice(nodes, platform::kLangEnUS));
    const QString zh = QString::fromStdWString(gui::AccessNotice(nodes, platform::kLangZhCN));
    QCOMPARE(!en.isEmpty(), noted);
    QCOMPARE(!zh.isEmpty(), noted);
    if (!noted) return;
    for (const QString& text : {en, zh}) {
      QVERIFY(text.contains(QStringLiteral("/dev/hidraw3")));
      QVERIFY(!text.contains(QStringLiteral("/dev/hidraw0")));
      QVERIFY(text.contains(QStringLiteral("70-varnix-update.rules")));
    }
    QVERIFY(en.contains(QStringLiteral("unplug")));
    QVERIFY(zh.contains(QStringLiteral("拔下")));
  }

  // The note appears in the dialog after a device change and goes once the
  // controller can be opened.
  void accessNoticeFollowsDeviceChanges() {
    std::atomic<int> closed_errno{13};
    host_->SetNoticeProvider([&] {
      return gui::AccessNotice({{"/dev/hidraw3", kMakerVendorId, kUpdaterProductId, true, closed_errno.load()}},
                               platform::kLangEnUS);
    });
    RecordingEvents events;
    RunDialog(events, [&](QDialog* window) {
      auto* notice = Find<QLabel>(window, platform::qt::kNoticeName);
      QVERIFY(notice->isVisible());
      QVERIFY(notice->text().contains(QStringLiteral("/dev/hidraw3")));
      closed_errno = 0;
      host_->PostDeviceChange(platform::kDeviceArrival);
      QTRY_VERIFY(notice->isHidden());
      host_->EndDialog(platform::kIdCancel);
    });
  }

  // Whole updates through the dialog's own logic: the button clicked, the
  // package typed into the file dialog, the change confirmed; the bar at
  // 100 while the success message shows, then the label. Cancelling the
  // confirmation writes nothing.
  void wholeUpdate_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<QString>("question");
    QTest::newRow("en") << "en" << true << "New firmware 1.40 and current is 1.37";
    QTest::newRow("zh") << "zh" << true << "升级新固件 1.40 当前版本为 1.37";
    QTest::newRow("en, cancelled") << "en" << false << "New firmware 1.40 and current is 1.37";
  }
  void wholeUpdate() {
    QFETCH(QString, lang);
    QFETCH(bool, confirm);
    QFETCH(QString, question);
    UseLanguage(lang);
    auto updater = PlugUpdater(137);
    const testing_support::RecordSpec record{.version = 140, .address = 0x08014000, .length = 32 * 40};
    const std::wstring package = dir_.Write("fw.dat", testing_support::PackageBytes({record}));
    CUpdateDlg dlg(Services());
    QDialog* window = nullptr;
    int bar_during_success = -1;
    ModalDriver driver;
    driver.Queue(ModalDriver::TypeName(QStringLiteral("fw.dat")));
    driver.Queue(ModalDriver::Click(confirm ? "ok" : "cancel"));
    driver.Queue([&](QDialog* box) {
      bar_during_success = Find<QProgressBar>(window, platform::qt::kProgressName)->value();
      ModalDriver::Click("ok")(box);
    });
    std::optional<UpdateOutcome> outcome;
    bool label_shown = false;
    dlg.m_onUpdateEnded = [&](const UpdateResult& result) {
      outcome = result.outcome;
      label_shown = Find<QLabel>(window, platform::qt::kSuccessName)->isVisible();
      host_->EndDialog(platform::kIdOk);
    };
    RunDialog(dlg, [&](QDialog* shown) {
      window = shown;
      QTest::mouseClick(Find<QPushButton>(window, platform::qt::kButtonName), Qt::LeftButton);
    });
    QVERIFY2(outcome.has_value(), qPrintable(QString::fromStdWString(trace_.Text()).right(3000)));
    QCOMPARE(int(*outcome), int(confirm ? UpdateOutcome::kSucceeded : UpdateOutcome::kCancelled));
    QCOMPARE(label_shown, confirm);
    const auto& seen = driver.seen();
    QCOMPARE(seen.size(), std::size_t{confirm ? 3u : 2u});
    QVERIFY(seen[0].file_dialog);
    QCOMPARE(seen[0].name_filters.value(0), Text(kTextFileType) + QStringLiteral("(*.dat)"));
    QCOMPARE(seen[1].text, question);
    if (confirm) {
      QCOMPARE(seen[2].text, Text(kTextUpgraded));
      QCOMPARE(bar_during_success, 100);
      QCOMPARE(updater->FirmwareVersion(), 140u);
      QCOMPARE(updater->CommittedImage(), testing_support::ImageBytes(record));
    } else {
      QCOMPARE(updater->FirmwareVersion(), 137u);
    }
  }

  // The dialog closed while the worker runs: the worker stops, nothing
  // waits forever.
  void closingDuringAnUpdate() {
    // On wall time, with a controller that answers 2 ms late: the worker
    // does not wait for the GUI thread at each step, and on the virtual
    // clock (which the GUI thread takes no part in) it would finish the
    // flash before the GUI thread could close the dialog part-way.
    platform::RealClock real;
    sim::EmulatedBus bus(real);
    sim::AppUpdaterConfig config;
    config.firmware_version = 137;
    config.faults.slow_ms = 2;
    bus.Plug(std::make_shared<sim::AppUpdater>(config), kMakerVendorId, kUpdaterProductId);
    const std::wstring package =
        dir_.Write("fw.dat", testing_support::PackageBytes({testing_support::RecordSpec{
                                 .version = 140, .address = 0x08014000, .length = 32 * 4000}}));
    ModalDriver driver;
    driver.Queue(ModalDriver::TypeName(QStringLiteral("fw.dat")));
    driver.Queue(ModalDriver::Click("ok"));
    auto dlg = std::make_unique<CUpdateDlg>(platform::Services{&bus, host_.get(), &real});
    RunDialog(*dlg, [&](QDialog* window) {
      QTest::mouseClick(Find<QPushButton>(window, platform::qt::kButtonName), Qt::LeftButton);
      auto* bar = Find<QProgressBar>(window, platform::qt::kProgressName);
      QTRY_VERIFY(bar->value() > 0);
      window->close();
    });
    dlg.reset();  // joins the worker
    QVERIFY(driver.seen().size() >= 2);
  }

  // The desktop program's status line through whole runs of the real
  // dialog: what it says before, during and after an update, and that the
  // title carries the new version once the controller confirmed it.
  void statusLine_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("during");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("title");
    const QString plain = QStringLiteral("Varnix Update v2.30");
    const QString older = plain + QStringLiteral("(DaraZov V1.37)");
    QTest::newRow("en, done") << "en" << "done" << "Found: application-mode updater, firmware 1.37"
                              << "Updating…" << "Done: the controller has firmware 1.40"
                              << plain + QStringLiteral("(DaraZov V1.40)");
    QTest::newRow("zh, done") << "zh" << "done" << "已找到：应用模式升级程序，固件 1.37"
                              << "正在更新…" << "完成：手柄固件为 1.40" << plain + QStringLiteral("(DaraZov V1.40)");
    QTest::newRow("en, cancelled") << "en" << "cancel" << "Found: application-mode updater, firmware 1.37"
                                   << "Updating…" << "Cancelled: the controller was not changed" << older;
    QTest::newRow("en, failed") << "en" << "fail" << "Found: application-mode updater, firmware 1.37"
                                << "Updating…" << "Failed: the controller reported a failure (0x15)" << older;
    QTest::newRow("zh, failed") << "zh" << "fail" << "已找到：应用模式升级程序，固件 1.37"
                                << "正在更新…" << "失败：手柄报告了错误（0x15）" << older;
    QTest::newRow("en, held") << "en" << "held"
                              << "Found a controller, but the controller is in use by another program: "
                                 "close that program, then try again"
                              << "" << "Found a controller, but the controller is in use by another program: "
                                       "close that program, then try again" << plain;
    QTest::newRow("zh, held") << "zh" << "held" << "已找到手柄，但手柄正被另一个程序使用；请关闭那个程序后重试"
                              << "" << "已找到手柄，但手柄正被另一个程序使用；请关闭那个程序后重试" << plain;
  }
  void statusLine() {
    QFETCH(QString, lang);
    QFETCH(QString, scenario);
    QFETCH(QString, before);
    QFETCH(QString, during);
    QFETCH(QString, after);
    QFETCH(QString, title);
    UseLanguage(lang);
    sim::AppUpdaterConfig config;
    config.firmware_version = 137;
    if (scenario == QLatin1String("fail")) {
      config.faults.error_code = 0x15;
      config.faults.error_percent = 50;
    }
    auto updater = std::make_shared<sim::AppUpdater>(config);
    dir_.Write("fw.dat", testing_support::PackageBytes({testing_support::RecordSpec{
                             .version = 140, .address = 0x08014000, .length = 32 * 40}}));
    gui::DesktopUpdateDlg dlg(Services());
    QDialog* window = nullptr;
    auto status = [&] { return Find<QLabel>(window, platform::qt::kStatusName); };
    QString at_file_dialog;
    ModalDriver driver;
    if (scenario == QLatin1String("held")) {
      driver.Queue(ModalDriver::Click("ok"));  // the box that says why
    } else {
      driver.Queue([&](QDialog* box) {
        at_file_dialog = status()->text();
        ModalDriver::TypeName(QStringLiteral("fw.dat"))(box);
      });
      driver.Queue(ModalDriver::Click(scenario == QLatin1String("cancel") ? "cancel" : "ok"));
      driver.Queue(ModalDriver::Click("ok"));  // the success or failure box
    }
    QString at_start, at_end, title_at_end;
    bool box_for_held = false;
    dlg.m_afterUpdate = [&](const UpdateResult&) {
      at_end = status()->text();
      title_at_end = window->windowTitle();
      host_->EndDialog(platform::kIdOk);
    };
    RunDialog(dlg, [&](QDialog* shown) {
      window = shown;
      QVERIFY(status()->isVisible());
      QCOMPARE(status()->text(), lang == QLatin1String("zh") ? QStringLiteral("正在等待手柄…")
                                                             : QStringLiteral("Waiting for a controller…"));
      path_ = bus_->Plug(updater, kMakerVendorId, kUpdaterProductId);
      if (scenario == QLatin1String("held")) bus_->SetHeldElsewhere(path_);
      QTRY_VERIFY(dlg.StatusText() != WaitingTextNow());
      at_start = status()->text();
      if (scenario == QLatin1String("held")) {
        QVERIFY(driver.seen().empty());
        QTest::mouseClick(Find<QPushButton>(window, platform::qt::kButtonName), Qt::LeftButton);
        box_for_held = driver.seen().size() == 1 &&
                       driver.seen()[0].text == QString::fromStdWString(ControllerBusyMessage());
        return;
      }
      QTest::mouseClick(Find<QPushButton>(window, platform::qt::kButtonName), Qt::LeftButton);
    });
    QCOMPARE(at_start, before);
    if (!during.isEmpty()) QCOMPARE(at_file_dialog, during);
    QCOMPARE(at_end, after);
    QCOMPARE(title_at_end, title);
    if (scenario == QLatin1String("held")) {
      QVERIFY(box_for_held);
      QVERIFY(bus_->WireLog().empty());
    }
  }
};

QTEST_MAIN(QtHostTest)
#include "qt_host_test.moc"
