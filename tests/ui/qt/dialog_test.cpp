// The real Qt dialogs on the offscreen platform, driven as a person would drive them.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/ui/dialog_fakes.h"
#include "tests/ui/qt/test_support.h"
#include "ui/dialog_templates.h"
#include "ui/main_dialog_logic.h"
#include "ui/qt/about_dialog.h"
#include "ui/qt/dialog_units.h"
#include "ui/qt/main_dialog.h"
#include "ui/qt/prompts.h"

namespace vantoro {
namespace {

using namespace testing_qt;

// The dialog over fakes; `targets` collects every power command it runs.
struct Fixture {
    // Fake controller whose fields set the results the dialog sees, such as `supportS5Result` and
    // `initSpResult`, and whose `initCalls` records each initialisation call.
    test::DialogController controller;
    SelectedAdapterRecord adapter;
    // Read through the lambda in `Services()` only when the dialog asks, so a test can set it to
    // false any time before the dialog initialises.
    bool adapterFound = true;
    std::vector<int> targets;
    // Called after each command is recorded in `targets`, so it sees the dialog as it is while the
    // command runs.
    std::function<void(int)> onArm;

    // The lambdas capture `this`, so the `Fixture` must outlive the dialog built from these
    // services; every test here declares `f` before `dlg` for that reason. The last argument
    // becomes the text of IDC_SERVER, as the controls table expects.
    DialogServices Services() {
        return DialogServices{[this] { return adapterFound; }, controller, adapter,
                              [this](int target) {
                                  targets.push_back(target);
                                  if (onArm) onArm(target);
                              },
                              u"wake.example.net"};
    }
};

TEST(QtMainDialog, EveryControlWithItsIdTextAndState) {
    Fixture f;
    CVantoroSampleDlg dlg(f.Services());
    dlg.show();

    // Expected class, control id, text, enabled and visible state of each named control; the id -1
    // marks static labels, and IDC_HIBERNATE exists but is hidden.
    const struct {
        const char* name;
        int id;
        const char* className;
        QString text;
        bool enabled;
        bool visible;
    } controls[] = {
        {"IDOK", 1, "QPushButton", "Sleep", true, true},
        {"IDCANCEL", 2, "QPushButton", "Exit", true, true},
        {"IDC_STATIC_SERVER", -1, "QLabel", "Server:", true, true},
        {"IDC_STATIC_ID", -1, "QLabel", "ID:", true, true},
        {"IDC_SERVER", 1000, "QLineEdit", "wake.example.net", true, true},
        {"IDC_ID", 1001, "QLineEdit", "", true, true},
        {"IDC_ACK_PATTERN", 1002, "QCheckBox", "Enable Server Respone Ack pattern", true, true},
        {"IDC_SHUTDOWN", 1003, "QPushButton", "Shutdown", true, true},
        {"IDC_HIBERNATE", 3, "QPushButton", "Hibernate", true, false},
    };
    // Each row is checked on its own under `SCOPED_TRACE`, so a failure names the control;
    // `ASSERT_NE` ends the test at the first missing child.
    for (const auto& c : controls) {
        SCOPED_TRACE(c.name);
        QWidget* w = Child<QWidget>(dlg, c.name);
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(w->metaObject()->className(), c.className);
        // Each control carries its numeric id as the dynamic property `controlId`; a widget
        // without it reads as 0.
        EXPECT_EQ(w->property("controlId").toInt(), c.id);
        QString text;
        if (auto* button = qobject_cast<QAbstractButton*>(w)) text = button->text();
        if (auto* edit = qobject_cast<QLineEdit*>(w)) text = edit->text();
        if (auto* label = qobject_cast<QLabel*>(w)) text = label->text();
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(w->isEnabled(), c.enabled);
        EXPECT_EQ(w->isVisible(), c.visible);
        // `geometry()` is in the parent's coordinates, so this checks that no control reaches past
        // the dialog's client rectangle.
        EXPECT_TRUE(dlg.rect().contains(w->geometry())) << "inside the client area";
    }

    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("VantoroSample"));
    EXPECT_FALSE(Child<QCheckBox>(dlg, "IDC_ACK_PATTERN")->isChecked());
    auto* sleep = Child<QPushButton>(dlg, "IDOK");
    // Being the default button is what makes Enter in a line edit run Sleep, which the
    // power-button test relies on.
    EXPECT_TRUE(sleep->isDefault());
    EXPECT_EQ(dlg.focusWidget(), sleep) << "focus on the first tab stop";
    EXPECT_FALSE(dlg.windowIcon().isNull());
    // Fixed size, no minimise or maximise box.
    EXPECT_EQ(dlg.minimumSize(), dlg.maximumSize());
    EXPECT_FALSE(dlg.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(dlg.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(dlg.windowFlags() & Qt::WindowCloseButtonHint);

    // Two rows of buttons: Sleep above Shutdown on the left, Exit in the lower row.
    const QRect sleepAt = sleep->geometry();
    const QRect hibernateAt = Child<QWidget>(dlg, "IDC_HIBERNATE")->geometry();
    const QRect shutdownAt = Child<QWidget>(dlg, "IDC_SHUTDOWN")->geometry();
    const QRect exitAt = Child<QWidget>(dlg, "IDCANCEL")->geometry();
    // Same top edge with Sleep's right edge left of Hibernate's means they share a row, even
    // though Hibernate is hidden.
    EXPECT_EQ(sleepAt.top(), hibernateAt.top());
    EXPECT_LT(sleepAt.right(), hibernateAt.left());
    EXPECT_EQ(shutdownAt.top(), exitAt.top());
    EXPECT_GT(shutdownAt.top(), sleepAt.bottom());
    EXPECT_LT(shutdownAt.right(), exitAt.left());

    // Written only as an artefact; `reject()` then closes the shown dialog so the next test starts
    // without it.
    SaveScreenshot(dlg, "qt-main.png");
    dlg.reject();
}

TEST(QtMainDialog, TabOrderFollowsTheTemplate) {
    Fixture f;
    CVantoroSampleDlg dlg(f.Services());
    dlg.show();
    QStringList order;
    QWidget* w = Child<QWidget>(dlg, "IDOK");
    // Walks nine steps of the focus chain from IDOK and keeps only widgets that accept Tab focus,
    // so labels in the chain are skipped; only the first seven kept names are compared.
    for (int i = 0; i < 9; ++i, w = w->nextInFocusChain()) {
        if (w->focusPolicy() & Qt::TabFocus) order << w->objectName();
    }
    // IDC_HIBERNATE is in the order although hidden, because this looks at focus policy, not
    // visibility.
    EXPECT_EQ(order.mid(0, 7), (QStringList{"IDOK", "IDCANCEL", "IDC_SERVER", "IDC_ID",
                                            "IDC_ACK_PATTERN", "IDC_SHUTDOWN", "IDC_HIBERNATE"}));
    dlg.reject();
}

TEST(QtMainDialog, ShutdownFollowsTheLowByteOfSoftOffSupport) {
    const struct {
        int support;
        bool enabled;
    } cases[] = {{0, false}, {0x100, false}, {1, true}, {0xFF01, true}};
    // Only the low byte counts: 0x100 has low byte 0 and disables Shutdown, while 0xFF01 has low
    // byte 1 and enables it.
    for (const auto& c : cases) {
        Fixture f;
        // A fresh fixture and dialog for each case, since the result is read when the dialog
        // initialises on `show()`.
        f.controller.supportS5Result = c.support;
        CVantoroSampleDlg dlg(f.Services());
        dlg.show();
        EXPECT_EQ(Child<QWidget>(dlg, "IDC_SHUTDOWN")->isEnabled(), c.enabled) << c.support;
        // The other power buttons stay as they were.
        EXPECT_TRUE(Child<QWidget>(dlg, "IDOK")->isEnabled());
        dlg.reject();
    }
}

TEST(QtMainDialog, InitialisationMessagesComeBeforeTheDialogWithTheApplicationsCaption) {
    Fixture f;
    // No adapter gives the first box, "No support Vantoro adapter"; `initSpResult = 1` gives the
    // second, "No support".
    f.adapterFound = false;
    f.controller.initSpResult = 1;
    CVantoroSampleDlg dlg(f.Services());

    std::vector<SeenBox> seen;
    // `answer` is captured by reference and re-registers itself, so it must stay alive until both
    // boxes are answered; both appear during `show()`, which is why `seen` can be checked right
    // after.
    std::function<void(QMessageBox*)> answer = [&](QMessageBox* box) {
        seen.push_back(See(box));
        if (seen.size() == 1) SaveScreenshot(*box, "qt-message.png");
        // The handler for the second box is registered before OK closes the first, because that
        // box opens as soon as the first returns; after two boxes nothing is registered, so a
        // third would wait unanswered and `seen.size()` would catch it.
        if (seen.size() < 2) WhenModal<QMessageBox>(answer);
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    };
    WhenModal<QMessageBox>(answer);
    dlg.show();

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, QStringLiteral("No support Vantoro adapter"));
    EXPECT_EQ(seen[1].text, QStringLiteral("No support"));
    for (const SeenBox& box : seen) {
        EXPECT_EQ(box.caption, QStringLiteral("ui_qt_tests")) << "the executable's name";
        EXPECT_EQ(box.icon, QMessageBox::Warning);
        EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        EXPECT_EQ(box.parent, &dlg) << "owned by the main dialog";
        EXPECT_FALSE(box.ownerVisible) << "shown before the dialog itself";
    }
    // One call even when no adapter was found: a missing adapter does not stop initialisation.
    EXPECT_EQ(f.controller.initCalls.size(), 1u)
        << "the controller is asked even without an adapter";
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(Child<QWidget>(dlg, "IDOK")->isEnabled());
    dlg.reject();
}

TEST(QtMainDialog, PowerButtonsRunTheirCommandAndNeverEndTheDialog) {
    Fixture f;
    CVantoroSampleDlg dlg(f.Services());
    // Starts true and is ANDed at each command, so a single command that ran with the dialog
    // hidden leaves it false.
    bool openDuringCommand = true;
    f.onArm = [&](int) { openDuringCommand = openDuringCommand && dlg.isVisible(); };

    int afterSleep = 0;
    QString idAfter;
    std::vector<int> targetsSeen;
    // The handler drives the dialog from inside `exec()`'s event loop, so every check on `d`
    // happens while it is modal.
    WhenModal<CVantoroSampleDlg>([&](CVantoroSampleDlg* d) {
        auto* id = Child<QLineEdit>(*d, "IDC_ID");
        QTest::keyClicks(id, QStringLiteral("office-pc"));
        QTest::mouseClick(Child<QPushButton>(*d, "IDOK"), Qt::LeftButton);
        afterSleep = d->isVisible() ? 1 : 0;
        QTest::mouseClick(Child<QPushButton>(*d, "IDC_SHUTDOWN"), Qt::LeftButton);
        // `click()` emits the button's signals directly, so the hidden button's command runs
        // without a mouse event reaching it.
        Child<QPushButton>(*d, "IDC_HIBERNATE")->click();  // hidden: only its command runs
        // Enter in a field sends the default button's command: Sleep.
        QTest::mouseClick(id, Qt::LeftButton);
        EXPECT_EQ(d->focusWidget(), id);
        // Return goes to the focused line edit, and the dialog turns it into the default button's
        // command; this adds a second 3 to `targets`.
        QTest::keyClick(id, Qt::Key_Return);
        idAfter = id->text();
        targetsSeen = f.targets;
        QTest::mouseClick(Child<QPushButton>(*d, "IDCANCEL"), Qt::LeftButton);
    });
    const int result = dlg.exec();

    EXPECT_EQ(afterSleep, 1) << "Sleep leaves the dialog open";
    EXPECT_TRUE(openDuringCommand);
    // One entry per command, in click order: Sleep 3, Shutdown 5, Hibernate 4, then Sleep again
    // from Return.
    EXPECT_EQ(targetsSeen, (std::vector<int>{3, 5, 4, 3}));
    EXPECT_EQ(idAfter, QStringLiteral("office-pc")) << "the fields stay as the user left them";
    // 2 is IDCANCEL's control id from the table, returned by Exit.
    EXPECT_EQ(result, 2);
}

TEST(QtMainDialog, ExitEscapeAndCloseEndItWithTwo) {
    // Each way of ending is run on its own fixture and dialog, so the recorded targets of one
    // cannot leak into the next.
    const std::vector<std::pair<const char*, std::function<void(CVantoroSampleDlg*)>>> ways = {
        {"Exit",
         [](CVantoroSampleDlg* d) {
             QTest::mouseClick(Child<QPushButton>(*d, "IDCANCEL"), Qt::LeftButton);
         }},
        {"Escape", [](CVantoroSampleDlg* d) { QTest::keyClick(d, Qt::Key_Escape); }},
        {"Close box", [](CVantoroSampleDlg* d) { d->close(); }},
    };
    for (const auto& [name, end] : ways) {
        Fixture f;
        CVantoroSampleDlg dlg(f.Services());
        // Registered before `exec()` so the handler ends the dialog from inside its modal loop;
        // without it `exec()` would not return.
        WhenModal<CVantoroSampleDlg>(end);
        EXPECT_EQ(dlg.exec(), 2) << name;
        EXPECT_FALSE(dlg.isVisible()) << name;
        EXPECT_TRUE(f.targets.empty()) << name;
    }
}

TEST(QtMainDialog, AboutBoxOpensFromTheContextMenuAndClosesWithOk) {
    Fixture f;
    CVantoroSampleDlg dlg(f.Services());

    // What the handlers saw; shared, never referenced, so a handler that outlives the
    // test writes nowhere dangerous.
    struct Seen {
        QString menuText;
        bool aboutSeen = false;
        QString aboutTitle, versionText, okText;
        bool okDefault = false;
        QWidget* aboutParent = nullptr;
        bool aboutGoneAfter = false;
    };
    const auto seen = std::make_shared<Seen>();

    // `seen` is captured by value as a shared pointer in every nested handler, so each keeps
    // `Seen` alive on its own.
    WhenModal<CVantoroSampleDlg>([seen](CVantoroSampleDlg* d) {
        // Waits for a `QMenu` to become the active popup; the probe returns null until then.
        WhenShown(
            [] {
                return static_cast<QWidget*>(
                    qobject_cast<QMenu*>(QApplication::activePopupWidget()));
            },
            [seen](QWidget* w) {
                auto* menu = static_cast<QMenu*>(w);
                if (!menu->actions().isEmpty()) seen->menuText = menu->actions().first()->text();
                // The About box is modal inside the menu's command, so its handler is registered
                // before the access key triggers that command.
                WhenModal<CAboutDlg>([seen](CAboutDlg* about) {
                    seen->aboutSeen = true;
                    seen->aboutTitle = about->windowTitle();
                    seen->aboutParent = about->parentWidget();
                    seen->versionText = Child<QLabel>(*about, "IDC_STATIC_VERSION")->text();
                    auto* ok = Child<QPushButton>(*about, "IDOK");
                    seen->okText = ok->text();
                    seen->okDefault = ok->isDefault();
                    SaveScreenshot(*about, "qt-about.png");
                    QTest::mouseClick(ok, Qt::LeftButton);
                });
                QTest::keyClick(menu, Qt::Key_A);  // the item's access key
            });
        const QPoint at(5, 5);
        // `sendEvent` delivers synchronously, so the menu, the About box and its OK click all
        // finish before the next line runs.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, d->mapToGlobal(at));
        QApplication::sendEvent(d, &event);
        // The About box has closed by the time the menu's command returns.
        seen->aboutGoneAfter =
            d->findChild<CAboutDlg*>() == nullptr && QApplication::activeModalWidget() == d;
        d->reject();
    });
    EXPECT_EQ(dlg.exec(), 2);

    // The `&A` access key in this text is what `Key_A` triggered.
    EXPECT_EQ(seen->menuText, QStringLiteral("關於 VantoroSample(&A)..."));
    ASSERT_TRUE(seen->aboutSeen);
    EXPECT_EQ(seen->aboutTitle, QStringLiteral("關於 VantoroSample"));
    EXPECT_EQ(seen->aboutParent, &dlg);
    EXPECT_EQ(seen->versionText, QStringLiteral("VantoroSample, 1.0 版"));
    EXPECT_EQ(seen->okText, QStringLiteral("確定"));
    EXPECT_TRUE(seen->okDefault);
    EXPECT_TRUE(seen->aboutGoneAfter);
    EXPECT_TRUE(f.targets.empty());
}

// A failed wait leaves its handler pending; the end of the test must cancel it, or it would
// run in whatever test comes next.
TEST(QtTestSupport, PendingWaitsAreCancelledWithTheirTest) {
    // Held in a shared pointer so the probe writes to the heap even if it runs after the test
    // returns.
    const auto ran = std::make_shared<bool>(false);
    WhenShown(
        [ran] {
            *ran = true;
            return static_cast<QWidget*>(nullptr);
        },
        [](QWidget*) {});
    // With the waits cancelled, the 100 ms of event processing must not call the probe again.
    CancelPendingWaits();
    QTest::qWait(100);
    EXPECT_FALSE(*ran) << "a cancelled wait looked for its window again";
}

// The Qt dialogs take every control of the shared templates, which the Win32 resource
// test holds the resource script to.
TEST(QtDialogs, BuiltFromTheSharedTemplates) {
    Fixture f;
    CVantoroSampleDlg dlg(f.Services());
    CAboutDlg about;
    // Both dialogs are checked against their own shared template with the same rules.
    const std::pair<QDialog*, const DialogTemplate*> dialogs[] = {{&dlg, &kMainTemplate},
                                                                  {&about, &kAboutTemplate}};
    for (const auto& [dialog, want] : dialogs) {
        SCOPED_TRACE(std::string(want->name));
        // Sizes and positions come from the dialog's font's base units, so a font change moves
        // every expected rectangle with it.
        const DialogBaseUnits units = BaseUnitsOf(dialog->font());
        EXPECT_EQ(dialog->objectName(), QString::fromLatin1(want->name));
        EXPECT_EQ(dialog->windowTitle(), QString::fromStdU16String(std::u16string(want->caption)));
        // Uses the same mapping as the control rectangles, so the dialog's size must equal the
        // template's size in dialog units.
        EXPECT_EQ(dialog->size(), MapDialogSize(want->width, want->height, units));
        for (const ControlTemplate& control : want->controls) {
            SCOPED_TRACE(std::string(control.name));
            auto* widget = dialog->findChild<QWidget*>(QString::fromLatin1(control.name));
            ASSERT_NE(widget, nullptr);
            EXPECT_EQ(widget->property("controlId").toInt(), control.id);
            const QRect at =
                MapDialogRect(control.x, control.y, control.width, control.height, units);
            if (control.name == "IDC_STATIC_ICON") {
                EXPECT_EQ(widget->geometry().topLeft(), at.topLeft())
                    << "an icon takes its own size";
            } else {
                EXPECT_EQ(widget->geometry(), at);
            }
            const QString text = QString::fromStdU16String(std::u16string(control.text));
            if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
                EXPECT_EQ(button->text(), text);
            } else if (auto* label = qobject_cast<QLabel*>(widget); label && !text.isEmpty()) {
                EXPECT_EQ(label->text(), text);
            }
        }
    }
}

// Differences between a picture and the reference PNG: a different alpha anywhere, or a
// different colour where the pixel shows. Empty when they are the same picture.
std::string PictureDifference(const QImage& got, const QImage& want) {
    // A size mismatch reports only `got`'s size, and no pixels are compared.
    if (got.size() != want.size()) {
        return "size " + std::to_string(got.width()) + "x" + std::to_string(got.height());
    }
    // Both sides go to one 32-bit format, so pixels compare as plain `QRgb` values whatever the
    // source formats were.
    const QImage a = got.convertToFormat(QImage::Format_ARGB32);
    const QImage b = want.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            // RGB is compared only where the reference pixel has non-zero alpha; a fully
            // transparent pixel matches any colour with alpha 0. For example, 0x00FF0000 and
            // 0x00000000 are equal.
            if (qAlpha(p) != qAlpha(q) || (qAlpha(q) != 0 && (p & 0xffffffu) != (q & 0xffffffu))) {
                return "pixel " + std::to_string(x) + "," + std::to_string(y);
            }
        }
    }
    // Returns the first difference found, scanning rows top to bottom.
    return {};
}

