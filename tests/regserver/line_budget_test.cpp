// The budget of log lines (and audit rows) for what anyone can cause by the hundred.
#include "regserver/core/line_budget.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/test_certs.h"

namespace vantoro::regserver {
namespace {

using namespace std::chrono_literals;

TEST(LineBudget, SoManyPerWindowThenTheCountWhenTheNextOneOpens) {
    LineBudget budget(3, 200ms);
    long leftOut = -1;
    int taken = 0;
    for (int i = 0; i < 10; ++i) {
        taken += budget.Take(leftOut) ? 1 : 0;
        // leftOut stays 0 for all ten calls, even after refusals begin: the refused count is only
        // handed over once the next window opens.
        EXPECT_EQ(leftOut, 0) << i;
    }
    EXPECT_EQ(taken, 3);
    // Sleeping past the 200 ms window lets the budget open a new window.
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(budget.Take(leftOut));
    // Of ten calls, 3 were taken and 7 refused; the first take of the new window reports that 7
    // once.
    EXPECT_EQ(leftOut, 7);
    EXPECT_TRUE(budget.Take(leftOut));
    // Having been reported, the refused count starts again from zero.
    EXPECT_EQ(leftOut, 0);
}

TEST(BudgetedLog, WritesTheLinesWithinTheBudgetAndOneCountForTheRest) {
    const std::string dir = vantoro::test::MakeTempDir("line-budget");
    Log log;
    std::string error;
    ASSERT_TRUE(log.OpenFile(dir + "/server.log", error)) << error;
    // Two lines per 200 ms window; the given text follows the count of lines left out.
    BudgetedLog refusals(log, 2, 200ms, "more refusals were not logged");
    for (int i = 0; i < 5; ++i) {
        refusals.Write("refused " + std::to_string(i));
    }
    std::this_thread::sleep_for(250ms);
    // The first write of the new window first logs "3 more refusals were not logged" (5 written
    // minus 2 kept), then its own line.
    refusals.Write("refused again");
    std::ifstream in(dir + "/server.log");
    std::ostringstream text;
    text << in.rdbuf();
    const std::string written = text.str();
    EXPECT_NE(written.find("refused 0\n"), std::string::npos) << written;
    EXPECT_NE(written.find("refused 1\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("refused 2\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("refused 4\n"), std::string::npos) << written;
    const std::size_t count = written.find("3 more refusals were not logged\n");
    ASSERT_NE(count, std::string::npos) << written;
    EXPECT_LT(count, written.find("refused again\n")) << written;
}

}  // namespace
}  // namespace vantoro::regserver
