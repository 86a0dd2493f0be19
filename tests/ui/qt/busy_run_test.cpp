// A power command in the real Qt dialog against a slow HTTPS server on loopback: the
// window keeps painting with the wait cursor, and a press or typing meanwhile is dropped,
// neither acted on during the run nor replayed after it.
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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arming/stepped_parts.h"
#include "tests/arming/arming_fakes.h"
#include "tests/support/https_server.h"
#include "tests/support/test_certs.h"
#include "tests/ui/dialog_fakes.h"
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

// What a probe saw half-way through the run.
struct MidRun {
    bool probed = false;
    bool running = false;
    bool waitCursor = false;
    bool visible = false;
    int paintsBefore = 0;
    int paintsAfter = 0;
    std::size_t requestsSeen = 0;
};

TEST_F(QtBusyRun, PaintsWithTheWaitCursorAndDropsInputDuringASlowServer) {
    test::HttpsTestServer server;
    std::string error;
    // The registration is answered after 2.5 s; the withdrawal at once.
    ASSERT_TRUE(server.Start(
        certs_->server.cert, certs_->server.key,
        {test::ScriptStep::Delayed(2500, 200, "Success"), test::ScriptStep::Answer(200, "Success")},
        0, &error))
        << error;
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());

    test::Journal journal;
    test::FakeDialog inputs;
    inputs.server = std::u16string(host.begin(), host.end());
    test::FakePrompts prompts{journal};
    test::FakeNetwork network{journal};
    test::FakeController controller{journal};
    test::FakePower power{journal};
    test::SteppingRandom random;
    SelectedAdapterRecord adapter{{10, 0, 0, 7}, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
    std::vector<std::string> progress;

    test::DialogController startController;
    int runs = 0;
    bool running = false;
    CVantoroSampleDlg* dialog = nullptr;
    DialogServices services{
        [] { return true; }, startController, adapter,
        [&](int target) {
            ++runs;
            running = true;
            const BlockingStep step = [&](const std::function<void()>& s) {
                dialog->RunBlocking(s);
            };
            SteppedTransport transport(SystemTransport(), step);
            SteppedPower steppedPower(power, step);
            const SleepFn sleep = SteppedSleep(
                [&](int ms) { journal.push_back("sleep " + std::to_string(ms)); }, step);
            const ProgressFn say = [&](std::string_view line) { progress.emplace_back(line); };
            RegistrationPorts registration{transport, prompts, sleep, say};
            ArmPorts ports{
                inputs,       prompts,      network,
                controller,   registration, [](const std::array<std::uint8_t, 6>&) { return 0; },
                steppedPower, sleep,        adapter,
                random,       nullptr,      say};
            ArmAndSuspend(target, ports);
            running = false;
        },
        u"wake.example.net"};
    CVantoroSampleDlg dlg(std::move(services));
    dialog = &dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    auto* sleepButton = Child<QPushButton>(dlg, "IDOK");
    auto* idEdit = Child<QLineEdit>(dlg, "IDC_ID");
    idEdit->setText(QStringLiteral("office"));
    PaintCounter counter;
    dlg.installEventFilter(&counter);

    MidRun mid;
    // Half-way: press Sleep again, type, press Return, both sent at once and posted for
    // later; then ask for a repaint and see it happen while the server still holds back.
    QTimer::singleShot(800, &dlg, [&] {
        mid.probed = true;
        mid.running = running;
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

    ASSERT_TRUE(mid.probed) << "the window processed no timer during the run";
    EXPECT_TRUE(mid.running);
    EXPECT_TRUE(mid.visible);
    EXPECT_TRUE(mid.waitCursor);
    EXPECT_GT(mid.paintsAfter, mid.paintsBefore) << "no repaint during the run";
    EXPECT_EQ(mid.requestsSeen, 1u) << "the probe ran while the registration was unanswered";
    EXPECT_GE(took, std::chrono::milliseconds(2500));

    EXPECT_EQ(runs, 1);
    EXPECT_EQ(idEdit->text(), QStringLiteral("office"));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(server.Requests().size(), 2u);  // one registration, one withdrawal
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "Suspend"), 1);
    EXPECT_EQ(progress.back(), "withdrawn: \"PC-42\"");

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
