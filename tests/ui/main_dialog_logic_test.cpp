/*
 * Tests MainDialogLogic against a fake view and a fake controller that both write to one shared
 * Log. The log shows the exact order of initialisation calls. Harness wires these fakes together
 * with an adapter record, a discovery lambda and a vector that collects power targets. Each test
 * builds a fresh Harness and logic, so no state carries over between cases. The tests cover
 * initialisation order and its failure messages, the routing of system commands and power buttons,
 * icon centring arithmetic and the build's default server name.
 */
#include "ui/main_dialog_logic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace vantoro {
namespace {

// Any character at or above 0x80 becomes '?', so logged entries stay ASCII; the non-ASCII about
// text is checked separately through menuText.
std::string Narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Two lowercase digits per byte, high nibble first: {0, 0x1b, 0x21, 1, 2, 3} gives "001b21010203".
std::string Hex(const MacAddress& mac) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : mac) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// One log for the view, the controller and discovery, so the order of initialisation shows.
struct Log {
    std::vector<std::string> entries;
    void Add(std::string entry) { entries.push_back(std::move(entry)); }
};

class FakeView : public DialogView {
  public:
    explicit FakeView(Log& log) : log_(log) {}
    // Non-ASCII on purpose, so the test can see that the menu text reaches the view unchanged.
    std::u16string aboutText = u"關於 VantoroSample(&A)...";
    std::vector<std::u16string> messages;
    std::vector<int> disabled;
    std::optional<std::u16string> menuText;
    unsigned menuCommand = 0;
    int aboutRuns = 0;
    std::vector<std::pair<unsigned, std::intptr_t>> defaults;

    std::u16string LoadString(int id) override {
        log_.Add("LoadString " + std::to_string(id));
        // Only the about-menu id yields text; any other id returns an empty string.
        return id == IDS_ABOUT_MENU ? aboutText : std::u16string{};
    }
    bool AppendAboutMenuItem(std::u16string_view text, unsigned commandId) override {
        log_.Add("AppendAboutMenuItem " + std::to_string(commandId));
        menuText = std::u16string(text);
        menuCommand = commandId;
        return true;
    }
    void SetIcons() override { log_.Add("SetIcons"); }
    void SetControlText(int id, std::u16string_view text) override {
        log_.Add("SetControlText " + std::to_string(id) + " " + Narrow(text));
    }
    void DisableControl(int id) override {
        log_.Add("DisableControl " + std::to_string(id));
        disabled.push_back(id);
    }
    void ShowMessage(std::u16string_view text) override {
        log_.Add("ShowMessage " + Narrow(text));
        messages.emplace_back(text);
    }
    void RunAboutBox() override {
        log_.Add("RunAboutBox");
        ++aboutRuns;
    }
    void DefaultSystemCommand(unsigned id, std::intptr_t param) override {
        log_.Add("DefaultSystemCommand");
        defaults.emplace_back(id, param);
    }

  private:
    Log& log_;
};

class FakeController : public Controller {
  public:
    explicit FakeController(Log& log) : log_(log) {}
    int initSpResult = 0;
    int supportS5Result = 1;

    int InitSp(const MacAddress& mac) override {
        log_.Add("InitSp " + Hex(mac));
        return initSpResult;
    }
    int SupportS5() override {
        log_.Add("SupportS5");
        return supportS5Result;
    }
    int GetWakeupCode() override { return 0; }
    int KAP(const EndpointRecord&, const EndpointRecord&, int, int, std::span<const std::uint8_t>,
            int) override {
        // Arming belongs to the power run, so a KAP call from the dialog logic fails the test.
        ADD_FAILURE() << "the dialog never arms the controller itself";
        return 0;
    }
    int AckPkt(std::span<const std::uint8_t, 68>) override { return 0; }
    int WP(std::span<const std::uint8_t, 66>) override { return 0; }
    int SetDHCPTimeout(int) override { return 0; }

  private:
    Log& log_;
};

// The logic made by Make holds references to these members, so a Harness must outlive its logic.
struct Harness {
    Log log;
    FakeView view{log};
    FakeController controller{log};
    SelectedAdapterRecord adapter;
    bool adapterFound = true;
    std::vector<int> targets;

