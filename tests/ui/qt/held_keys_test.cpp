// Keys from the real X keyboard during a run, under an X server (Xvfb) with the xcb platform:
// the window system holds them while a step waits, and a key held down keeps repeating. The
// question the run then asks must stay until a key pressed after it appeared answers it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "registration/registration.h"
#include "tests/support/https_server.h"
#include "tests/support/test_certs.h"
#include "tests/ui/busy_run_harness.h"
#include "tests/ui/qt/test_support.h"
#include "ui/qt/main_dialog.h"

namespace vantoro {
namespace {

using namespace testing_qt;

// One xdotool command against the test's X server; 0 when it worked.
int Xdotool(const std::string& arguments) {
    const std::string command = std::string(VANTORO_XDOTOOL) + " " + arguments;
    return std::system(command.c_str());
}

class QtHeldKeys : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = test::MakeTempDir("vantoro-held-keys");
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
    // Whatever a failed test left pressed is let go.
    void TearDown() override { Xdotool("keyup Return"); }

    static inline std::string dir_;
    static inline std::optional<test::TestCerts> certs_;
};

TEST_F(QtHeldKeys, KeysFromTheRunDoNotAnswerTheQuestionItOpens) {
    // The identifier is taken: the server says so after a while, and the run asks whether to
    // overwrite it. Only an OK sends the second registration.
    test::HttpsTestServer server;
    std::string error;
    ASSERT_TRUE(server.Start(
        certs_->server.cert, certs_->server.key,
        {test::ScriptStep::Delayed(1500, 200, "IDExist"), test::ScriptStep::Answer(200, "Success")},
        0, &error))
        << error;

    test::BusyRunBench bench("127.0.0.1:" + std::to_string(server.Port()));
    CVantoroSampleDlg* dialog = nullptr;
    CVantoroSampleDlg dlg(
        bench.Services([&](const std::function<void()>& s) { dialog->RunBlocking(s); }));
    dialog = &dlg;
    bench.boxes = &dlg.Prompts();
    dlg.show();
    dlg.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg)) << "the dialog never had the keyboard";

    // While the server holds its answer back: Escape and Return tapped, then Return pressed
    // and held, as a person leaning on the key would.
    bool typedDuringRun = false;
    int typed = -1;
    QTimer::singleShot(600, &dlg, [&] {
        typedDuringRun = bench.running && server.Requests().size() == 1;
        typed = Xdotool("key Escape") | Xdotool("key Return") | Xdotool("keydown Return");
    });

    std::optional<SeenBox> seen;
    bool stayedWhileHeld = false;
    bool stayedAfterRelease = false;
    int answered = -1;
    WhenModal<QMessageBox>([&](QMessageBox* box) {
        seen = See(box);
        // Long enough for the held key to repeat many times into the box.
        QTimer::singleShot(1200, box, [&, box] {
            stayedWhileHeld = box->isVisible();
            Xdotool("keyup Return");
            QTimer::singleShot(300, box, [&, box] {
                stayedAfterRelease = box->isVisible();
                // A key pressed now, with the box in front: it answers.
                answered = Xdotool("key Escape");
            });
        });
    });

    QTest::mouseClick(Child<QPushButton>(dlg, "IDOK"), Qt::LeftButton);
    QTest::qWait(300);

    ASSERT_TRUE(typedDuringRun) << "the keys were not typed while the server held back";
    ASSERT_EQ(typed, 0) << "xdotool failed";
    ASSERT_TRUE(seen.has_value()) << "the question was answered before it could be seen";
    EXPECT_EQ(seen->caption.toStdU16String(), kIdExistCaption);
    EXPECT_EQ(seen->text.toStdU16String(), kIdExistQuestion);
    EXPECT_TRUE(stayedWhileHeld) << "the held Return answered the question";
    EXPECT_TRUE(stayedAfterRelease) << "the released Return answered the question";
    EXPECT_EQ(answered, 0);
    // Escape after the box appeared said Cancel: no overwrite, no sleep.
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(std::count(bench.journal.begin(), bench.journal.end(), "Suspend"), 0);
    EXPECT_EQ(bench.runs, 1);
    // The Escape tapped during the run did not end the dialog either.
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), 0);
}

// Return held down from the middle of a run until after it: its repeats go on once the
// dialog takes input again, and must not press Sleep (the default button) a second time.
TEST_F(QtHeldKeys, AKeyHeldThroughTheRunDoesNotActAfterIt) {
    test::HttpsTestServer server;
    std::string error;
    ASSERT_TRUE(server.Start(
        certs_->server.cert, certs_->server.key,
        {test::ScriptStep::Delayed(1500, 200, "Success"), test::ScriptStep::Answer(200, "Success")},
        0, &error))
        << error;

    test::BusyRunBench bench("127.0.0.1:" + std::to_string(server.Port()));
    CVantoroSampleDlg* dialog = nullptr;
    CVantoroSampleDlg dlg(
        bench.Services([&](const std::function<void()>& s) { dialog->RunBlocking(s); }));
    dialog = &dlg;
    dlg.show();
    dlg.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg)) << "the dialog never had the keyboard";

    bool pressedDuringRun = false;
    int pressed = -1;
    QTimer::singleShot(600, &dlg, [&] {
        pressedDuringRun = bench.running;
        pressed = Xdotool("keydown Return");
    });
    QTest::mouseClick(Child<QPushButton>(dlg, "IDOK"), Qt::LeftButton);
    // The run has ended with Return still down: it repeats into the dialog for a while.
    QTest::qWait(1200);
    const int runsWhileHeld = bench.runs;
    const int released = Xdotool("keyup Return");
    QTest::qWait(200);

    ASSERT_TRUE(pressedDuringRun) << "Return went down outside the run";
    ASSERT_EQ(pressed, 0) << "xdotool failed";
    ASSERT_EQ(released, 0) << "xdotool failed";
    EXPECT_EQ(runsWhileHeld, 1) << "the held Return started another run";
    EXPECT_EQ(bench.runs, 1);
    EXPECT_EQ(server.Requests().size(), 2u);  // one registration, one withdrawal
    EXPECT_TRUE(dlg.isVisible());

    // A key pressed afresh acts as always: Escape ends the dialog.
    ASSERT_EQ(Xdotool("key Escape"), 0);
    QTest::qWait(300);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), IDCANCEL_EXIT);
}

}  // namespace
}  // namespace vantoro

int main(int argc, char** argv) {
    return vantoro::testing_qt::RunQtTests(argc, argv);
}
