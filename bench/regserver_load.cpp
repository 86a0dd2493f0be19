// regserver-load: honest clients doing register+withdraw over fresh TLS connections, each
// from its own loopback source address, optionally beside abusive connections (slowloris,
// silent TLS, half-done handshakes); prints latency figures and failures, samples the
// server's memory and descriptors, and checks its database holds none of our rows.
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_net.h"

namespace {

using namespace vantoro::bench;
using vantoro::UniqueFd;
using Clock = std::chrono::steady_clock;

// RandomPattern fills each of its 16 characters with an independent uniform pick from this set.
constexpr std::string_view kPatternChars =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy";

// Filled by main from the command line; the defaults hold when a flag is absent, and main sets
// prefix itself from the process id.
struct Options {
    std::uint16_t port = 0;
    std::string caFile;
    std::string dbPath;
    pid_t pid = 0;
    int clients = 50;
    int seconds = 60;
    // Caps the register+withdraw cycles of one honest client, not the total across clients.
    long maxAttempts = 1'000'000;  // per client
    int thinkMs = 0;
    int slowloris = 0;
    int silent = 0;
    int halfDone = 0;
    int dripSeconds = 4;
    // Starts every identifier this run sends, so StoredIds can find this run's rows and no one
    // else's.
    std::string prefix;
};

// What every honest client adds up.
struct Tally {
    // Guards every field below; each HonestClient locks it exactly once, when it merges its local
    // counts after its last cycle.
    std::mutex mutex;
    std::vector<double> latencyMs;
    // Indexed by an Outcome cast to size_t, with Outcome::Count as the array's length.
    std::array<long, static_cast<std::size_t>(Outcome::Count)> outcomes{};
    long wrongAnswers = 0;  // answered, but not 200 "Success"
    long duplicates = 0;    // "IDExist" for an identifier only this client ever used
    // Identifiers whose withdrawal did not end in 200 "Success", including ones whose registration
    // may never have been stored; main retries each once.
    std::vector<std::string> unwithdrawn;
    std::string lastWrong;
};

// Shared by every honest thread and by main's retries, so each exchange draws its own loopback
// source through LoopbackSource; the abusers number theirs from 5,000,000 instead.
std::atomic<std::uint64_t> nextSource{0};

std::string RandomPattern(std::mt19937& rng) {
    std::string p(16, '0');
    std::uniform_int_distribution<std::size_t> pick(0, kPatternChars.size() - 1);
    for (char& c : p) {
        c = kPatternChars[pick(rng)];
    }
    return p;
}

void HonestClient(int index, const Options& o, SSL_CTX* ctx, Clock::time_point end, Tally& tally) {
    // Seeded from the index alone, so a given client sends the same patterns on every run; index 2
    // gives 2*7919+17 = 15855.
    std::mt19937 rng(static_cast<std::uint32_t>(index * 7919 + 17));
    std::vector<double> latencies;
    std::array<long, static_cast<std::size_t>(Outcome::Count)> outcomes{};
    long wrong = 0;
    long duplicates = 0;
    std::string lastWrong;
    std::vector<std::string> unwithdrawn;
    const Budgets budgets;
    // Each call opens a fresh connection from a fresh source. success is set only by 200 with body
    // "Success". Latency is recorded for every answered exchange, wrong answers included, and
    // divided by 1000 to match latencyMs.
    auto post = [&](const std::string& form, bool& success) {
        const Exchange ex = PostForm(ctx, o.port, LoopbackSource(nextSource++), form, budgets);
        ++outcomes[static_cast<std::size_t>(ex.outcome)];
        success = false;
        if (ex.outcome != Outcome::Answered) {
            return;
        }
        latencies.push_back(static_cast<double>(ex.latency.count()) / 1000.0);
        if (ex.status == 200 && ex.body == "Success") {
            success = true;
            return;
        }
        ++wrong;
        if (ex.body == "IDExist") {
            ++duplicates;
        }
        // Keeps at most 80 body characters, and only the latest wrong answer of this client.
        lastWrong = std::to_string(ex.status) + " " + ex.body.substr(0, 80);
    };
    // The clock is checked only before a cycle, so a cycle begun just before end still runs both
    // of its exchanges.
    for (long seq = 0; seq < o.maxAttempts && Clock::now() < end; ++seq) {
        // Unique within a run: prefix "L1234-", client 3 and cycle 7 give "L1234-3-7".
        const std::string id = o.prefix + std::to_string(index) + "-" + std::to_string(seq);
        std::string form = "ID=" + id + "&KAP=" + RandomPattern(rng) + "&WKP=" + RandomPattern(rng);
        // Odd cycles add a third pattern, so half the registrations carry AKP and half do not.
        if (seq % 2 == 1) {
            form += "&AKP=" + RandomPattern(rng);
        }
        bool registered = false;
        post(form, registered);
        // Withdrawn even when the registration went unanswered: it may have been stored.
        bool withdrawn = false;
        post("RID=" + id, withdrawn);
        // Whether the registration succeeded does not matter here; only an unsuccessful withdrawal
        // puts the id on the retry list.
        if (!withdrawn) {
            unwithdrawn.push_back(id);
        }
        if (o.thinkMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(o.thinkMs));
        }
    }
    std::lock_guard lock(tally.mutex);
    tally.latencyMs.insert(tally.latencyMs.end(), latencies.begin(), latencies.end());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        tally.outcomes[i] += outcomes[i];
    }
    tally.wrongAnswers += wrong;
    tally.duplicates += duplicates;
    // Overwritten only by a client that saw a wrong answer; the last such client to merge wins.
    if (!lastWrong.empty()) {
        tally.lastWrong = lastWrong;
    }
    tally.unwithdrawn.insert(tally.unwithdrawn.end(), unwithdrawn.begin(), unwithdrawn.end());
}