    // Discovery logs itself and reports adapterFound; the power callback only records the target
    // it was given.
    MainDialogLogic Make() {
        return MainDialogLogic(
            view, DialogServices{[this] {
                                     log.Add("FindWakeAdapter");
                                     // Discovery fills the record only when it finds one.
                                     if (adapterFound)
                                         adapter.macAddress = {0, 0x1b, 0x21, 1, 2, 3};
                                     return adapterFound;
                                 },
                                 controller, adapter, [this](int t) { targets.push_back(t); },
                                 u"wake.example.net"});
    }
};

TEST(MainDialogLogicInit, RunsEveryStepInItsOrder) {
    Harness h;
    // Every check fails here, so each failure message and the shutdown disable appear in the log.
    h.adapterFound = false;
    h.controller.initSpResult = 1;
    h.controller.supportS5Result = 0;
    auto logic = h.Make();

    EXPECT_TRUE(logic.OnInitDialog());

    const std::vector<std::string> expected = {
        "LoadString 101",
        "AppendAboutMenuItem 16",
        "SetIcons",
        "SetControlText 1000 wake.example.net",
        "FindWakeAdapter",
        "ShowMessage No support Vantoro adapter",
        "InitSp 000000000000",  // discovery found nothing: six zero bytes
        "ShowMessage No support",
        "SupportS5",
        "DisableControl 1003",
    };
    EXPECT_EQ(h.log.entries, expected);
    EXPECT_EQ(h.view.menuText, u"關於 VantoroSample(&A)...");
    EXPECT_TRUE(h.targets.empty()) << "initialisation runs no power command";
}

TEST(MainDialogLogicInit, HandsTheDiscoveredMacAddressToTheController) {
    Harness h;
    auto logic = h.Make();
    logic.OnInitDialog();
    EXPECT_NE(std::find(h.log.entries.begin(), h.log.entries.end(), "InitSp 001b21010203"),
              h.log.entries.end());
}

TEST(MainDialogLogicInit, EmptyAboutStringAddsNoMenuItem) {
    Harness h;
    // With an empty string, LoadString still runs but no menu item is appended.
    h.view.aboutText.clear();
    auto logic = h.Make();

    EXPECT_TRUE(logic.OnInitDialog());

    EXPECT_FALSE(h.view.menuText.has_value());
    // rfind at position 0 tests for a prefix, so no entry may start with AppendAboutMenuItem.
    for (const auto& e : h.log.entries) EXPECT_NE(e.rfind("AppendAboutMenuItem", 0), 0u) << e;
    // The rest of initialisation still runs.
    EXPECT_EQ(h.log.entries.back(), "SupportS5");
}

struct InitCase {
    const char* name;
    bool adapterFound;
    int initSp;
    int supportS5;
    std::vector<std::u16string> messages;
    bool shutdownDisabled;
};

class MainDialogLogicInitTable : public testing::TestWithParam<InitCase> {};

