// The application's own dialog over the system's parts: the substitute controller, real
// discovery behind a fixture tree, the real name look-up and the power command.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "tests/support/unresolvable_host.h"
#include "tests/ui/qt/test_support.h"
#include "ui/qt/system_dialog.h"

namespace vantoro {
namespace {

using namespace testing_qt;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(QtSystemDialog, SleepWithAnUnknownServerSaysSoAndArmsNothing) {
    // No driver entries at all: discovery finds nothing.
    const fs::path root = fs::temp_directory_path() / ("vantoro-ui-" + std::to_string(getpid()));
    fs::create_directories(root);
    const fs::path log = root / "substitute.log";
    ASSERT_EQ(setenv("VANTORO_SYSROOT", root.c_str(), 1), 0);
    ASSERT_EQ(setenv("VANTORO_SUBSTITUTE_LOG", log.c_str(), 1), 0);

    std::string missing;
    std::unique_ptr<Controller> controller =
        LoadControllerFrom(VANTORO_SUBSTITUTE_LIBRARY, &missing);
    ASSERT_TRUE(missing.empty()) << missing;

    std::vector<SeenBox> seen;
    WhenModal<QMessageBox>([&](QMessageBox* box) {
        seen.push_back(See(box));
        QTest::keyClick(box, Qt::Key_Return);
    });
    std::unique_ptr<CVantoroSampleDlg> dlg = MakeSystemDialog(*controller);
    WhenModal<CVantoroSampleDlg>([&](CVantoroSampleDlg* d) {
        auto* server = Child<QLineEdit>(*d, "IDC_SERVER");
        EXPECT_EQ(server->text().toStdString(), VANTORO_EXPECTED_SERVER) << "the build's setting";
        // A name that never resolves, and is refused without asking any DNS server: the run
        // stops at the look-up at once.
        server->setText(QString::fromLatin1(test::kUnresolvableHost));
        QTest::keyClicks(Child<QLineEdit>(*d, "IDC_ID"), QStringLiteral("office-pc"));
        WhenModal<QMessageBox>([&](QMessageBox* box) {
            seen.push_back(See(box));
            // A box opened during a run drops keys until what was typed before it appeared
            // has been delivered; a person who sees nothing happen presses again.
            PressUntilAnswered(box, Qt::Key_Return);
        });
        QTest::mouseClick(Child<QPushButton>(*d, "IDOK"), Qt::LeftButton);
        EXPECT_TRUE(d->isVisible());
        d->reject();
    });
    EXPECT_EQ(dlg->exec(), 2);

    const std::string calls = ReadFile(log);
    fs::remove_all(root);
    unsetenv("VANTORO_SYSROOT");
    unsetenv("VANTORO_SUBSTITUTE_LOG");

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, QStringLiteral("No support Vantoro adapter"));
    EXPECT_EQ(seen[1].text, QStringLiteral("Connect internet fail"));
    for (const SeenBox& box : seen) {
        EXPECT_EQ(box.caption, QStringLiteral("ui_qt_system_tests"));
        EXPECT_EQ(box.icon, QMessageBox::Warning);
        EXPECT_EQ(box.parent, dlg.get());
    }
    // Initialisation asked the controller; the failed run armed nothing.
    EXPECT_NE(calls.find("VantoroInitSp mac=000000000000"), std::string::npos) << calls;
    EXPECT_NE(calls.find("VantoroSupportS5"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("VantoroKAP"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("VantoroWP"), std::string::npos) << calls;
}

}  // namespace
}  // namespace vantoro

int main(int argc, char** argv) {
    return vantoro::testing_qt::RunQtTests(argc, argv);
}