TEST(QtDialogs, WindowAndAboutIconsAreTheWindowsIconFilesImages) {
    Fixture f;
    CVantoroSampleDlg dlg(f.Services());
    dlg.show();  // the dialog takes its icons when it initialises
    CAboutDlg about;
    // 16, 32 and 48 pixels are each compared against their own reference PNG.
    for (const int size : {16, 32, 48}) {
        SCOPED_TRACE(size);
        // `VANTORO_ICON_PNG_DIR` is a build-time string literal joined to the path; `%1` becomes
        // the size, giving for example ".../32.png".
        const QImage want(QStringLiteral(VANTORO_ICON_PNG_DIR "/%1.png").arg(size));
        ASSERT_FALSE(want.isNull()) << "the reference PNG decoded from app.ico";
        // Not an empty picture: both would then compare equal.
        ASSERT_GT(
            want.convertToFormat(QImage::Format_ARGB32).pixelColor(size / 2, size / 2).alpha(), 0);
        EXPECT_EQ(PictureDifference(dlg.windowIcon().pixmap(size).toImage(), want), "");
        EXPECT_EQ(PictureDifference(about.windowIcon().pixmap(size).toImage(), want), "");
        // Exactly one entry of each size, so the icon holds one image per size, not scaled copies.
        EXPECT_EQ(dlg.windowIcon().availableSizes().count(QSize(size, size)), 1);
    }
    // The About box's icon control shows the 32-pixel image as it is.
    const QImage want32(QStringLiteral(VANTORO_ICON_PNG_DIR "/32.png"));
    EXPECT_EQ(
        PictureDifference(Child<QLabel>(about, "IDC_STATIC_ICON")->pixmap().toImage(), want32), "");
    dlg.reject();
}