TEST_P(MainDialogLogicInitTable, ShowsItsMessagesAndSetsShutdown) {
    const InitCase& c = GetParam();
    Harness h;
    h.adapterFound = c.adapterFound;
    h.controller.initSpResult = c.initSp;
    h.controller.supportS5Result = c.supportS5;
    auto logic = h.Make();

    EXPECT_TRUE(logic.OnInitDialog());

    EXPECT_EQ(h.view.messages, c.messages);
    EXPECT_EQ(h.view.disabled,
              c.shutdownDisabled ? std::vector<int>{IDC_SHUTDOWN} : std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MainDialogLogicInitTable,
    testing::Values(
        InitCase{"AllSupported", true, 0, 1, {}, false},
        InitCase{"NoAdapter", false, 0, 1, {u"No support Vantoro adapter"}, false},
        InitCase{"InitSpRefuses", true, -1, 1, {u"No support"}, false},
        InitCase{"InitSpPositive", true, 7, 1, {u"No support"}, false},
        InitCase{"NothingWorks", false, 1, 0, {u"No support Vantoro adapter", u"No support"}, true},
        InitCase{"SoftOffZero", true, 0, 0, {}, true},
        InitCase{"SoftOffHighBitsOnly", true, 0, 0x100, {}, true},
        InitCase{"SoftOffNegativeLowByteZero", true, 0, -256, {}, true},
        InitCase{"SoftOffLowByteSet", true, 0, 0xFF01, {}, false},
        InitCase{"SoftOffLowByteHigh", true, 0, 0x80, {}, false}),
    [](const testing::TestParamInfo<InitCase>& p) { return std::string(p.param.name); });

TEST(MainDialogLogicSysCommand, AboutForSixteenWithAnyLowBits) {
    // All of 16 to 31 open the about box, so the low four bits are ignored; 15 and 32 go to the
    // default instead.
    for (unsigned id = 16; id <= 31; ++id) {
        Harness h;
        auto logic = h.Make();
        logic.OnSysCommand(id, 0);
        EXPECT_EQ(h.view.aboutRuns, 1) << id;
        EXPECT_TRUE(h.view.defaults.empty()) << id;
    }
}

TEST(MainDialogLogicSysCommand, OtherCommandsGoToTheDefaultWithTheirParameter) {
    // 0xF060 is the Close item, 0xF010 Move, 0xF020 Minimise.
    for (unsigned id : {0u, 1u, 15u, 32u, 48u, 0xF010u, 0xF020u, 0xF060u, 0xF070u}) {
        Harness h;
        auto logic = h.Make();
        // The parameter must reach DefaultSystemCommand unchanged, along with the id.
        logic.OnSysCommand(id, 0x00640032);
        EXPECT_EQ(h.view.aboutRuns, 0) << id;
        ASSERT_EQ(h.view.defaults.size(), 1u) << id;
        EXPECT_EQ(h.view.defaults[0].first, id);
        EXPECT_EQ(h.view.defaults[0].second, 0x00640032);
    }
}

TEST(MainDialogLogicCommand, PowerButtonsRunTheSequenceWithTheirTarget) {
    const struct {
        int id;
        int target;
    } cases[] = {{IDOK_SLEEP, 3}, {IDC_SHUTDOWN, 5}, {IDC_HIBERNATE, 4}};
    for (const auto& c : cases) {
        Harness h;
        auto logic = h.Make();
        EXPECT_TRUE(logic.OnCommand(c.id)) << c.id;
        EXPECT_EQ(h.targets, std::vector<int>{c.target}) << c.id;
        // A power command touches no control and shows nothing of its own.
        EXPECT_TRUE(h.log.entries.empty()) << c.id;
    }
}

TEST(MainDialogLogicCommand, OtherIdsAreNotHandled) {
    for (int id : {0, IDCANCEL_EXIT, 4, 5, IDC_SERVER, IDC_ID, IDC_ACK_PATTERN, 16, -1}) {
        Harness h;
        auto logic = h.Make();
        // false tells the caller that the command was left unhandled.
        EXPECT_FALSE(logic.OnCommand(id)) << id;
        EXPECT_TRUE(h.targets.empty()) << id;
    }
}

// The table fits x = (width - iconWidth + 1) / 2 with C++ division: 100 - 32 + 1 = 69 gives 34,
// and 0 - 32 + 1 = -31 gives -15.
TEST(MainDialogLogicPaint, IconPositionTruncatesTowardZero) {
    const struct {
        int width, height, iconWidth, iconHeight, x, y;
    } cases[] = {
        {0, 0, 32, 32, -15, -15},  // -31 / 2 truncates to -15, not -16
        {100, 100, 32, 32, 34, 34}, {100, 60, 32, 32, 34, 14},
        {101, 33, 32, 32, 35, 1},   {30, 29, 32, 32, 0, -1},  // -1 / 2 is 0; -2 / 2 is -1
        {48, 16, 16, 16, 16, 0},    {0, 0, 48, 48, -23, -23},
    };
    for (const auto& c : cases) {
        const IconPosition p =
            MainDialogLogic::IconPositionFor(c.width, c.height, c.iconWidth, c.iconHeight);
        EXPECT_EQ(p.x, c.x) << c.width << "x" << c.height;
        EXPECT_EQ(p.y, c.y) << c.width << "x" << c.height;
    }
}

TEST(DefaultServer, IsTheBuildSettingsBareHostName) {
    const std::u16string host = DefaultServerHostName();
    // The u"" prefix turns the build macro's narrow literal into a UTF-16 one for the comparison.
    EXPECT_EQ(host, u"" VANTORO_EXPECTED_SERVER);
    ASSERT_FALSE(host.empty());
    // A bare host name carries no scheme and no path.
    EXPECT_EQ(host.find(u"://"), std::u16string::npos);
    EXPECT_EQ(host.find(u'/'), std::u16string::npos);
}

}  // namespace
}  // namespace vantoro
