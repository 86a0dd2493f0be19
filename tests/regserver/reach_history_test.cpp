// Each machine's days: the rendezvous tells only of changes of reachability, the history
// keeps them off the loop and within its bounds, and the strips draw them as SVG.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "regserver/console/assets.h"
#include "regserver/history/day_strip.h"
#include "regserver/history/reach_history.h"
#include "tests/regserver/memory_operator_store.h"
#include "tests/regserver/rendezvous_support.h"

namespace vantoro::regserver::test {
namespace {

using namespace std::chrono_literals;
using R = std::vector<ReachRecord>;

constexpr char kKap[] = "Kq7Wm3Xp9Lr2Tn5V";
constexpr char kWkp[] = "Wd4Hs8Jf1Gb6Nc0M";
constexpr char kAkp[] = "Ak2Pz5Qe8Ry1Us4I";

// What the rendezvous told, gathered from whichever thread told it.
class Told {
  public:
    std::function<void(std::vector<ReachRecord>)> Function() {
        return [this](std::vector<ReachRecord> changes) {
            const std::lock_guard lock(mutex_);
            all_.insert(all_.end(), changes.begin(), changes.end());
        };
    }
    // Everything told, once at least `count` changes were (two seconds at most).
    R AtLeast(std::size_t count) {
        for (int i = 0; i < 200; ++i) {
            {
                const std::lock_guard lock(mutex_);
                if (all_.size() >= count) {
                    return all_;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        const std::lock_guard lock(mutex_);
        return all_;
    }

  private:
    std::mutex mutex_;
    R all_;
};

TEST(ReachChanges, TheRendezvousTellsOnlyChangesAndALapseWhenItHappened) {
    const std::string dir = vantoro::test::MakeTempDir("reach-changes");
    FakeWallClock clock;
    Told told;
    RendezvousConfig config = RunningRendezvous::Defaults();
    config.reachableWindow = 60s;
    config.wallClock = clock.Function();
    config.reachChanged = told.Function();
    RunningRendezvous r(dir + "/reg.db", config);
    const std::int64_t t0 = clock.Now();
    std::string error;
    ASSERT_EQ(r.Store().Register(Reg("pc-1", kKap, kWkp, kAkp), error),
              MachineStore::Outcome::Stored)
        << error;
    EXPECT_EQ(told.AtLeast(1), (R{{"pc-1", t0 * 1000, "silent"}}));

    // Many keep-alives while reachable: one change.
    Peer peer;
    for (int i = 0; i < 5; ++i) {
        peer.Send(KeepAlive("pc-1", kKap), r.Address());
        ASSERT_EQ(peer.Receive(), std::string(kAkp));
        clock.Advance(20);
    }
    const std::int64_t last = clock.Now() - 20;
    // Silent past the window: told with the next keep-alive, timed when the window ran out.
    clock.Advance(100);
    peer.Send(KeepAlive("pc-1", kKap), r.Address());
    ASSERT_EQ(peer.Receive(), std::string(kAkp));
    const std::int64_t back = clock.Now();
    ASSERT_EQ(r.Store().Withdraw("pc-1", error), MachineStore::Outcome::Removed) << error;
    EXPECT_EQ(told.AtLeast(5), (R{{"pc-1", t0 * 1000, "silent"},
                                  {"pc-1", t0 * 1000, "reachable"},
                                  {"pc-1", (last + 60) * 1000, "silent"},
                                  {"pc-1", back * 1000, "reachable"},
                                  {"pc-1", back * 1000, "gone"}}));
    // A wrong pattern changes nothing, and is told nothing.
    peer.Send(KeepAlive("pc-1", "Zz9Zz9Zz9Zz9Zz9Z"), r.Address());
    EXPECT_EQ(peer.Receive(300ms), std::nullopt);
    EXPECT_EQ(told.AtLeast(6).size(), 5u);
}

TEST(ReachChanges, TheHistoryWritesOnItsThreadAndPrunesToItsBounds) {
    MemoryOperatorStore store;
    Log log;
    std::atomic<std::int64_t> now{10 * 24 * 3600 * 1000LL};
    ReachOptions options;
    options.keep = std::chrono::hours(24 * 7);
    options.perMachine = 3;
    ReachHistory history(store, log, options, [&now] { return now.load(); });
    history.Start();
    const std::int64_t day = 24 * 3600 * 1000LL;
    history.Changed({{"a", day, "reachable"}, {"a", 2 * day, "silent"}});
    history.Changed({{"a", 2 * day, "silent"}, {"b", 2 * day, "gone"}});
    history.Changed({{"a", 5 * day, "reachable"}, {"a", 6 * day, "silent"}});
    history.Flush();
    EXPECT_EQ(history.Of("a", 0), (R{{"a", day, "reachable"},
                                     {"a", 2 * day, "silent"},
                                     {"a", 5 * day, "reachable"},
                                     {"a", 6 * day, "silent"}}));
    // Seven days back from day 10 is day 3: a keeps its newest three (the count), of which
    // the one from day 2 is older and not its latest; b's latest is gone, and old.
    EXPECT_EQ(history.Prune(), 3);
    EXPECT_EQ(history.Of("a", 0), (R{{"a", 5 * day, "reachable"}, {"a", 6 * day, "silent"}}));
    EXPECT_TRUE(history.Of("b", 0).empty());
    // What is told before the stop is written by it.
    history.Changed({{"a", 10 * day, "gone"}});
    history.Stop();
    EXPECT_EQ(store.Reach("a", 7 * day, 10),
              (R{{"a", 6 * day, "silent"}, {"a", 10 * day, "gone"}}));
}

TEST(ReachChanges, ChangesPastTheBoundWhileTheStoreLagsAreDropped) {
    MemoryOperatorStore store;
    Log log;
    ReachOptions options;
    options.maxQueued = 3;
    ReachHistory history(store, log, options, [] { return std::int64_t{1000}; });
    // Not started: nothing is written, as with a store out of reach.
    history.Changed({{"a", 1, "silent"}, {"a", 2, "reachable"}});
    history.Changed({{"a", 3, "silent"}, {"a", 4, "reachable"}});  // past the bound
    history.Changed({{"a", 5, "gone"}});
    history.Start();
    history.Flush();
    EXPECT_EQ(history.Of("a", 0), (R{{"a", 1, "silent"}, {"a", 2, "reachable"}, {"a", 5, "gone"}}));
}

// The SVG's drawing: the strip is 1000 units wide over its span.
constexpr std::int64_t kHour = 3600 * 1000LL;

StripInput Day(std::string id) {
    StripInput in;
    in.id = std::move(id);
    in.now = 1'800'000'000'000LL;
    // Reachable from before the span until 12 h ago, silent for 6 h, gone since.
    in.changes = {{in.id, in.now - 30 * kHour, "reachable"},
                  {in.id, in.now - 12 * kHour, "silent"},
                  {in.id, in.now - 6 * kHour, "gone"}};
    StripWake back;
    back.at = in.now - 18 * kHour;
    back.backAfter = 41'200;
    StripWake lost;
    lost.at = in.now - 3 * kHour;
    lost.notBack = true;
    in.wakes = {back, lost};
    return in;
}

// Each <rect> of a class as "x width height".
std::vector<std::string> Rects(const std::string& svg, const std::string& cls) {
    std::vector<std::string> out;
    const std::regex rect(
        "<rect class=\"" + cls +
        "\" x=\"([0-9.]+)\" y=\"[0-9.]+\" width=\"([0-9.]+)\" height=\"([0-9.]+)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), rect); it != std::sregex_iterator();
         ++it) {
        out.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
    }
    return out;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(DayStrip, SegmentsSitAtTheirTimesAndWakesSayHowLongTheReturnTook) {
    const std::string svg = DayStripSvg(Day("pc-1"), 24h);
    // A day is 1000 wide: 12 h reachable from the left edge (the lead before the span is
    // cut at it), 6 h silent at half height, 6 h gone as a thin line.
    EXPECT_EQ(Rects(svg, "reach-yes"), std::vector<std::string>{"0 500 30"});
    EXPECT_EQ(Rects(svg, "reach-silent"), std::vector<std::string>{"500 250 15"});
    EXPECT_EQ(Rects(svg, "reach-gone"), std::vector<std::string>{"750 250 3.6"});
    // Wakes 18 h and 3 h ago: at 250 and 875, labelled with the return or its absence.
    EXPECT_NE(svg.find("<line x1=\"250\""), std::string::npos) << svg;
    EXPECT_NE(svg.find("came back after 41 s</title>"), std::string::npos) << svg;
    EXPECT_NE(svg.find(">41 s</text>"), std::string::npos) << svg;
    EXPECT_NE(svg.find("<line x1=\"875\""), std::string::npos) << svg;
    EXPECT_NE(svg.find(">not back</text>"), std::string::npos) << svg;
    EXPECT_NE(svg.find("role=\"img\""), std::string::npos);
    EXPECT_NE(svg.find("aria-label=\"Reachability of pc-1 over the last 24 hours: reachable "
                       "50% of the time, 2 wakes, the last not back\""),
              std::string::npos)
        << svg;
    EXPECT_NE(svg.find("viewBox=\"0 0 1000 "), std::string::npos);

    // Over seven days the same day is the last seventh; the wake 18 h ago still shows.
    const std::string week = DayStripSvg(Day("pc-1"), 24h * 7);
    EXPECT_EQ(Rects(week, "reach-yes"), std::vector<std::string>{"821.4 107.1 30"});
    EXPECT_NE(week.find(">-7 d</text>"), std::string::npos) << week;
    // Before the first change on record nothing is drawn.
    StripInput late = Day("pc-1");
    late.changes.erase(late.changes.begin());
    EXPECT_TRUE(Rects(DayStripSvg(late, 24h), "reach-yes").empty());
    EXPECT_EQ(Rects(DayStripSvg(late, 24h), "reach-silent"),
              std::vector<std::string>{"500 250 15"});

    // The small one: the same day, no labels.
    const std::string small = SmallStripSvg(Day("pc-1"));
    EXPECT_EQ(Rects(small, "reach-yes"), std::vector<std::string>{"0 500 16"});
    EXPECT_EQ(small.find("<text"), std::string::npos);
    EXPECT_NE(small.find("<line x1=\"250\""), std::string::npos) << small;
    EXPECT_NE(small.find("<line x1=\"875\""), std::string::npos) << small;
    // Named as a whole only, by a name that says how the last wake went.
    EXPECT_EQ(Count(small, "<title>"), 0u) << small;
    EXPECT_EQ(Count(small, "aria-label=\"Reachability of pc-1 over the last 24 hours"), 1u);
    StripInput returned = Day("pc-1");
    returned.wakes.pop_back();
    EXPECT_NE(SmallStripSvg(returned).find("1 wake, the last came back after 41 s\""),
              std::string::npos);
}

// The largest size the console's stylesheet gives a strip's labels, in the drawing's units.
double LargestLabelSize() {
    const std::string css(AdminStyle());
    const std::regex rule("\\.strip text\\.strip-label \\{ font-size: ([0-9.]+)px; \\}");
    double largest = 0;
    for (auto it = std::sregex_iterator(css.begin(), css.end(), rule); it != std::sregex_iterator();
         ++it) {
        largest = std::max(largest, std::stod((*it)[1].str()));
    }
    return largest;
}

// Each label as "x y" and whether it hangs below its y (the time axis) or sits on it.
struct Label {
    double x;
    double y;
    bool hanging;
    std::string text;
};
std::vector<Label> Labels(const std::string& svg) {
    std::vector<Label> out;
    const std::regex label(
        "<text class=\"strip-label[^\"]*\" x=\"([0-9.]+)\" y=\"([0-9.]+)\"( "
        "dominant-baseline=\"hanging\")?[^>]*>([^<]*)</text>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), label);
         it != std::sregex_iterator(); ++it) {
        out.push_back({std::stod((*it)[1].str()), std::stod((*it)[2].str()), (*it)[3].matched,
                       (*it)[4].str()});
    }
    return out;
}

// Each wake's label as "x class anchor", left to right.
std::vector<std::string> WakeLabels(const std::string& svg) {
    std::vector<std::string> out;
    const std::regex label(
        "<text class=\"([^\"]+)\" x=\"([0-9.]+)\" y=\"[0-9.]+\" "
        "text-anchor=\"([a-z]+)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), label);
         it != std::sregex_iterator(); ++it) {
        out.push_back((*it)[2].str() + " " + (*it)[1].str() + " " + (*it)[3].str());
    }
    return out;
}

TEST(DayStrip, WakeLabelsCloseTogetherGiveWayAndThoseAtTheEndsRunInwards) {
    StripInput in = Day("pc-1");
    const auto wake = [&](double hoursAgo, bool back) {
        StripWake w;
        w.at = in.now - static_cast<std::int64_t>(hoursAgo * kHour);
        if (back) {
            w.backAfter = 41'000;
        } else {
            w.notBack = true;
        }
        return w;
    };
    // 23.9 h ago at the left end; 12 h; 11.5 h (on top of it at any size); 10 h (clear of
    // it at the wide size, not at the phone's); 8 h (clear); 3 min ago at the right end.
    in.wakes = {wake(23.9, false), wake(12, true), wake(11.5, true),
                wake(10, true),    wake(8, true),  wake(0.05, false)};
    const std::string svg = DayStripSvg(in, 24h);
    EXPECT_EQ(WakeLabels(svg),
              (std::vector<std::string>{"4.2 strip-label start", "500 strip-label middle",
                                        "583.3 strip-label strip-label-roomy middle",
                                        "666.7 strip-label middle", "997.9 strip-label end"}))
        << svg;
    // The wake history reads newest first: the same picture, named after the latest wake.
    StripInput newestFirst = in;
    std::reverse(newestFirst.wakes.begin(), newestFirst.wakes.end());
    EXPECT_EQ(DayStripSvg(newestFirst, 24h), svg);
    EXPECT_NE(svg.find("6 wakes, the last not back\""), std::string::npos) << svg;
    StripInput lastBack = Day("pc-1");
    lastBack.wakes = {wake(1, true), wake(20, false)};  // newest first
    EXPECT_NE(SmallStripSvg(lastBack).find("2 wakes, the last came back after 41 s\""),
              std::string::npos);
    // The crowded-out wake keeps its mark and its words.
    EXPECT_NE(svg.find("<line x1=\"520.8\""), std::string::npos) << svg;
    EXPECT_EQ(Count(svg, "came back after 41 s</title>"), 4u) << svg;
    // The stylesheet hides the marked label where the phone's size would overlap.
    EXPECT_NE(std::string(AdminStyle()).find(".strip text.strip-label-roomy { display: none; }"),
              std::string::npos);
}

TEST(DayStrip, LabelsHaveRoomAtThePhoneSizeAboveAndBelowTheBar) {
    // The phone's size is some three times the desktop's, so that 1000 units across ~360 px
    // still give labels of about 12 px.
    const double size = LargestLabelSize();
    ASSERT_GE(size * 366 / 1000, 11.0) << "the phone's label size in the stylesheet";
    for (const auto span : {24h, 24h * 7}) {
        const std::string svg = DayStripSvg(Day("pc-1"), span);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(svg, m, std::regex("viewBox=\"0 0 1000 ([0-9.]+)\"")));
        const double height = std::stod(m[1].str());
        ASSERT_TRUE(std::regex_search(
            svg, m,
            std::regex("<rect class=\"strip-frame\" x=\"0\" y=\"([0-9.]+)\" width=\"1000\" "
                       "height=\"([0-9.]+)\"")));
        const double top = std::stod(m[1].str());
        const double foot = top + std::stod(m[2].str());
        std::vector<std::string> axis;
        std::vector<std::string> wakes;
        for (const Label& l : Labels(svg)) {
            if (l.hanging) {
                // Under the bar, its descent inside the picture.
                EXPECT_GT(l.y, foot) << l.text;
                EXPECT_LE(l.y + 1.25 * size, height) << l.text;
                axis.push_back(l.text + "@" + std::to_string(static_cast<int>(l.x)));
            } else {
                // Over the bar, its ascent inside the picture.
                EXPECT_LT(l.y, top) << l.text;
                EXPECT_GE(l.y - size, 0) << l.text;
                wakes.push_back(l.text + "@" + std::to_string(static_cast<int>(l.x)));
            }
        }
        // Over a week the two wakes are 15 h apart: the later label would overlap.
        const std::vector<std::string> expected =
            span == 24h ? std::vector<std::string>{"41 s@250", "not back@875"}
                        : std::vector<std::string>{"41 s@892"};
        EXPECT_EQ(wakes, expected) << svg;
        if (span == 24h) {
            EXPECT_EQ(axis, (std::vector<std::string>{"-24 h@0", "-18 h@250", "-12 h@500",
                                                      "-6 h@750", "now@1000"}));
        } else {
            EXPECT_EQ(axis.size(), 8u);
            EXPECT_EQ(axis.front(), "-7 d@0");
            EXPECT_EQ(axis.back(), "now@1000");
        }
    }
}

// Parses `svg` with Python's XML parser; its complaint, or "" when the SVG is well formed.
std::string XmlProblem(const std::string& svg) {
    const std::string dir = vantoro::test::MakeTempDir("day-strip");
    const std::string file = dir + "/strip.svg";
    std::ofstream(file) << svg;
    const std::string command =
        "python3 -c 'import sys, xml.etree.ElementTree as E; "
        "r = E.parse(sys.argv[1]).getroot(); "
        "assert r.tag == \"{http://www.w3.org/2000/svg}svg\", r.tag; "
        "assert not any(\"style\" in e.attrib for e in r.iter()), \"style\"; "
        "assert not any(e.tag.endswith(\"script\") for e in r.iter()), \"script\"; "
        "print(r.get(\"aria-label\"))' " +
        file + " > " + dir + "/out 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(dir + "/out");
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : out;
}

TEST(DayStrip, IsWellFormedSvgWithAnIdentifierEscaped) {
    const std::string evil = std::string("a<&\"'b\x01\xff", 8);
    for (const std::string& svg :
         {DayStripSvg(Day(evil), 24h), DayStripSvg(Day(evil), 24h * 7), SmallStripSvg(Day(evil))}) {
        EXPECT_EQ(XmlProblem(svg), "") << svg;
        EXPECT_EQ(svg.find("a<"), std::string::npos);
        // Bytes XML cannot hold are written as the operator sees them everywhere else.
        EXPECT_NE(svg.find("Reachability of a&lt;&amp;&quot;&#39;b%01%FF over"), std::string::npos)
            << svg;
        EXPECT_EQ(svg.find("style="), std::string::npos);
        EXPECT_EQ(svg.find("<script"), std::string::npos);
    }
}

}  // namespace
}  // namespace vantoro::regserver::test
