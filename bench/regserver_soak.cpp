// regserver-soak: arm/withdraw cycles of the real client stack (SendRegistrationRequest
// over the system's HTTPS transport) against a running server; after every step the
// database must hold exactly what the answers said, and the server's memory and
// descriptors must end where they stood once warmed up.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "arming/records.h"
#include "bench/bench_net.h"
#include "registration/registration.h"

namespace {

using namespace vantoro;
using namespace vantoro::bench;

// Anything the client would show a person is a failure of the cycle.
class CountingPrompts final : public UserPrompts {
  public:
    // Each UTF-16 unit is narrowed into one char for the report; counting is what fails the soak.
    void ShowMessage(std::u16string_view text) override {
        ++shown;
        last.assign(text.begin(), text.end());
    }
    // Always answers Cancel, so a question never lets the client carry on as if a person agreed.
    bool AskOkCancel(std::u16string_view text, std::u16string_view) override {
        ++asked;
        last.assign(text.begin(), text.end());
        return false;
    }
    long shown = 0;
    long asked = 0;
    std::string last;
};

// Relative band around base: base 200 with fraction 0.01 accepts 198 to 202. A base of 0 or less
// always fails.
bool Within(long base, long now, double fraction) {
    return base > 0 && now >= 0 &&
           std::fabs(static_cast<double>(now - base)) <= fraction * static_cast<double>(base);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string dbPath;
    pid_t pid = 0;
    int cycles = 1000;
    int warmup = 100;
    double tolerance = 0.01;
    CLI::App app{"Soak of the real client stack against vantoro-regserver"};
    app.add_option("--port", port, "the server's port on localhost")->required();
    app.add_option("--db", dbPath, "the server's database (read-only)")->required();
    app.add_option("--pid", pid, "the server's process")->required();
    app.add_option("--cycles", cycles)->check(CLI::Range(1, 100000));
    app.add_option("--warmup", warmup, "cycles before the baseline sample")
        ->check(CLI::Range(0, 100000));
    app.add_option("--tolerance", tolerance, "allowed drift of memory and descriptors")
        ->check(CLI::Range(0.0, 1.0));
    CLI11_PARSE(app, argc, argv);
    // Capped at a tenth of the cycles (500 cycles give at most 50), so it stays below cycles and
    // the baseline is always taken.
    warmup = std::min(warmup, cycles / 10);
    // Only checks that the variable is set, not what it points to.
    if (!std::getenv("SSL_CERT_FILE")) {
        std::fprintf(stderr, "regserver-soak: set SSL_CERT_FILE to the server's CA\n");
        return 2;
    }

    const std::string url = "https://localhost:" + std::to_string(port) + "/wowinfo.php";
    const std::u16string wurl(url.begin(), url.end());
    CountingPrompts prompts;
    long sleeps = 0;
    // Counts each wait between attempts, so sleeps is the number of retries across all requests.
    RegistrationPorts ports{SystemTransport(), prompts, [&](int ms) {
                                ++sleeps;  // a retry: the first attempt failed
                                SystemSleep(ms);
                            }};
    const std::string prefix = "S" + std::to_string(::getpid() % 100000) + "-";
    long armFailed = 0, withdrawFailed = 0, lost = 0, duplicated = 0, notRemoved = 0;
    // base equals first until the warmup cycle replaces it, which happens even when warmup is 0.
    ProcessSample first = SampleProcess(pid), base = first;
    for (int i = 0; i < cycles; ++i) {
        if (i == warmup) {
            // Both samples are taken once the last exchange's connection has closed.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            base = SampleProcess(pid);
        }
        const std::string id = prefix + std::to_string(i);
        const std::span<const std::uint8_t> idBytes(
            reinterpret_cast<const std::uint8_t*>(id.data()), id.size());
        ArmingRecords records;
        // The second argument alternates with the cycle's parity, so both forms of the records are
        // exercised.
        if (BuildArmingRecords(idBytes, i % 2 == 1, SystemRandom(), records) != BuildStatus::Ok) {
            std::fprintf(stderr, "regserver-soak: cannot build the records of %s\n", id.c_str());
            return 2;
        }
        // Any nonzero return counts as a failed arm.
        armFailed += SendRegistrationRequest(wurl, records.body, records.body.length, ports) != 0;
        std::string error;
        // StoredIds matches by prefix, so "S42-1" also returns "S42-10"; the equality count below
        // keeps only this cycle's row.
        auto rows = StoredIds(dbPath, id, error);
        if (!rows) {
            std::fprintf(stderr, "regserver-soak: %s\n", error.c_str());
            return 2;
        }
        std::size_t exact = 0;
        for (const std::string& r : *rows) {
            exact += r == id;
        }
        // No exact row after the arm counts as lost, more than one as duplicated.
        lost += exact == 0;
        duplicated += exact > 1;
        RegistrationBody withdrawal;
        BuildWithdrawalBody(idBytes, withdrawal);
        withdrawFailed += SendRegistrationRequest(wurl, withdrawal, withdrawal.length, ports) != 0;
        rows = StoredIds(dbPath, id, error);
        if (!rows) {
            std::fprintf(stderr, "regserver-soak: %s\n", error.c_str());
            return 2;
        }
        // Every row still equal to the id after the withdrawal counts.
        for (const std::string& r : *rows) {
            notRemoved += r == id;
        }
    }
    std::string error;
    // Any row of this run still present, across all cycles.
    const auto left = StoredIds(dbPath, prefix, error);
    // Same pause as before the baseline, so both samples are taken alike.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ProcessSample last = SampleProcess(pid);
    std::printf(
        "soak: %d cycles, arm failed %ld, withdraw failed %ld, retries %ld, messages "
        "shown %ld, asked %ld%s%s\n",
        cycles, armFailed, withdrawFailed, sleeps, prompts.shown, prompts.asked,
        prompts.last.empty() ? "" : "; last: ", prompts.last.c_str());
    std::printf("rows: lost %ld, duplicated %ld, not removed %ld, left at end %zu\n", lost,
                duplicated, notRemoved, left ? left->size() : 0);
    std::printf("server at start %s\n", Describe(first).c_str());
    std::printf("server after %d %s\n", warmup, Describe(base).c_str());
    std::printf("server at end   %s\n", Describe(last).c_str());
    const bool rssFlat = Within(base.rssKiB, last.rssKiB, tolerance);
    const bool fdsFlat = Within(base.fds, last.fds, tolerance);
    std::printf(
        "RESULT soak cycles=%d failed=%ld lost=%ld duplicated=%ld left=%zu rss_drift=%.2f%% "
        "fd_drift=%ld flat=%d\n",
        cycles, armFailed + withdrawFailed, lost, duplicated, left ? left->size() : 0,
        base.rssKiB > 0 ? 100.0 * static_cast<double>(last.rssKiB - base.rssKiB) /
                              static_cast<double>(base.rssKiB)
                        : 0.0,
        last.fds - base.fds, rssFlat && fdsFlat);
    // Passes only with no failed request, no row problem, an empty database after a readable final
    // query, no prompt shown or asked, and memory and descriptors inside the tolerance.
    const bool ok = armFailed + withdrawFailed + lost + duplicated + notRemoved == 0 && left &&
                    left->empty() && prompts.shown + prompts.asked == 0 && rssFlat && fdsFlat;
    return ok ? 0 : 1;
}
