// A power command in the real Qt dialog against a slow HTTPS server on loopback: the
// window keeps painting with the wait cursor, and a press or typing meanwhile is dropped,
// neither acted on during the run nor replayed after it. The run, the server's script and
// the checks are shared with the Win32 test (tests/ui/busy_run_harness.h).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