TEST(QtAboutBox, OkEndsWithOneEscapeAndCloseWithTwo) {
    // OK and Enter end with 1; Escape and the close box end with 2.
    const std::vector<std::tuple<const char*, std::function<void(CAboutDlg*)>, int>> ways = {
        {"確定",
         [](CAboutDlg* d) { QTest::mouseClick(Child<QPushButton>(*d, "IDOK"), Qt::LeftButton); },
         1},
        {"Enter", [](CAboutDlg* d) { QTest::keyClick(d, Qt::Key_Return); }, 1},
        {"Escape", [](CAboutDlg* d) { QTest::keyClick(d, Qt::Key_Escape); }, 2},
        {"Close box", [](CAboutDlg* d) { d->close(); }, 2},
    };
    for (const auto& [name, end, expected] : ways) {
        CAboutDlg about;
        WhenModal<CAboutDlg>(end);
        // Children are still readable after `exec()` returns, since the dialog object lives until
        // the end of the loop body.
        EXPECT_EQ(about.exec(), expected) << name;
        // The second line is there, and the icon too.
        EXPECT_FALSE(Child<QLabel>(about, "IDC_STATIC_COPYRIGHT")->text().isEmpty());
        EXPECT_FALSE(Child<QLabel>(about, "IDC_STATIC_ICON")->pixmap().isNull());
    }
}

