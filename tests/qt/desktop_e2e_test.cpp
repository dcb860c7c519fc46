// The desktop program's path end to end on a real X display (Xvfb): the Qt
// dialog host, the update dialog and the Linux hidraw backend, against an
// emulated controller behind an emulated hidraw node (umockdev), in real
// time. One run per language, the language taken from LANG as the program
// does:
//   no controller (button off), a controller whose node cannot be opened
//   (the note on how to fix it), the controller plugged (version in the
//   title, button on), the button clicked, the package typed into the file
//   dialog, the change confirmed, the bar at 100 with the success message,
//   the success label; then a second update unplugged half-way, which ends
//   with the failure message. Then how an update ends for controllers that
//   do what they may: one that restarts onto a new node after the end, a
//   composite one (a gamepad interface beside its channel) restarting
//   whole, and two boot loaders that can take the image but not confirm it
//   (a refusal in another wrong-header form with a write lost, reads
//   answered with filler): the box, the label, the status line, the title.
// Every step keeps a screenshot in the artifacts directory. Every wait is
// bounded.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/texts.h"
#include "app/updatedlg.h"
#include "gui/access_notice.h"
#include "gui/status_line.h"
#include "app/program_texts.h"
#include "hid/hid.h"
#include "modal_driver.h"
#include "platform/clock.h"
#include "platform/language.h"
#include "platform/linux/linux_hid_bus.h"
#include "dialog/qt/qt_dialog_host.h"
#include "emulator/app_updater.h"
#include "emulator/simulate_options.h"
#include "support/test_files.h"
#include "tests/linux/hidraw_testbed.h"

using platform::qt::QtDialogHost;
using qt_testing::ModalDriver;

namespace {

// Real time: far above what any step needs on a loaded machine.
constexpr int kStepLimitMs = 20000;

QString Text(int index) { return QString::fromStdWString(LookupText(index)); }

template <typename T>
T* Find(QWidget* window, const char* name) {
  return window->findChild<T*>(QString::fromLatin1(name));
}

// The screen around every visible window, frames included.
QImage Screenshot() {
  QRect area;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->isVisible()) area |= top->frameGeometry();
  QScreen* screen = QGuiApplication::primaryScreen();
  area = area.adjusted(-12, -12, 12, 12) & screen->geometry();
  return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

// A property of the window's frame as the window manager set it (xprop);
// empty when there is no window manager or no xprop.
QString WindowProperty(QWidget* window, const char* name) {
  QProcess xprop;
  xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window->winId()), QLatin1String(name)});
  if (!xprop.waitForFinished(5000) || xprop.exitCode() != 0) return QString();
  const QString out = QString::fromLocal8Bit(xprop.readAllStandardOutput());
  return out.contains(QLatin1String("not found")) ? QString() : out;
}

}  // namespace

class DesktopTest : public QObject {
  Q_OBJECT

 private:
  QString shots_;
  QString lang_;
  QStringList saved_;

  // The script: each step waits for its condition, then acts. A timer
  // drives it, so that it goes on inside the boxes' own event loops.
  struct Step {
    const char* what;
    std::function<bool()> ready;
    std::function<void()> act;
  };
  // Runs `steps` once the dialog is shown (into `window`), each bounded by
  // kStepLimitMs; a step that fails or times out ends the dialog.
  class StepRunner {
   public:
    StepRunner(QtDialogHost& host, QDialog*& window, std::vector<Step>& steps)
        : host_(host), window_(window), steps_(steps) {
      ticker_.setInterval(10);
      QObject::connect(&ticker_, &QTimer::timeout, [this] { Tick(); });
      host_.on_shown = [this](QDialog* shown) {
        window_ = shown;
        timer_.start();
        ticker_.start();
      };
    }
    QString failure;

   private:
    void Tick() {
      if (at_ >= steps_.size() || !window_) return;
      if (timer_.elapsed() > kStepLimitMs) {
        failure = QStringLiteral("timed out waiting for: %1 (title \"%2\")")
                      .arg(QLatin1String(steps_[at_].what), window_->windowTitle());
        End();
        return;
      }
      if (!steps_[at_].ready()) return;
      const Step& step = steps_[at_++];
      timer_.restart();
      step.act();
      if (QTest::currentTestFailed()) {
        failure = QStringLiteral("failed at: %1").arg(QLatin1String(step.what));
        End();
      }
    }
    void End() {
      at_ = steps_.size();
      ticker_.stop();
      host_.EndDialog(platform::kIdCancel);
    }
    QtDialogHost& host_;
    QDialog*& window_;
    std::vector<Step>& steps_;
    std::size_t at_ = 0;
    QElapsedTimer timer_;
    QTimer ticker_;
  };