// One abusive connection, reopened whenever the server drops it.
struct AbuseConn {
    // The order matters: a Kind cast to size_t indexes the AbuseStats arrays, and main casts
    // indexes back to Kind for KindName and prints drips for index 0 only.
    enum class Kind { Slowloris, SilentTls, TcpOnly, HelloOnly } kind;
    std::uint32_t source = 0;
    UniqueFd fd;
    // Stays empty for TcpOnly, which never starts TLS.
    Ssl ssl;
    // Only Slowloris sets or reads it.
    Clock::time_point nextDrip{};
};

// One per Kind, summed over every connection of that kind and every abuser thread.
struct AbuseStats {
    long opened = 0;
    long openFailed = 0;
    long droppedByServer = 0;
    long dripped = 0;
};

const char* KindName(AbuseConn::Kind k) {
    switch (k) {
        case AbuseConn::Kind::Slowloris:
            return "slowloris";
        case AbuseConn::Kind::SilentTls:
            return "silent-tls";
        case AbuseConn::Kind::TcpOnly:
            return "tcp-only";
        case AbuseConn::Kind::HelloOnly:
            return "hello-only";
    }
    return "?";
}

// Drops any previous connection, then reconnects from the same source. On false, c is left without
// a descriptor, so the next pass of Abuse tries again.
bool Open(AbuseConn& c, const Options& o, SSL_CTX* ctx) {
    c.ssl.reset();
    c.fd.Reset();
    // ConnectFrom needs somewhere to write its outcome, but only the descriptor is checked here.
    Outcome out = Outcome::Answered;
    UniqueFd fd = ConnectFrom(c.source, o.port, std::chrono::milliseconds(1000), out);
    if (fd.get() < 0) {
        return false;
    }
    if (c.kind != AbuseConn::Kind::TcpOnly) {
        Ssl ssl(SSL_new(ctx));
        SSL_set_fd(ssl.get(), fd.get());
        SSL_set_tlsext_host_name(ssl.get(), "localhost");
        if (c.kind == AbuseConn::Kind::HelloOnly) {
            SSL_connect(ssl.get());  // sends the ClientHello, then would wait: never resumed
        } else {
            if (Handshake(ssl.get(), fd.get(), std::chrono::milliseconds(1000)) != 1) {
                return false;
            }
            // The header is opened but never finished, and no blank line follows, so the request
            // never completes; Abuse then adds one byte per dripSeconds.
            if (c.kind == AbuseConn::Kind::Slowloris) {
                const std::string_view start = "POST /wowinfo.php HTTP/1.1\r\nX-Pad: ";
                if (SSL_write(ssl.get(), start.data(), static_cast<int>(start.size())) <= 0) {
                    return false;
                }
                c.nextDrip = Clock::now() + std::chrono::seconds(o.dripSeconds);
            }
        }
        // Moved into c only once every step succeeded; an early return destroys the local Ssl and
        // descriptor instead.
        c.ssl = std::move(ssl);
    }
    c.fd = std::move(fd);
    return true;
}