TEST(QtPrompts, MessageBoxIsTheApplicationsOwnedWarning) {
    QWidget owner;
    // The owner becomes the message box's parent, as `seen.parent` checks.
    QtPrompts prompts(&owner);
    SeenBox seen;
    WhenModal<QMessageBox>([&](QMessageBox* box) {
        seen = See(box);
        QTest::keyClick(box, Qt::Key_Return);
    });
    prompts.ShowMessage(u"Connect Server fail");

    EXPECT_EQ(seen.text, QStringLiteral("Connect Server fail"));
    EXPECT_EQ(seen.caption, QStringLiteral("ui_qt_tests"));
    // The caption is the application's name, which for this test binary is "ui_qt_tests".
    EXPECT_EQ(seen.caption, ApplicationName());
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_EQ(seen.parent, &owner);
}

TEST(QtPrompts, QuestionIsPlainAndOnlyOkSaysYes) {
    // Only OK and Enter return true; Cancel, Escape and the close box return false.
    const std::vector<std::tuple<const char*, std::function<void(QMessageBox*)>, bool>> answers = {
        {"OK",
         [](QMessageBox* b) { QTest::mouseClick(b->button(QMessageBox::Ok), Qt::LeftButton); },
         true},
        {"Enter", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Return); }, true},
        {"Cancel",
         [](QMessageBox* b) { QTest::mouseClick(b->button(QMessageBox::Cancel), Qt::LeftButton); },
         false},
        {"Escape", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Escape); }, false},
        {"Close box", [](QMessageBox* b) { b->close(); }, false},
    };
    for (const auto& [name, answer, expected] : answers) {
        QWidget owner;
        QtPrompts prompts(&owner);
        SeenBox seen;
        // `answer` is copied into the handler, so the handler does not depend on the loop's
        // structured binding.
        WhenModal<QMessageBox>([&seen, answer = answer](QMessageBox* box) {
            seen = See(box);
            answer(box);
        });
        EXPECT_EQ(prompts.AskOkCancel(
                      u"ID Exist. Press OK to continue or cancel to input another ID", u"Warrning"),
                  expected)
            << name;
        EXPECT_EQ(seen.caption, QStringLiteral("Warrning")) << name;
        EXPECT_EQ(seen.icon, QMessageBox::NoIcon) << name;
        EXPECT_EQ(seen.buttons, QMessageBox::Ok | QMessageBox::Cancel) << name;
        // Unlike `ShowMessage`, `AskOkCancel` shows its box with no parent even though the prompts
        // object has an owner.
        EXPECT_EQ(seen.parent, nullptr) << name << ": the question has no owner";
    }
}