  void Shot(const QString& name) {
    // Painted and settled after a resize or a box's arrival (bounded).
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (!top->isVisible()) continue;
      (void)QTest::qWaitForWindowExposed(top, 5000);
      top->repaint();
    }
    QTest::qWait(150);
    const QString file = QStringLiteral("%1/desktop-%2-%3.png").arg(shots_, lang_, name);
    QVERIFY2(Screenshot().save(file), qPrintable(file));
    saved_ << file;
  }

 private slots:
  void initTestCase() {
    QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), "run on an X display (xvfb-run)");
    shots_ = QString::fromLocal8Bit(VARNIX_SCREENSHOT_DIR);
    QVERIFY(QDir().mkpath(shots_));
  }
  void cleanupTestCase() {
    for (const QString& file : saved_) qInfo("screenshot: %s", qPrintable(file));
  }

  void updateOnTheDesktop_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("question");
    QTest::newRow("en") << "en_US.UTF-8" << "New firmware 1.40 and current is 1.37";
    QTest::newRow("zh") << "zh_CN.UTF-8" << "升级新固件 1.40 当前版本为 1.37";
  }
  void updateOnTheDesktop() {
    QFETCH(QString, locale);
    QFETCH(QString, question);
    // The program reads the language from the locale variables.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", locale.toLatin1().constData(), 1);
    lang_ = locale.left(2);
    platform::qt::UseQtTranslations();

    testing_support::TempDir dir;
    const testing_support::RecordSpec small{.version = 140, .address = 0x08014000, .length = 32 * 64};
    const testing_support::RecordSpec big{.version = 141, .address = 0x08014000, .length = 32 * 4096};
    dir.Write("fw.dat", testing_support::PackageBytes({small}));
    dir.Write("big.dat", testing_support::PackageBytes({big}));
    QVERIFY(QDir::setCurrent(QString::fromStdString(dir.path().string())));

    umock::HidrawTestbed bed;
    platform::RealClock clock;
    std::unique_ptr<platform::HidBus> bus = platform::MakeLinuxHidBus();
    QtDialogHost host(clock);
    host.SetNoticeProvider([] {
      return gui::AccessNotice(platform::ListHidrawNodes(), platform::GetUserDefaultUILanguage());
    });
    gui::DesktopUpdateDlg dlg(platform::Services{bus.get(), &host, &clock});
    dlg.m_controllerClosed = [] { return gui::AnyClosedController(platform::ListHidrawNodes()); };
    const QString title = QStringLiteral("Varnix Update v2.30");

    std::optional<UpdateOutcome> ended;
    dlg.m_afterUpdate = [&](const UpdateResult& result) { ended = result.outcome; };


    ModalDriver driver;
    std::shared_ptr<sim::AppUpdater> updater;
    std::string node;
    QDialog* window = nullptr;
    int bar_at_success = -1;
    auto status_is = [&](const std::wstring& text) {
      return Find<QLabel>(window, platform::qt::kStatusName)->text() == QString::fromStdWString(text);
    };
    QString status_at_confirm, status_at_success;

    // The script: each step waits for its condition, then acts. A timer
    // drives it, so that it goes on inside the boxes' own event loops.
    struct Step {
      const char* what;
      std::function<bool()> ready;
      std::function<void()> act;
    };
    auto button = [&] { return Find<QPushButton>(window, platform::qt::kButtonName); };
    auto bar = [&] { return Find<QProgressBar>(window, platform::qt::kProgressName); };
    auto notice = [&] { return Find<QLabel>(window, platform::qt::kNoticeName); };
    auto success = [&] { return Find<QLabel>(window, platform::qt::kSuccessName); };
    auto plug = [&](std::uint32_t version) {
      sim::AppUpdaterConfig config;
      config.firmware_version = version;
      updater = std::make_shared<sim::AppUpdater>(config);
      node = bed.Plug(updater, {.vendor_id = kMakerVendorId, .product_id = kUpdaterProductId});
    };
    auto click = [&] { QTest::mouseClick(button(), Qt::LeftButton); };
    std::vector<Step> steps{
        {"no controller: the button is off",
         [&] { return window && window->windowHandle() && window->windowHandle()->isExposed(); },
         [&] {
           QCOMPARE(window->windowTitle(), title);
           QVERIFY(!button()->isEnabled());
           QVERIFY(notice()->isHidden());
           QVERIFY(status_is(gui::WaitingText()));
           // A fixed frame: the window manager offers no maximising.
           const QString actions = WindowProperty(window, "_NET_WM_ALLOWED_ACTIONS");
           if (!actions.isEmpty()) {
             QVERIFY2(actions.contains(QLatin1String("_NET_WM_ACTION_CLOSE")), qPrintable(actions));
             QVERIFY2(!actions.contains(QLatin1String("MAXIMIZE")), qPrintable(actions));
           }
           Shot(QStringLiteral("1-no-controller"));
           // A controller whose node this user may not open.
           plug(137);
           QVERIFY(bed.RemoveDevEntry(node));
         }},
        {"a node that cannot be opened: the note says what to do", [&] { return notice()->isVisible(); },
         [&] {
           QVERIFY(notice()->text().contains(QString::fromStdString(node)));
           QVERIFY(!button()->isEnabled());
           QVERIFY(status_is(gui::NoAccessText()));
           Shot(QStringLiteral("2-no-access"));
           QVERIFY(bed.Unplug(node));
         }},
        {"the closed node unplugged: the note goes", [&] { return notice()->isHidden(); },
         [&] { plug(137); }},
        {"plugged: version in the title, button on",
         [&] { return window->windowTitle() == title + QStringLiteral("(DaraZov V1.37)") && button()->isEnabled(); },
         [&] {
           QVERIFY(status_is(gui::FoundText(false, 0, 137)));
           Shot(QStringLiteral("3-plugged"));
           driver.Queue([&](QDialog* box) {
             Shot(QStringLiteral("4-choose-package"));
             ModalDriver::TypeName(QStringLiteral("fw.dat"))(box);
           });
           driver.Queue([&](QDialog* box) {
             status_at_confirm = Find<QLabel>(window, platform::qt::kStatusName)->text();
             Shot(QStringLiteral("5-confirm"));
             ModalDriver::Click("ok")(box);
           });
           driver.Queue([&](QDialog* box) {
             status_at_success = Find<QLabel>(window, platform::qt::kStatusName)->text();
             bar_at_success = bar()->value();
             Shot(QStringLiteral("6-bar-at-100"));
             ModalDriver::Click("ok")(box);
           });
           ended.reset();
           click();
         }},
        {"the update ends with the success label", [&] { return ended.has_value(); },
         [&] {
           QCOMPARE(int(*ended), int(UpdateOutcome::kSucceeded));
           QCOMPARE(bar_at_success, 100);
           QVERIFY(success()->isVisible());
           QCOMPARE(updater->FirmwareVersion(), 140u);
           QCOMPARE(status_at_confirm, QString::fromStdWString(gui::UpdatingText()));
           // The success box comes once the controller reported the new
           // version: the status line is at the check after the image.
           QCOMPARE(status_at_success, QString::fromStdWString(gui::PhaseText(UpdateObserver::Phase::kVerify)));
           QVERIFY(status_is(gui::DoneText(140, true)));
           QCOMPARE(window->windowTitle(), title + QStringLiteral("(DaraZov V1.40)"));
           Shot(QStringLiteral("7-success-label"));
         }},
        {"the button is on again", [&] { return button()->isEnabled(); },
         [&] {
           driver.Queue(ModalDriver::TypeName(QStringLiteral("big.dat")));
           driver.Queue(ModalDriver::Click("ok"));
           driver.Queue([&](QDialog* box) {
             Shot(QStringLiteral("8-unplugged-failure"));
             ModalDriver::Click("ok")(box);
           });
           ended.reset();
           click();
         }},
        {"half-way through the second update", [&] { return bar()->value() >= 30; },
         [&] { QVERIFY(bed.Unplug(node)); }},
        {"the unplugged update ends as a failure", [&] { return ended.has_value(); },
         [&] {
           QCOMPARE(int(*ended), int(UpdateOutcome::kFailed));
           QVERIFY(!success()->isVisible());
           QVERIFY(status_is(gui::FailedText(gui::DisconnectedReason())));
           Shot(QStringLiteral("9-failed-status"));
         }},
        {"the dialog shows no controller", [&] { return !button()->isEnabled() && window->windowTitle() == title; },
         [&] { host.EndDialog(platform::kIdCancel); }},
    };

    std::size_t at = 0;
    QElapsedTimer step_timer;
    QString failure;
    QTimer ticker;
    ticker.setInterval(10);
    connect(&ticker, &QTimer::timeout, [&] {
      if (at >= steps.size() || !window) return;
      if (step_timer.elapsed() > kStepLimitMs) {
        failure = QStringLiteral("timed out waiting for: %1").arg(QLatin1String(steps[at].what));
        at = steps.size();
        host.EndDialog(platform::kIdCancel);
        return;
      }
      if (!steps[at].ready()) return;
      const Step& step = steps[at++];
      step_timer.restart();
      step.act();
      if (QTest::currentTestFailed()) {
        failure = QStringLiteral("failed at: %1").arg(QLatin1String(step.what));
        at = steps.size();
        host.EndDialog(platform::kIdCancel);
      }
    });
    host.on_shown = [&](QDialog* shown) {
      window = shown;
      step_timer.start();
      ticker.start();
    };
    dlg.DoModal();
    ticker.stop();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(at, steps.size());

    // What the boxes said, in order.
    const auto& seen = driver.seen();
    QCOMPARE(seen.size(), std::size_t{6});
    QVERIFY(seen[0].file_dialog);
    QCOMPARE(seen[0].name_filters.value(0), Text(kTextFileType) + QStringLiteral("(*.dat)"));
    QCOMPARE(seen[1].text, question);
    QCOMPARE(seen[1].title, title);
    QCOMPARE(seen[2].text, Text(kTextUpgraded));
    QVERIFY(seen[3].file_dialog);
    QCOMPARE(seen[5].text, Text(kTextUpdateFailure));
  }

  // How an update ends, as the dialog shows it, for controllers that do
  // what they may: an updater that restarts onto a new node after
  // SET_FIRMWARE_END (the new version, "verified"), a composite controller
  // (a gamepad interface beside its channel) that restarts whole, and two
  // boot loaders of the plain host's floor: one that refuses reads of the
  // image in another wrong-header form (cmd 1, cmd_params the command's
  // code) and loses one image write on the way, one that answers the reads
  // a plain host never makes with 0xFF filler. Both of those hold the image
  // at the end but cannot confirm it: sent, not confirmed, never the
  // success message. A screenshot with the outcome's box, one after it.
  void endOfUpdate_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("shot");
    QTest::addColumn<QString>("simulate");  // the controller, as --simulate names it
    QTest::addColumn<bool>("composite");
    QTest::addColumn<bool>("restarts");
    QTest::addColumn<bool>("confirmed");
    const struct {
      const char* shot;
      const char* simulate;
      bool composite, restarts, confirmed;
    } cases[] = {
        {"e1-restart", "app:version=1.37,end_restart=1500", false, true, true},
        {"e2-composite", "app:version=1.37,end_restart=1500", true, true, true},
        {"e3-refusal-cmd", "boot:pid=0x3009,version=1.37,refuse_reads,refusal=cmd,lose_write=3", false, false, false},
        {"e4-filler-ff", "boot:pid=0x3009,version=1.37,refuse_reads=outside_version,guarded=ff", false, false, false},
    };
    for (const char* locale : {"en_US.UTF-8", "zh_CN.UTF-8"})
      for (const auto& c : cases)
        QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(QLatin1String(locale).left(2), QLatin1String(c.shot))))
            << QString::fromLatin1(locale) << QString::fromLatin1(c.shot) << QString::fromLatin1(c.simulate)
            << c.composite << c.restarts << c.confirmed;
  }
  void endOfUpdate() {
    QFETCH(QString, locale);
    QFETCH(QString, shot);
    QFETCH(QString, simulate);
    QFETCH(bool, composite);
    QFETCH(bool, restarts);
    QFETCH(bool, confirmed);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", locale.toLatin1().constData(), 1);
    lang_ = locale.left(2);
    platform::qt::UseQtTranslations();

    testing_support::TempDir dir;
    dir.Write("fw.dat", testing_support::PackageBytes(
                            {testing_support::RecordSpec{.version = 140, .address = 0x08003400, .length = 32 * 64}}));
    QVERIFY(QDir::setCurrent(QString::fromStdString(dir.path().string())));

    sim::SimulateOptions desc;
    std::string why;
    QVERIFY2(sim::ParseSimulateOptions(simulate.toStdString(), &desc, &why), why.c_str());
    const sim::SimulatedDevice made = sim::MakeSimulatedDevice(desc, kMakerVendorId);
    umock::HidrawTestbed bed;
    bed.SetInterfaceGapMs(300);  // a composite controller's gamepad interface is back alone a while
    constexpr int kPort = 3;
    std::string pad, node;
    // Plugged once the window is up, as a user does: interface by interface.
    auto plug = [&] {
      if (composite)
        pad = bed.Plug(nullptr, {.vendor_id = made.vendor_id,
                                 .product_id = made.product_id,
                                 .report_bytes = 8,
                                 .port = kPort,
                                 .interface_number = 0,
                                 .output_report = false});
      node = bed.Plug(made.device,
                      {.vendor_id = made.vendor_id, .product_id = made.product_id, .port = kPort, .interface_number = 1});
      QVERIFY(!node.empty());
    };

    platform::RealClock clock;
    std::unique_ptr<platform::HidBus> bus = platform::MakeLinuxHidBus();
    QtDialogHost host(clock);
    gui::DesktopUpdateDlg dlg(platform::Services{bus.get(), &host, &clock});
    const QString title = QStringLiteral("Varnix Update v2.30");
    std::optional<UpdateResult> ended;
    dlg.m_afterUpdate = [&](const UpdateResult& result) { ended = result; };

    ModalDriver driver;
    QDialog* window = nullptr;
    auto button = [&] { return Find<QPushButton>(window, platform::qt::kButtonName); };
    auto status = [&] { return Find<QLabel>(window, platform::qt::kStatusName)->text(); };
    auto success = [&] { return Find<QLabel>(window, platform::qt::kSuccessName); };
    const bool boot = made.boot != nullptr;
    const QString box_text = (confirmed ? Text(kTextUpgraded) : Text(kTextUnconfirmed)).replace("\r\n", "\n");
    const QString label_text = confirmed ? Text(kTextUpgraded) : Text(kTextUnconfirmedLabel);
    const QString done_text = QString::fromStdWString(gui::DoneText(140, confirmed));
    const QString title_after = title + (confirmed ? QStringLiteral("(DaraZov V1.40)") : QStringLiteral("(DaraZov V1.37)"));
    QString seen_box;

    std::vector<Step> steps{
        {"the window is up", [&] { return window->windowHandle() && window->windowHandle()->isExposed(); }, plug},
        {"plugged: shown once, version in the title, button on",
         [&] { return window->windowTitle() == title + QStringLiteral("(DaraZov V1.37)") && button()->isEnabled(); },
         [&] {
           QCOMPARE(status(), QString::fromStdWString(gui::FoundText(boot, boot ? 0x3009 : 0, 137)));
           driver.Queue(ModalDriver::TypeName(QStringLiteral("fw.dat")));
           driver.Queue(ModalDriver::Click("ok"));
           driver.Queue([&](QDialog* box) {
             seen_box = qobject_cast<QMessageBox*>(box) ? qobject_cast<QMessageBox*>(box)->text() : QString();
             Shot(shot + QStringLiteral("-box"));
             ModalDriver::Click("ok")(box);
           });
           ended.reset();
           QTest::mouseClick(button(), Qt::LeftButton);
         }},
        {"the update ends", [&] { return ended.has_value() && window->windowTitle() == title_after; },
         [&] {
           QCOMPARE(int(ended->outcome), int(confirmed ? UpdateOutcome::kSucceeded : UpdateOutcome::kUnconfirmed));
           QCOMPARE(ended->verify == VerifyResult::kVerified, confirmed);
           QCOMPARE(seen_box.trimmed(), box_text.trimmed());
           QVERIFY(success()->isVisible());
           QCOMPARE(success()->text(), label_text);
           QCOMPARE(status(), done_text);
           Shot(shot + QStringLiteral("-end"));
           qInfo("%s %s: box \"%s\", label \"%s\", status \"%s\", title \"%s\"", qPrintable(lang_), qPrintable(shot),
                 qPrintable(seen_box.trimmed()), qPrintable(success()->text()), qPrintable(status()),
                 qPrintable(window->windowTitle()));
           if (!restarts) host.EndDialog(platform::kIdCancel);
         }},
        // The controller may leave before the version is asked or after
        // (the protocol ties the answers after the end to nothing): either
        // way it is back on new nodes, and the window shows it again.
        {"back on new nodes, shown again",
         [&] {
           const std::vector<std::string> now = bed.NodesOnPort(kPort);
           return now.size() == (composite ? 2u : 1u) && now.back() != node && button()->isEnabled() &&
                  window->windowTitle() == title_after;
         },
         [&] {
           const QString found = QString::fromStdWString(gui::FoundText(false, 0, 140));
           QVERIFY2(status() == done_text || status() == found, qPrintable(status()));
           host.EndDialog(platform::kIdCancel);
         }},
    };
    if (!restarts) steps.pop_back();
    StepRunner runner(host, window, steps);
    dlg.DoModal();
    QVERIFY2(runner.failure.isEmpty(), qPrintable(runner.failure));

    if (made.app) QCOMPARE(made.app->FirmwareVersion(), 140u);
    if (made.boot) QCOMPARE(made.boot->VersionWord(), 140u);
    const std::vector<std::string> now = bed.NodesOnPort(kPort);
    QCOMPARE(int(now.size()), composite ? 2 : 1);
    if (composite) {
      QVERIFY2(bed.Writes(pad).empty(), "nothing written to the gamepad interface");
      QVERIFY2(bed.Writes(now.front()).empty(), "nothing written to the gamepad interface, back after the restart");
    }
  }

  // A controller another program holds when the desktop program starts:
  // the status line says so, a click explains in a box, nothing is written.
  void heldByAnotherProgram_data() {
    QTest::addColumn<QString>("locale");
    QTest::newRow("en") << "en_US.UTF-8";
    QTest::newRow("zh") << "zh_CN.UTF-8";
  }
  void heldByAnotherProgram() {
    QFETCH(QString, locale);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", locale.toLatin1().constData(), 1);
    lang_ = locale.left(2);
    platform::qt::UseQtTranslations();

    umock::HidrawTestbed bed;
    sim::AppUpdaterConfig config;
    config.firmware_version = 137;
    const std::string node =
        bed.Plug(std::make_shared<sim::AppUpdater>(config), {.vendor_id = kMakerVendorId, .product_id = kUpdaterProductId});
    // The other program: a channel of its own on the node.
    std::unique_ptr<platform::HidBus> other_bus = platform::MakeLinuxHidBus();
    CHid other(*other_bus);
    QCOMPARE(other.DetectDevice(), 1);
    QCOMPARE(other.OpenDevice(), 1);

    platform::RealClock clock;
    std::unique_ptr<platform::HidBus> bus = platform::MakeLinuxHidBus();
    QtDialogHost host(clock);
    gui::DesktopUpdateDlg dlg(platform::Services{bus.get(), &host, &clock});
    ModalDriver driver;
    driver.Queue([&](QDialog* box) {
      Shot(QStringLiteral("b-held-box"));
      ModalDriver::Click("ok")(box);
    });
    QString status_text;
    bool button_on = false;
    host.on_shown = [&](QDialog* window) {
      (void)QTest::qWaitForWindowExposed(window, 5000);
      status_text = Find<QLabel>(window, platform::qt::kStatusName)->text();
      button_on = Find<QPushButton>(window, platform::qt::kButtonName)->isEnabled();
      Shot(QStringLiteral("a-held-status"));
      QTest::mouseClick(Find<QPushButton>(window, platform::qt::kButtonName), Qt::LeftButton);
      host.EndDialog(platform::kIdCancel);
    };
    dlg.DoModal();
    QCOMPARE(status_text, QString::fromStdWString(gui::HeldElsewhereText()));
    QVERIFY(button_on);
    QCOMPARE(driver.seen().size(), std::size_t{1});
    QCOMPARE(driver.seen()[0].text, QString::fromStdWString(ControllerBusyMessage()));
    QVERIFY2(bed.Writes(node).empty(), "nothing was written to the held controller");
  }
};

// Runs under umockdev's preload library, which puts the emulated /sys and
// /dev in place; started without it, the program starts itself again with it.
int main(int argc, char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (!preload || !std::strstr(preload, "libumockdev-preload")) {
    std::string value = std::string("libumockdev-preload.so.0") + (preload && *preload ? std::string(":") + preload : "");
    setenv("LD_PRELOAD", value.c_str(), 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_value = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", asan_value.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("re-running under the umockdev preload library");
    return 2;
  }
  QApplication app(argc, argv);
  DesktopTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "desktop_e2e_test.moc"
