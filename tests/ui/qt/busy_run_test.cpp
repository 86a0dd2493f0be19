// A power command in the real Qt dialog against a slow HTTPS server on loopback: the
// window keeps painting with the wait cursor, and a press or typing meanwhile is dropped,
// neither acted on during the run nor replayed after it. The run, the server's script and
// the checks are shared with the Win32 test (tests/ui/busy_run_harness.h).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/controller.h"
#include "tests/support/https_server.h"
#include "tests/support/test_certs.h"
#include "tests/ui/busy_run_harness.h"
#include "tests/ui/qt/test_support.h"
#include "ui/qt/main_dialog.h"
#include "ui/qt/prompts.h"

namespace vantoro {
namespace {

using namespace testing_qt;
using Clock = std::chrono::steady_clock;

// Counts the paint events one widget receives.
class PaintCounter final : public QObject {
  public:
    int paints = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

class QtBusyRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = test::MakeTempDir("vantoro-busy");
        ASSERT_FALSE(dir_.empty());
        std::string error;
        certs_ = test::MakeTestCerts(dir_, &error);
        ASSERT_TRUE(certs_.has_value()) << error;
        ::setenv("SSL_CERT_FILE", certs_->caCert.c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("SSL_CERT_FILE");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    static inline std::string dir_;
    static inline std::optional<test::TestCerts> certs_;
};

// The slow server of both toolkits' busy-run tests, played by a server in this process.
std::vector<test::ScriptStep> SlowServerScript() {
    std::ifstream in(VANTORO_SLOW_SERVER_SCRIPT);
    std::vector<test::ScriptStep> steps;
    std::string error;
    EXPECT_TRUE(in && test::ParseScript(in, steps, &error)) << VANTORO_SLOW_SERVER_SCRIPT << error;
    return steps;
}

TEST_F(QtBusyRun, PaintsWithTheWaitCursorAndDropsInputDuringASlowServer) {
    const std::vector<test::ScriptStep> script = SlowServerScript();
    // The script and the harness agree on how long the registration waits.
    ASSERT_EQ(script.size(), 2u);
    ASSERT_EQ(script[0].delayMs, test::kSlowRegistrationAnswer.count());
    ASSERT_EQ(script[1].delayMs, 0);
    test::HttpsTestServer server;
    std::string error;
    ASSERT_TRUE(server.Start(certs_->server.cert, certs_->server.key, script, 0, &error)) << error;

    test::BusyRunBench bench("127.0.0.1:" + std::to_string(server.Port()));
    CVantoroSampleDlg* dialog = nullptr;
    CVantoroSampleDlg dlg(
        bench.Services([&](const std::function<void()>& s) { dialog->RunBlocking(s); }));
    dialog = &dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    auto* sleepButton = Child<QPushButton>(dlg, "IDOK");
    auto* idEdit = Child<QLineEdit>(dlg, "IDC_ID");
    idEdit->setText(QStringLiteral("office"));
    PaintCounter counter;
    dlg.installEventFilter(&counter);

    test::BusyHalfWay mid;
    // Half-way: press Sleep again, type, press Return, both sent at once and posted for
    // later; then ask for a repaint and see it happen while the server still holds back.
    QTimer::singleShot(800, &dlg, [&] {
        mid.probed = true;
        mid.running = bench.running;
        mid.visible = dlg.isVisible();
        const QCursor* cursor = QGuiApplication::overrideCursor();
        mid.waitCursor = cursor != nullptr && cursor->shape() == Qt::WaitCursor;
        QTest::mouseClick(sleepButton, Qt::LeftButton);
        QTest::keyClicks(idEdit, QStringLiteral("zz"));
        QTest::keyClick(&dlg, Qt::Key_Return);
        const QPointF centre = QPointF(sleepButton->rect().center());
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QCoreApplication::postEvent(
                sleepButton,
                std::make_unique<QMouseEvent>(type, centre, sleepButton->mapToGlobal(centre),
                                              Qt::LeftButton, Qt::LeftButton, Qt::NoModifier)
                    .release());
        }
        QCoreApplication::postEvent(
            idEdit, std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_Q, Qt::NoModifier,
                                                QStringLiteral("q"))
                        .release());
        mid.paintsBefore = counter.paints;
        dlg.update();
        QTimer::singleShot(600, &dlg, [&] {
            mid.paintsAfter = counter.paints;
            mid.requestsSeen = server.Requests().size();
            SaveScreenshot(dlg, "qt_busy_run_half_way.png");
        });
    });

    const auto start = Clock::now();
    QTest::mouseClick(sleepButton, Qt::LeftButton);
    const auto took = Clock::now() - start;
    // Whatever was dropped must not come back once the dialog takes input again.
    QTest::qWait(300);

    ASSERT_NO_FATAL_FAILURE(test::BusyRunBench::ExpectBusyHalfWay(mid));
    EXPECT_EQ(idEdit->text(), QStringLiteral("office"));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    bench.ExpectOneRunWithdrawn(took, server.Requests().size());