TEST(QtDialogUnits, MapThroughTheFontsBaseUnits) {
    // Six and thirteen are fixed here, so the expected rectangles can be checked by hand.
    const DialogBaseUnits units{6, 13};
    const struct {
        int x, y, w, h;
        QRect expected;
    } cases[] = {
        {14, 66, 50, 14, QRect(21, 107, 75, 23)},  // 107.25 and 22.75 round to nearest
        {0, 0, 153, 104, QRect(0, 0, 230, 169)},   // 229.5 rounds up
        {1, 4, 2, 12, QRect(2, 7, 3, 20)},         // 1.5 → 2, 6.5 → 7, 19.5 → 20
    };
    // Expected values are x·6/4 and y·13/8 with halves rounded up: 14·6/4 = 21, 66·13/8 = 107.25 →
    // 107.
    for (const auto& c : cases) {
        EXPECT_EQ(MapDialogRect(c.x, c.y, c.w, c.h, units), c.expected) << c.x << "," << c.y;
    }
    // A size maps like a rectangle's width and height: 153·6/4 = 229.5 → 230, and 104·13/8 = 169.
    EXPECT_EQ(MapDialogSize(153, 104, units), QSize(230, 169));
}

TEST(QtDialogUnits, DialogFontHoldsTheChineseTexts) {
    // The dialog font must contain each of these characters, or the About texts would fall back to
    // another font and change the base units.
    const QFont font = DialogFont();
    EXPECT_EQ(font.pointSize(), 9);
    const QFontMetrics metrics(font);
    for (QChar c : QStringLiteral("關於確定版"))
        EXPECT_TRUE(metrics.inFont(c)) << static_cast<int>(c.unicode());
    // Horizontal base unit above 3 and vertical above horizontal; only a plausible range is
    // checked here, not exact values.
    const DialogBaseUnits units = BaseUnitsOf(font);
    EXPECT_GT(units.x, 3);
    EXPECT_GT(units.y, units.x);
    // The main dialog takes exactly its template's size in those units.
    Fixture f;
    CVantoroSampleDlg dlg(f.Services());
    // Measured with the dialog's own font, which must give the same base units as the template
    // mapping.
    EXPECT_EQ(dlg.size(), MapDialogSize(153, 104, BaseUnitsOf(dlg.font())));
}

}  // namespace
}  // namespace vantoro

// All setup and the test run go through `RunQtTests`, shared with the other Qt test binary.
int main(int argc, char** argv) {
    return vantoro::testing_qt::RunQtTests(argc, argv);
}
