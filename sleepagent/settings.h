// The sleep agent's settings: which server to register with, under which identifier, and
// whether the controller answers the server's wake with an acknowledgement.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vantoro {

// logind lets a delay inhibitor hold a sleep for 5 s by default (InhibitDelayMaxSec):
// the arming and registration must be done well inside that.
inline constexpr std::chrono::milliseconds kDefaultArmingBudget{4000};
inline constexpr std::chrono::milliseconds kLeastArmingBudget{500};
inline constexpr std::chrono::milliseconds kMostArmingBudget{4500};

// The budgets a platform allows: what a settings file may ask for, and what it gets when
// it asks for nothing.
struct BudgetRange {
    std::chrono::milliseconds least;
    std::chrono::milliseconds most;
    std::chrono::milliseconds fallback;
};
inline constexpr BudgetRange kLogindBudgetRange{kLeastArmingBudget, kMostArmingBudget,
                                                kDefaultArmingBudget};

struct AgentSettings {
    std::string server;  // UTF-8, as the dialog's Server field would hold it
    std::string id;      // UTF-8, as the dialog's ID field would hold it
    bool ack = false;    // the dialog's check box, unticked by default there too
    std::chrono::milliseconds budget = kDefaultArmingBudget;
    // The controller library's absolute path; empty: the loader's search path.
    std::string controllerLibrary{};
    // Whether an "IDExist" answer may be overwritten although this computer does not
    // remember leaving that registration: the dialog asks its user, the agent has none.
    bool overwrite = false;
};

// Lines "key = value"; blank lines and lines starting with '#' are skipped. Keys: server,
// id (both required; the id at most 28 bytes), ack (yes or no), budget_ms (within `range`;
// 500 to 4500 under logind), controller_library (an absolute path), overwrite (yes or no). nullopt
// with `error` naming the line and what is wrong with it.
std::optional<AgentSettings> ParseSettings(std::string_view text, std::string& error,
                                           const BudgetRange& range = kLogindBudgetRange);

}  // namespace vantoro