    // The dialog takes input again after the run.
    QTest::keyClicks(idEdit, QStringLiteral("-2"));
    EXPECT_EQ(idEdit->text(), QStringLiteral("office-2"));
}

std::vector<std::string> LinesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t CountStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
}

// During a run every way of ending the dialog answers "busy": Exit pressed by the program,
// reject(), close(), Escape sent or posted, a posted close event. The run itself arms the
// substitute controller library with a DHCP lease that ended two hours ago, which reaches
// the controller as it is.
TEST_F(QtBusyRun, NothingEndsTheDialogDuringARunAndAnExpiredLeaseReachesTheController) {
    test::HttpsTestServer server;
    std::string error;
    ASSERT_TRUE(
        server.Start(certs_->server.cert, certs_->server.key, SlowServerScript(), 0, &error))
        << error;
    const std::string log = dir_ + "/substitute.log";
    ASSERT_EQ(::setenv("VANTORO_SUBSTITUTE_LOG", log.c_str(), 1), 0);
    std::string missing;
    const std::unique_ptr<Controller> substitute =
        LoadControllerFrom(VANTORO_SUBSTITUTE_LIBRARY, &missing);
    ASSERT_NE(substitute, nullptr);
    ASSERT_TRUE(missing.empty()) << missing;

    test::BusyRunBench bench("127.0.0.1:" + std::to_string(server.Port()));
    bench.armed = substitute.get();
    bench.lease = -7200;
    CVantoroSampleDlg* dialog = nullptr;
    CVantoroSampleDlg dlg(
        bench.Services([&](const std::function<void()>& s) { dialog->RunBlocking(s); }));
    dialog = &dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    auto* sleepButton = Child<QPushButton>(dlg, "IDOK");
    auto* exitButton = Child<QPushButton>(dlg, "IDCANCEL");
    auto* shutdownButton = Child<QPushButton>(dlg, "IDC_SHUTDOWN");

    bool probed = false;
    bool visibleAfterTries = false;
    QTimer::singleShot(800, &dlg, [&] {
        probed = bench.running;
        exitButton->click();
        shutdownButton->click();
        dlg.reject();
        dlg.close();
        QTest::keyClick(&dlg, Qt::Key_Escape);
        QCoreApplication::postEvent(&dlg, std::make_unique<QCloseEvent>().release());
        QCoreApplication::postEvent(
            &dlg, std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier)
                      .release());
        QMetaObject::invokeMethod(&dlg, &QDialog::reject, Qt::QueuedConnection);
        QMetaObject::invokeMethod(&dlg, &QWidget::close, Qt::QueuedConnection);
        visibleAfterTries = dlg.isVisible();
    });

    QTest::mouseClick(sleepButton, Qt::LeftButton);
    // Whatever was refused must not come back once the dialog takes input again.
    QTest::qWait(300);
    const std::vector<std::string> calls = LinesOf(log);
    ::unsetenv("VANTORO_SUBSTITUTE_LOG");

    ASSERT_TRUE(probed) << "the tries ran outside the run";
    EXPECT_TRUE(visibleAfterTries);
    EXPECT_TRUE(dlg.isVisible()) << "the dialog ended after the run";
    EXPECT_EQ(dlg.result(), 0);
    EXPECT_EQ(bench.runs, 1);
    EXPECT_EQ(server.Requests().size(), 2u);
    // One arming, and the lease as the source gave it: not clamped, not dropped.
    EXPECT_EQ(CountStartingWith(calls, "VantoroKAP "), 1u);
    EXPECT_EQ(CountStartingWith(calls, "VantoroSetDHCPTimeout "), 1u);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "VantoroSetDHCPTimeout seconds=-7200"),
              calls.end())
        << ::testing::PrintToString(calls);

    // Afterwards Exit ends it as before.
    exitButton->click();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), IDCANCEL_EXIT);
}

// An answer holding tags is shown as the text it is.
TEST(QtPlainText, MessageBoxShowsTagsAsText) {
    const QString page = QStringLiteral("<html><body><h1>502 Bad Gateway</h1></body></html>");
    QWidget owner;
    QtPrompts prompts(&owner);
    std::optional<SeenBox> seen;
    Qt::TextFormat format = Qt::AutoText;
    WhenModal<QMessageBox>([&](QMessageBox* box) {
        seen = See(box);
        format = box->textFormat();
        auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        EXPECT_NE(label, nullptr);
        if (label != nullptr) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            EXPECT_EQ(label->text(), page);
        }
        SaveScreenshot(*box, "qt_message_box_plain_text.png");
        QTest::keyClick(box, Qt::Key_Return);
    });
    prompts.ShowMessage(page.toStdU16String());
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->text, page);
    EXPECT_EQ(format, Qt::PlainText);
}

}  // namespace
}  // namespace vantoro

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