// True while the server keeps the connection open; drains whatever it sent.
bool StillOpen(AbuseConn& c) {
    // A zero timeout makes this a non-blocking check: no event at all counts as still open.
    pollfd p{c.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
        return true;
    }
    if (p.revents & (POLLHUP | POLLERR)) {
        return false;
    }
    char buf[4096];
    // A connection that finished TLS is read through it: application data means open, WANT_READ or
    // WANT_WRITE means nothing complete yet, any other result (close or error) means dropped.
    // HelloOnly never finished its handshake, so it falls through to a raw recv.
    if (c.ssl && c.kind != AbuseConn::Kind::HelloOnly) {
        const int n = SSL_read(c.ssl.get(), buf, sizeof buf);
        if (n > 0) {
            return true;
        }
        const int err = SSL_get_error(c.ssl.get(), n);
        return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
    }
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    // recv returning 0 is an orderly close by the server, so it counts as dropped.
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// One of `parts` abusers, holding every parts-th connection of the mix.
void Abuse(const Options& o, SSL_CTX* ctx, Clock::time_point end, int part, int parts,
           std::mutex& statsMutex, std::array<AbuseStats, 4>& total) {
    std::array<AbuseStats, 4> stats{};
    std::vector<AbuseConn> conns;
    // Every thread numbers all connections the same way from here and keeps only those whose
    // number modulo parts equals part; with 32 parts, 5,000,000 % 32 = 0 puts the first connection
    // on part 0.
    std::uint64_t source = 5'000'000;  // far from the honest clients' addresses
    // The kinds interleaved, so every kind is in place early, whatever the pace.
    const std::array<std::pair<AbuseConn::Kind, int>, 4> mix = {{
        {AbuseConn::Kind::Slowloris, o.slowloris},
        {AbuseConn::Kind::SilentTls, o.silent},
        {AbuseConn::Kind::TcpOnly, o.halfDone / 2},
        {AbuseConn::Kind::HelloOnly, o.halfDone - o.halfDone / 2},
    }};
    // TcpOnly is left out because halfDone/2 never exceeds the HelloOnly share; halfDone = 5 gives
    // 2 TcpOnly and 3 HelloOnly.
    const int most = std::max({o.slowloris, o.silent, o.halfDone - o.halfDone / 2});
    // Round i takes the i-th connection of each kind that still has one; slowloris 2 and silent 1
    // number them slowloris, silent, slowloris.
    for (int i = 0; i < most; ++i) {
        for (const auto& [kind, count] : mix) {
            if (i < count) {
                if (static_cast<int>(source % static_cast<std::uint64_t>(parts)) == part) {
                    conns.push_back(AbuseConn{kind, LoopbackSource(source), UniqueFd(), Ssl(), {}});
                }
                ++source;
            }
        }
    }
    while (Clock::now() < end) {
        // First the held connections (drops noticed, drips on time), then reopening,
        // which may wait on handshakes, for at most a second per pass.
        for (AbuseConn& c : conns) {
            auto& s = stats[static_cast<std::size_t>(c.kind)];
            // Checked before the drip so no byte is written to a connection the server already
            // closed.
            if (c.fd.get() >= 0 && !StillOpen(c)) {
                ++s.droppedByServer;
                c.fd.Reset();
            }
            if (c.fd.get() >= 0 && c.kind == AbuseConn::Kind::Slowloris &&
                Clock::now() >= c.nextDrip) {
                if (SSL_write(c.ssl.get(), "a", 1) == 1) {
                    ++s.dripped;
                }
                // Rescheduled even when the write failed.
                c.nextDrip = Clock::now() + std::chrono::seconds(o.dripSeconds);
            }
        }
        // The deadline is checked only before each Open, so one slow Open (connect and handshake
        // each up to a second) can run past it.
        const auto reopenUntil = std::min(end, Clock::now() + std::chrono::seconds(1));
        for (AbuseConn& c : conns) {
            if (Clock::now() >= reopenUntil) {
                break;
            }
            if (c.fd.get() < 0) {
                auto& s = stats[static_cast<std::size_t>(c.kind)];
                if (Open(c, o, ctx)) {
                    ++s.opened;
                } else {
                    ++s.openFailed;
                }
            }
        }
        // Sets how often drops are noticed and drips come due, at the cost of drips running up to
        // this late.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::lock_guard lock(statsMutex);
    for (std::size_t k = 0; k < stats.size(); ++k) {
        total[k].opened += stats[k].opened;
        total[k].openFailed += stats[k].openFailed;
        total[k].droppedByServer += stats[k].droppedByServer;
        total[k].dripped += stats[k].dripped;
    }
}

// Each honest exchange and each abusive connection holds a descriptor. The soft limit goes up to
// the hard one; a failure is ignored and later shows as failed connections.
void RaiseFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // pid 123456 gives "L23456-"; two runs whose process ids agree modulo 100000 share a prefix.
    o.prefix = "L" + std::to_string(::getpid() % 100000) + "-";
    CLI::App app{"Load and abuse bench for vantoro-regserver"};
    app.add_option("--port", o.port, "the server's port on 127.0.0.1")->required();
    app.add_option("--ca", o.caFile, "CA file that signed the server's certificate")->required();
    app.add_option("--db", o.dbPath, "the server's database, read afterwards (read-only)");
    app.add_option("--pid", o.pid, "the server's process, sampled for memory and descriptors");
    app.add_option("--clients", o.clients, "honest clients at once")->check(CLI::Range(1, 2000));
    app.add_option("--seconds", o.seconds, "how long")->check(CLI::Range(1, 600));
    app.add_option("--max-cycles", o.maxAttempts, "register+withdraw cycles per client at most")
        ->check(CLI::Range(1L, 10'000'000L));
    app.add_option("--think-ms", o.thinkMs, "pause after each cycle")->check(CLI::Range(0, 60000));
    app.add_option("--slowloris", o.slowloris, "connections sending a header byte now and then")
        ->check(CLI::Range(0, 5000));
    app.add_option("--silent-tls", o.silent, "connections that finish TLS and send nothing")
        ->check(CLI::Range(0, 5000));
    app.add_option("--half-done", o.halfDone,
                   "connections left mid-handshake (half TCP only, half after the ClientHello)")
        ->check(CLI::Range(0, 5000));
    app.add_option("--drip-seconds", o.dripSeconds, "slowloris interval")->check(CLI::Range(1, 60));
    CLI11_PARSE(app, argc, argv);
    // Done before any socket is opened.
    RaiseFileLimit();

    // One client context is shared by every thread.
    SslCtx ctx = MakeClientContext(o.caFile);
    if (!ctx) {
        std::fprintf(stderr, "regserver-load: cannot load %s\n", o.caFile.c_str());
        return 2;
    }
    std::vector<ProcessSample> samples;
    if (o.pid > 0) {
        samples.push_back(SampleProcess(o.pid));
    }
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(o.seconds);
    Tally tally;
    std::array<AbuseStats, 4> abuse{};
    std::mutex abuseMutex;
    // Always 32 threads however few abusive connections there are; a thread with no share only
    // sleeps in its loop until end.
    constexpr int kAbusers = 32;  // handshakes in parallel, so the mix is in place soon
    std::vector<std::thread> threads;
    const bool abusing = o.slowloris + o.silent + o.halfDone > 0;
    if (abusing) {
        for (int part = 0; part < kAbusers; ++part) {
            threads.emplace_back(
                [&, part] { Abuse(o, ctx.get(), end, part, kAbusers, abuseMutex, abuse); });
        }
        // Give the abuse its head start, as an attacker already in place would have.
        std::this_thread::sleep_for(std::chrono::seconds(std::min(5, o.seconds / 4)));
    }
    const auto honestEnd = end;
    for (int i = 0; i < o.clients; ++i) {
        threads.emplace_back([&, i] { HonestClient(i, o, ctx.get(), honestEnd, tally); });
    }
    if (o.pid > 0) {
        // Taken halfway through the whole run, head start included.
        std::this_thread::sleep_until(start + (end - start) / 2);
        samples.push_back(SampleProcess(o.pid));
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    // A withdrawal that went unanswered is retried once, unhurried, so the database check
    // below speaks of the server, not of a lost answer.
    long retried = 0;
    // Run after every thread has joined, one at a time, with wider budgets than the default
    // Budgets used during the run.
    for (const std::string& id : tally.unwithdrawn) {
        const Exchange ex = PostForm(ctx.get(), o.port, LoopbackSource(nextSource++), "RID=" + id,
                                     {std::chrono::milliseconds(5000), std::chrono::seconds(10)});
        // Counts only withdrawals that now succeed.
        retried += ex.outcome == Outcome::Answered && ex.body == "Success";
    }
    if (o.pid > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        samples.push_back(SampleProcess(o.pid));
    }

    // Taking back() as the maximum relies on this sort.
    std::sort(tally.latencyMs.begin(), tally.latencyMs.end());
    long attempts = 0;
    for (long n : tally.outcomes) {
        attempts += n;
    }
    const long answered = tally.outcomes[static_cast<std::size_t>(Outcome::Answered)];
    const long timedOut = tally.outcomes[static_cast<std::size_t>(Outcome::ConnectTimeout)] +
                          tally.outcomes[static_cast<std::size_t>(Outcome::HandshakeTimeout)] +
                          tally.outcomes[static_cast<std::size_t>(Outcome::ReceiveTimeout)];
    // Exchanges, two per cycle, that went unanswered plus those answered wrongly: 1000 attempts,
    // 990 answered, 4 wrong give 14.
    const long failed = attempts - answered + tally.wrongAnswers;
    std::printf("clients %d, %.1f s, %ld attempts (%.0f/s), %ld failed, %ld timed out\n", o.clients,
                elapsed, attempts, static_cast<double>(attempts) / elapsed, failed, timedOut);
    for (std::size_t i = 1; i < tally.outcomes.size(); ++i) {
        if (tally.outcomes[i] > 0) {
            std::printf("  %-18s %ld\n", OutcomeName(static_cast<Outcome>(i)), tally.outcomes[i]);
        }
    }
    if (tally.wrongAnswers > 0) {
        std::printf("  wrong-answer       %ld (IDExist %ld; last: %s)\n", tally.wrongAnswers,
                    tally.duplicates, tally.lastWrong.c_str());
    }
    const auto& l = tally.latencyMs;
    std::printf("latency ms: p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", Quantile(l, 0.5),
                Quantile(l, 0.9), Quantile(l, 0.99), l.empty() ? 0.0 : l.back());
    if (abusing) {
        for (std::size_t k = 0; k < abuse.size(); ++k) {
            const AbuseStats& s = abuse[k];
            std::printf("abuse %-10s opened %ld, dropped by server %ld, open failed %ld",
                        KindName(static_cast<AbuseConn::Kind>(k)), s.opened, s.droppedByServer,
                        s.openFailed);
            // Index 0 is Slowloris, the only kind that drips.
            if (k == 0) {
                std::printf(", bytes dripped %ld", s.dripped);
            }
            std::printf("\n");
        }
    }
    const char* when[] = {"start", "middle", "end"};
    // The start, middle and end labels line up only because all three samples are pushed together
    // when --pid is given.
    for (std::size_t i = 0; i < samples.size() && i < 3; ++i) {
        std::printf("server at %-6s %s\n", when[i], Describe(samples[i]).c_str());
    }
    // Stays true without --db, so then only failed decides the exit code.
    bool exact = true;
    if (!o.dbPath.empty()) {
        std::string error;
        const auto left = StoredIds(o.dbPath, o.prefix, error);
        if (!left) {
            std::printf("database: cannot read %s: %s\n", o.dbPath.c_str(), error.c_str());
            exact = false;
        } else {
            // Exact only when no row with this run's prefix is left after the retries.
            exact = left->empty();
            std::printf(
                "database: %zu rows of this run left (%zu withdrawals retried, %ld then "
                "answered)%s%s\n",
                left->size(), tally.unwithdrawn.size(), retried, left->empty() ? "" : ", first ",
                left->empty() ? "" : left->front().c_str());
        }
    }
    std::printf(
        "RESULT clients=%d attempts=%ld failed=%ld timedout=%ld p50=%.1f p90=%.1f "
        "p99=%.1f max=%.1f exact=%d\n",
        o.clients, attempts, failed, timedOut, Quantile(l, 0.5), Quantile(l, 0.9),
        Quantile(l, 0.99), l.empty() ? 0.0 : l.back(), exact ? 1 : 0);
    // A withdrawal that succeeded on retry still counts in failed, so it still makes the exit code
    // 1.
    return failed == 0 && exact ? 0 : 1;
}
