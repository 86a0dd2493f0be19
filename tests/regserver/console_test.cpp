// The web console's parts on their own: escaping, sessions and their CSRF tokens, the
// login limits, the password file, and the request handler on a real event loop with the
// real Argon2id check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "regserver/accounts/password.h"
#include "regserver/console/assets.h"
#include "regserver/console/console.h"
#include "regserver/console/login_limiter.h"
#include "regserver/console/pages.h"
#include "regserver/console/sessions.h"
#include "tests/support/test_certs.h"

namespace vantoro::regserver {
namespace {

using namespace std::chrono_literals;

// Fixed base instant for the session and limiter tests: every time they pass is an offset from it,
// so expiry, windows and waits come out the same on every run and never depend on the real clock.
const SteadyTime kT0 = SteadyTime() + 1000h;

// --- escaping -------------------------------------------------------------------------

TEST(AdminEscape, ReplacesEveryMarkupCharacterAndBadByte) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Each pair is input and expected output. The five markup characters become entities, and an
    // existing entity is escaped again, so "&amp;" turns into "&amp;amp;". Valid multi-byte UTF-8
    // passes through unchanged. Each byte that cannot start or continue a valid sequence becomes
    // the three-byte U+FFFD replacement sequence. That is one for a lone or cut-off byte, two for
    // the overlong pair and three for the encoded surrogate. NUL and tab are replaced in the same
    // way.
    const std::vector<Case> cases = {
        {"plain-ID_1", "plain-ID_1"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a&b", "a&amp;b"},
        {"\"><img src=x>", "&quot;&gt;&lt;img src=x&gt;"},
        {"it's", "it&#39;s"},
        {"&amp;", "&amp;amp;"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},  // valid UTF-8 stays
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"x\xFFy", "x\xEF\xBF\xBDy"},                              // not UTF-8
        {"\xC3", "\xEF\xBF\xBD"},                                  // cut-off sequence
        {"\xC0\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '<'
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {std::string("a\0b", 3),
         "a\xEF\xBF\xBD"
         "b"},
        {"tab\there", "tab\xEF\xBF\xBDhere"},
    };
    // Streaming the input into the failure message shows which case failed, since several expected
    // outputs look alike.
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeHtml(c.in), c.out) << c.in;
    }
}

// Builds a listed machine. The registration time and ack are fixed. Only a reachable machine gets
// an endpoint and a keep-alive time. An unreachable one keeps the defaults from
// value-initialisation, which is what makes the page show it without a Wake form.
MachineStatus Machine(std::string id, bool reachable) {
    MachineStatus m{};
    m.id = std::move(id);
    m.registeredAt = 1'800'000'000;
    m.ack = true;
    m.reachable = reachable;
    if (reachable) {
        m.endpoint = UdpEndpoint(boost::asio::ip::make_address("203.0.113.7"), 40001);
        m.lastKeepAlive = 1'800'000'100;
    }
    return m;
}

// One row is reachable with a hostile ID and one is unreachable with markup in its ID. The token
// contains a quote. Together they check that every place an ID or token lands (cell text,
// attribute value, aria-label, data-id) is escaped or hex-encoded, and that only the reachable row
// gets a form.
TEST(AdminPages, RowsEscapeIdsAndOfferWakeOnlyWhenReachable) {
    const std::string evil = "\"><script>alert(1)</script>";
    const std::string rows = RenderMachineRows({Machine(evil, true), Machine("asleep<b>", false)},
                                               "tok\"en", 1'800'000'110);
    // No raw tag from either ID may survive anywhere in the output; a single unescaped "<script>"
    // would fail here.
    EXPECT_EQ(rows.find("<script>"), std::string::npos);
    EXPECT_EQ(rows.find("<b>"), std::string::npos);
    EXPECT_NE(rows.find("&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(rows.find("asleep&lt;b&gt;"), std::string::npos);
    EXPECT_NE(rows.find("203.0.113.7:40001"), std::string::npos);
    // The "now" passed in is 1'800'000'110 and the reachable machine's keep-alive is
    // 1'800'000'100, so the age shown is 10 s.
    EXPECT_NE(rows.find("<span class=\"ago\">10 s ago</span>"), std::string::npos);
    EXPECT_NE(rows.find("value=\"tok&quot;en\""), std::string::npos);
    // The button is named for its machine, which stays text there too.
    EXPECT_NE(rows.find("aria-label=\"Wake &quot;&gt;&lt;script&gt;"), std::string::npos);
    // The row's data-id is the hex of the raw ID bytes rather than escaped text, so markup or odd
    // bytes in an ID cannot break the attribute.
    EXPECT_NE(rows.find("<tr data-id=\"" + HexOf(evil) + "\">"), std::string::npos);
    // One Wake form: the reachable machine's, carrying its escaped ID.
    EXPECT_EQ(rows.find("action=\"/admin/wake\""), rows.rfind("action=\"/admin/wake\""));
    // The Wake form's hidden id field carries the same hex, which the handler decodes back to the
    // exact bytes.
    EXPECT_NE(rows.find("name=\"id\" value=\"" + HexOf(evil) + "\""), std::string::npos);
    EXPECT_NE(rows.find("action=\"/admin/wake\""), std::string::npos);
}

// LatestWakeState looks only at the first row as the newest. Its answer is a state word, a newline
// and a sentence. In each non-empty case an older row follows and must not change that answer.
TEST(AdminPages, LatestWakeStateTellsWhereTheNewestWakeIs) {
    // Row factory: time, actor and the fourth column are fixed, while result, "back" text and
    // back-after text vary per case. An empty back-after makes the answer omit the duration, as in
    // "Came back.".
    const auto row = [](std::string result, std::string back, std::string after = "") {
        return WakeHistoryRow{"2027-01-15 08:00:00.000 UTC",
                              "operator admin",
                              std::move(result),
                              "-",
                              std::move(back),
                              std::move(after)};
    };
    // An older wake that did come back, placed second, so a "late" or "waiting" newest row shows
    // it is ignored.
    const WakeHistoryRow older = row("sent", "yes, after 3.0 s (withdrawal)", "3.0 s");
    const struct {
        std::vector<WakeHistoryRow> wakes;
        std::string want;
    } cases[] = {
        {{}, "none\nNo wake yet."},
        {{row("sent", "yes, after 41.2 s (withdrawal)", "41.2 s"), older},
         "back\nCame back after 41.2 s."},
        {{row("sent", "yes")}, "back\nCame back."},
        {{row("sent", "no"), older}, "late\nNot back yet: 15 minutes have passed since the wake."},
        {{row("sent", "not yet"), older},
         "waiting\nWake sent at 2027-01-15 08:00:00.000 UTC; waiting for it to come back\u2026"},
        {{row("unreachable: desk is asleep", "-"), older},
         "failed\nNot sent: unreachable: desk is asleep"},
    };
    // Traced for the "late" case: the newest result is "sent" and back is "no", so the state is
    // "late" with the 15-minute sentence, even though the older row says it came back.
    for (const auto& c : cases) {
        EXPECT_EQ(LatestWakeState(c.wakes), c.want);
    }
}

// The page may contain exactly one script element, the versioned external file loaded with defer.
// A meta refresh inside noscript keeps the list updating when scripts are off.
TEST(AdminPages, ConsoleHasNoInlineScriptAndStillRefreshesWithoutIt) {
    const std::string page = RenderConsolePage({Machine("m1", true)}, "c", "woke <m1>", 0);
    const std::string external =
        "<script src=\"" + AssetUrl("/admin/app.js") + "\" defer></script>";
    EXPECT_NE(page.find(external), std::string::npos);
    // Every <script> is the external file: no inline code for the policy to allow.
    std::size_t scripts = 0;
    // Walks every "<script" occurrence, not just the first, and requires each one to be the
    // external tag byte for byte, so a second inline block anywhere would fail.
    for (std::size_t at = page.find("<script"); at != std::string::npos;
         at = page.find("<script", at + 1)) {
        ++scripts;
        EXPECT_EQ(page.compare(at, external.size(), external), 0);
    }
    EXPECT_EQ(scripts, 1u);
    // The refresh must sit inside noscript; otherwise browsers with scripts on would reload as
    // well.
    EXPECT_NE(page.find("<noscript><meta http-equiv=\"refresh\""), std::string::npos);
    EXPECT_NE(page.find("woke &lt;m1&gt;"), std::string::npos);
    EXPECT_EQ(page.find("on"
                        "click"),
              std::string::npos);
    // Whole seconds since the Unix epoch, formatted in UTC: 0 is the epoch itself, and
    // 1'800'000'000 is the same instant the history rows use.
    EXPECT_EQ(FormatUtc(0), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(FormatUtc(1'800'000'000), "2027-01-15 08:00:00 UTC");
}

// --- sessions ---------------------------------------------------------------------------

TEST(AdminSession, TokensAreFreshRandomHex) {
    // 200 tokens, each 64 lowercase hex characters, and all distinct. A repeat would leave the set
    // smaller than 200.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string t = RandomToken();
        ASSERT_EQ(t.size(), 64u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Limits are 10 min idle, 60 min lifetime and 8 sessions. Lookups every 9 minutes keep the idle
// clock from running out, so only the lifetime ends this session.
TEST(AdminSession, FindsLiveSessionsAndDropsExpiredOnes) {
    SessionStore store(SessionLimits{10min, 60min, 8});
    const std::string a = store.Create(kT0);
    // A successful Find counts as use, which restarts the 10-minute idle count from that lookup.
    ASSERT_NE(store.Find(a, kT0 + 9min), nullptr);
    // Use restarts the idle clock...
    ASSERT_NE(store.Find(a, kT0 + 18min), nullptr);
    // ...but not past the lifetime.
    ASSERT_NE(store.Find(a, kT0 + 27min), nullptr);
    // At 36, 45 and 54 minutes each gap since the last use is 9 minutes, under the idle limit, and
    // the session is still within its 60-minute life.
    ASSERT_NE(store.Find(a, kT0 + 36min), nullptr);
    ASSERT_NE(store.Find(a, kT0 + 45min), nullptr);
    ASSERT_NE(store.Find(a, kT0 + 54min), nullptr);
    // At exactly 60 minutes from creation the session is gone, even though it was used 6 minutes
    // earlier: the lifetime bound is inclusive.
    EXPECT_EQ(store.Find(a, kT0 + 60min), nullptr);
    // The expired session is removed from the store by the failing lookup itself, not merely
    // hidden.
    EXPECT_EQ(store.Size(), 0u);

    const std::string b = store.Create(kT0);
    // Unused for exactly 10 minutes: the idle bound is inclusive as well, so 10 min counts as too
    // long.
    EXPECT_EQ(store.Find(b, kT0 + 10min), nullptr);  // idle too long
    const std::string c = store.Create(kT0);
    // A truncated cookie and one with its last character changed must both miss. A prefix or near
    // match never finds a session.
    EXPECT_EQ(store.Find(c.substr(0, 63), kT0), nullptr);
    // The last character is flipped to "1" if it was "0", otherwise to "0", so the probe always
    // differs from the real token.
    EXPECT_EQ(store.Find(c.substr(0, 63) + (c[63] == '0' ? "1" : "0"), kT0), nullptr);
    EXPECT_EQ(store.Find("", kT0), nullptr);
    store.Remove(c);
    EXPECT_EQ(store.Find(c, kT0), nullptr);
}

// Capacity 3 and eviction by last use, not by creation: touching a at 3 s makes b the stalest when
// d arrives at 4 s.
TEST(AdminSession, FullStoreDropsTheLeastRecentlyUsed) {
    SessionStore store(SessionLimits{10min, 60min, 3});
    const std::string a = store.Create(kT0);
    const std::string b = store.Create(kT0 + 1s);
    const std::string c = store.Create(kT0 + 2s);
    // This lookup refreshes a's last-use time; without it a, being oldest by creation, would be
    // the one evicted.
    ASSERT_NE(store.Find(a, kT0 + 3s), nullptr);  // a is now the freshest
    const std::string d = store.Create(kT0 + 4s);
    EXPECT_EQ(store.Size(), 3u);
    // b, created at 1 s and never used since, is the one dropped to make room for d.
    EXPECT_EQ(store.Find(b, kT0 + 5s), nullptr);
    EXPECT_NE(store.Find(a, kT0 + 5s), nullptr);
    EXPECT_NE(store.Find(c, kT0 + 5s), nullptr);
    EXPECT_NE(store.Find(d, kT0 + 5s), nullptr);
}

// The CSRF token is a second 64-character random value per session, separate from the cookie.
// CsrfMatches accepts only the exact token of that session.
TEST(AdminSession, CsrfTokenIsPerSessionAndMustMatchExactly) {
    SessionStore store;
    const std::string a = store.Create(kT0);
    const std::string b = store.Create(kT0);
    // Copies a's token before looking up b, then looks a up again below; the store may hand back
    // pointers into its own storage, so the references are taken fresh.
    const std::string csrfA = store.Find(a, kT0)->csrf;
    const ConsoleSession& sb = *store.Find(b, kT0);
    ASSERT_EQ(csrfA.size(), 64u);
    EXPECT_NE(csrfA, a);  // not the cookie itself
    EXPECT_NE(csrfA, sb.csrf);
    const ConsoleSession& sa = *store.Find(a, kT0);
    // Another session's token, the empty string, a 32-character prefix and the token with a
    // character appended are all refused.
    EXPECT_TRUE(SessionStore::CsrfMatches(sa, csrfA));
    EXPECT_FALSE(SessionStore::CsrfMatches(sa, sb.csrf));
    EXPECT_FALSE(SessionStore::CsrfMatches(sa, ""));
    EXPECT_FALSE(SessionStore::CsrfMatches(sa, csrfA.substr(0, 32)));
    EXPECT_FALSE(SessionStore::CsrfMatches(sa, csrfA + "0"));
    // Two empty strings never compare equal, so an empty token can never match an empty stored
    // one.
    EXPECT_FALSE(TokensEqual("", ""));
}

// --- login limits --------------------------------------------------------------------------

void Fail(LoginLimiter& limiter, const std::string& source, SteadyTime at,
          const std::string& account = "admin") {
    // Admit must let the source in, which also marks a check as running for it. Finish with
    // success false then records one failure against both the source and the account and frees the
    // source for its next Admit.
    ASSERT_FALSE(limiter.Admit(source, at).has_value()) << source;
    limiter.Finish(source, account, false, at);
}

// Only the per-source limits and the table size are set; every other limit keeps the LoginLimits
// defaults.
LoginLimits Limits(std::size_t sourceFailures, std::chrono::seconds sourceWindow,
                   std::size_t maxSources = 100) {
    LoginLimits limits;
    limits.sourceFailures = sourceFailures;
    limits.sourceWindow = sourceWindow;
    limits.maxSources = maxSources;
    return limits;
}

// Three failures within 60 s lock the source. The lock lasts until the oldest failure is a full
// window old, and it touches only that source.
TEST(AdminLimiter, LocksOutASourceAfterItsFailuresUntilTheyAgeOut) {
    LoginLimiter limiter(Limits(3, 60s));
    Fail(limiter, "192.0.2.1", kT0);
    Fail(limiter, "192.0.2.1", kT0 + 10s);
    Fail(limiter, "192.0.2.1", kT0 + 20s);
    // At 30 s the oldest failure, made at 0 s, leaves 60 − 30 = 30 s of lockout, which Admit
    // returns as the wait.
    const auto wait = limiter.Admit("192.0.2.1", kT0 + 30s);
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(*wait, 30s);  // until the first failure is a minute old
    EXPECT_FALSE(limiter.Admit("192.0.2.2", kT0 + 30s).has_value()) << "others unaffected";
    // The other source was admitted, so it holds a running check; Finish releases it.
    limiter.Finish("192.0.2.2", "admin", true, kT0 + 30s);
    // At 59 s all three failures are still inside the window. At 60 s the one from 0 s ages out,
    // leaving two, under the limit of three.
    EXPECT_TRUE(limiter.Admit("192.0.2.1", kT0 + 59s).has_value());
    EXPECT_FALSE(limiter.Admit("192.0.2.1", kT0 + 60s).has_value());
}

// A successful login wipes the source's failure count. Two new failures afterwards leave it at
// two, still under three; without the wipe it would be four and locked.
TEST(AdminLimiter, SuccessClearsTheSourcesFailures) {
    LoginLimiter limiter(Limits(3, 60s));
    Fail(limiter, "s", kT0);
    Fail(limiter, "s", kT0);
    ASSERT_FALSE(limiter.Admit("s", kT0).has_value());
    // Admit above started a check, and this Finish both ends it and, with success true, clears the
    // earlier two failures.
    limiter.Finish("s", "admin", true, kT0);
    Fail(limiter, "s", kT0);
    Fail(limiter, "s", kT0);
    EXPECT_FALSE(limiter.Admit("s", kT0).has_value());
}

// Checks run in the limiter's order: sources without failures first, in arrival order;
// then the others, spaced per account once the account has many failures.
TEST(AdminLimiter, CleanSourcesGoFirstAndGuessedAccountsArePaced) {
    // With per-source limit 5, three single failures leave every 10.0.0.x source unlocked. But all
    // three failed on "admin", so that account reaches accountFailures 3 and its later checks are
    // spaced 2 s apart.
    LoginLimits limits = Limits(5, 60s);
    limits.accountFailures = 3;
    limits.accountSpacing = 2s;
    LoginLimiter limiter(limits);
    // The default account in Fail is "admin", so only admin's failure count grows. The account
    // "bob" queued later has none.
    for (const char* source : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        Fail(limiter, source, kT0);
    }
    struct Arrival {
        LoginLimiter::Ticket ticket;
        std::string source;
        std::string account;
    };
    const std::vector<Arrival> arrivals = {{1, "10.0.0.1", "admin"},
                                           {2, "10.0.0.2", "admin"},
                                           {3, "198.51.100.6", "admin"},
                                           {4, "10.0.0.3", "bob"},
                                           {5, "198.51.100.7", "admin"}};
    for (const Arrival& a : arrivals) {
        ASSERT_FALSE(limiter.Admit(a.source, kT0 + 1s).has_value()) << a.source;
        ASSERT_TRUE(limiter.Queue(a.ticket, a.source, a.account, kT0 + 1s).accepted);
    }
    std::optional<SteadyTime> wakeAt;
    // Clean sources are served before any source with failures, the later ticket first here: 5,
    // then 3. Neither counts against admin's spacing.
    EXPECT_EQ(limiter.Next(kT0 + 1s, wakeAt), 5u) << "clean sources first, the newest first";
    EXPECT_EQ(limiter.Next(kT0 + 1s, wakeAt), 3u);
    // Ticket 1 is admin's first paced check, so it runs at once at 1 s. Ticket 2, also admin, must
    // now wait until 1 s + 2 s.
    EXPECT_EQ(limiter.Next(kT0 + 1s, wakeAt), 1u) << "admin's first paced check at once";
    // Ticket 4 comes before the earlier ticket 2 because bob has no failures and so no spacing
    // holding it.
    EXPECT_EQ(limiter.Next(kT0 + 1s, wakeAt), 4u) << "bob is not paced: no wait behind admin";
    // Only ticket 2 remains, and it is held by spacing. Next returns nothing and sets wakeAt to
    // when it may run, 1 s + 2 s = kT0 + 3 s.
    EXPECT_EQ(limiter.Next(kT0 + 1s, wakeAt), std::nullopt);
    ASSERT_TRUE(wakeAt.has_value());
    EXPECT_EQ(*wakeAt, kT0 + 3s) << "admin's next check 2 s after its last";
    // Once the clock reaches that instant, ticket 2 is released. With the queue empty, wakeAt is
    // cleared rather than left at a stale time.
    EXPECT_EQ(limiter.Next(kT0 + 3s, wakeAt), 2u);
    EXPECT_EQ(limiter.Next(kT0 + 3s, wakeAt), std::nullopt);
    EXPECT_FALSE(wakeAt.has_value()) << "nothing waits";
    EXPECT_EQ(limiter.Waiting(), 0u);
}

// The waiting queue holds two. A newcomer whose source has failures is refused outright. A clean
// newcomer is let in by pushing out a waiting ticket, and the ticket it pushes out is reported so
// the caller can answer it.
TEST(AdminLimiter, AFullQueueRefusesOrGivesAPlaceWithFailuresToACleanSource) {
    LoginLimits limits = Limits(5, 60s);
    limits.maxWaiting = 2;
    LoginLimiter limiter(limits);
    // One failure each makes "guesser" and "other guesser" sources with failures, while "fresh"
    // and "fresh 2" stay clean.
    Fail(limiter, "guesser", kT0);
    Fail(limiter, "other guesser", kT0);
    for (const char* source : {"guesser", "other guesser", "fresh", "fresh 2"}) {
        ASSERT_FALSE(limiter.Admit(source, kT0).has_value()) << source;
    }
    EXPECT_TRUE(limiter.Queue(1, "guesser", "admin", kT0).accepted);
    EXPECT_TRUE(limiter.Queue(2, "fresh", "admin", kT0).accepted);
    // The queue is full, with 1 and 2 waiting, and this source has failures, so it gets no place
    // and nobody is displaced.
    const auto refused = limiter.Queue(3, "other guesser", "admin", kT0);
    EXPECT_FALSE(refused.accepted);
    EXPECT_FALSE(refused.displaced.has_value());
    // Clean newcomer: it takes the place of ticket 1, the waiting ticket whose source has
    // failures.
    const auto placed = limiter.Queue(4, "fresh 2", "admin", kT0);
    EXPECT_TRUE(placed.accepted);
    EXPECT_EQ(placed.displaced, 1u);
    // The final false marks the check as not judged, as when its ticket was displaced. It only
    // releases the source; no failure is added.
    limiter.Finish("guesser", "admin", false, kT0, false);
    // Not judged: no failure counted, and its source may try again at once.
    EXPECT_FALSE(limiter.Admit("guesser", kT0).has_value());
    // The queue now holds 2 and 4, both clean. A source with failures cannot push either out.
    const auto full = limiter.Queue(5, "guesser", "admin", kT0);
    EXPECT_FALSE(full.accepted) << "a source with failures takes no clean one's place";
    ASSERT_FALSE(limiter.Admit("fresh 3", kT0).has_value());
    // With only clean tickets waiting, a clean newcomer displaces ticket 2, the one that has
    // waited longest.
    const auto last = limiter.Queue(6, "fresh 3", "admin", kT0);
    EXPECT_TRUE(last.accepted);
    EXPECT_EQ(last.displaced, 2u) << "the clean one that waited longest gives its place up";
}

// A second Admit for a source while its first check is still running gets a wait value back. Once
// Finish ends that check, the source is admitted again; other sources are not affected at any
// point.
TEST(AdminLimiter, OneCheckPerSourceAtATime) {
    LoginLimiter limiter(Limits(3, 60s));
    ASSERT_FALSE(limiter.Admit("a", kT0).has_value());
    EXPECT_TRUE(limiter.Admit("a", kT0).has_value()) << "one check per source at a time";
    EXPECT_FALSE(limiter.Admit("b", kT0).has_value());
    limiter.Finish("a", "admin", false, kT0);
    EXPECT_FALSE(limiter.Admit("a", kT0).has_value());
}

// The source table holds 3 entries. "old" is locked with two failures, then x, y and z each add
// one. The fourth distinct source evicts the stalest entry, "old", so its failures are forgotten
// and it is admitted.
TEST(AdminLimiter, ForgetsTheStalestSourcesWhenFull) {
    LoginLimiter limiter(Limits(2, 600s, 3));
    Fail(limiter, "old", kT0);
    Fail(limiter, "old", kT0);
    ASSERT_TRUE(limiter.Admit("old", kT0 + 1s).has_value());
    Fail(limiter, "x", kT0 + 2s);
    Fail(limiter, "y", kT0 + 3s);
    Fail(limiter, "z", kT0 + 4s);  // the table holds three: "old" goes
    EXPECT_FALSE(limiter.Admit("old", kT0 + 5s).has_value());
}

// --- password file ---------------------------------------------------------------------------

class AdminPasswordFile : public ::testing::Test {
  protected:
    // Each test gets its own temporary directory, and the password file path is derived from a
    // database path inside it.
    void SetUp() override {
        dir_ = test::MakeTempDir("vantoro-admin");
        path_ = PasswordFileFor(dir_ + "/registrations.db");
    }
    // Removes the directory and everything written into it, including the symlink made in one
    // test.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
    std::string path_;
};

// The hash is an Argon2id string that contains no plaintext. Two hashes of one password differ
// because each uses a new salt. Only the exact password verifies: a dropped or added trailing
// character and the empty string all fail.
TEST_F(AdminPasswordFile, HashesVerifyOnlyTheRightPassword) {
    const auto hash = HashPassword("correct horse");
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(hash->rfind("$argon2id$", 0), 0u);
    EXPECT_EQ(hash->find("correct"), std::string::npos);
    EXPECT_NE(*HashPassword("correct horse"), *hash) << "salted";
    EXPECT_TRUE(VerifyPassword(*hash, "correct horse"));
    EXPECT_FALSE(VerifyPassword(*hash, "correct hors"));
    EXPECT_FALSE(VerifyPassword(*hash, "correct horse "));
    EXPECT_FALSE(VerifyPassword(*hash, ""));
}

// The file sits beside the database under a fixed name. Its mode is exactly 0600 even with umask
// 0, so the writer must set the mode itself rather than rely on the umask.
TEST_F(AdminPasswordFile, IsWrittenBesideTheDatabaseAs0600WhateverTheUmask) {
    EXPECT_EQ(path_, dir_ + "/admin-password");
    const auto hash = HashPassword("pw");
    ASSERT_TRUE(hash);
    // With umask 0 a file created with a wider mode would keep that mode; the old mask is put back
    // right after so later tests see the usual one.
    const mode_t old = ::umask(0);
    std::string error;
    const bool written = WritePasswordFile(path_, *hash, error);
    ::umask(old);
    ASSERT_TRUE(written) << error;
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const auto read = ReadPasswordFile(path_, error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(*read, *hash);
    // No leftover ".tmp" file remains beside the password file after a successful write.
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

// Reading refuses a file that group or others may read or write, a symlink, contents that are not
// an Argon2id hash, and a missing file. Each refusal leaves a message saying what to do.
TEST_F(AdminPasswordFile, IsRefusedWhenOthersMayReadItOrItIsNotAHash) {
    const auto hash = HashPassword("pw");
    ASSERT_TRUE(hash);
    std::string error;
    ASSERT_TRUE(WritePasswordFile(path_, *hash, error)) << error;
    // Every mode tried grants some group or other permission, and each one must produce a refusal
    // whose message suggests "chmod 600".
    for (const mode_t mode : {0640, 0604, 0620, 0602, 0644, 0660}) {
        ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
        error.clear();
        EXPECT_FALSE(ReadPasswordFile(path_, error).has_value()) << std::oct << mode;
        EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    }
    // Owner read-only is accepted: only group and other bits cause a refusal, not the missing
    // owner write bit.
    ASSERT_EQ(::chmod(path_.c_str(), 0400), 0);
    EXPECT_TRUE(ReadPasswordFile(path_, error).has_value()) << error;

    const std::string link = dir_ + "/link";
    // The link points at the valid 0400 file read just above, so the refusal is caused by the link
    // itself.
    std::filesystem::create_symlink(path_, link);
    EXPECT_FALSE(ReadPasswordFile(link, error).has_value());

    const std::string other = dir_ + "/other";
    // Empty, plain text and an Argon2i hash (not Argon2id) are each written at mode 0600, so only
    // the contents are to blame for the refusal.
    for (const std::string_view text : {"", "secret\n", "$argon2i$v=19$m=4096,t=3,p=1$x$y\n"}) {
        std::filesystem::remove(other);
        std::ofstream(other) << text;
        ::chmod(other.c_str(), 0600);
        error.clear();
        EXPECT_FALSE(ReadPasswordFile(other, error).has_value()) << text;
        EXPECT_NE(error.find("not an Argon2id"), std::string::npos) << error;
    }
    // A missing file's message names the command that sets a password.
    EXPECT_FALSE(ReadPasswordFile(dir_ + "/absent", error).has_value());
    EXPECT_NE(error.find("vantoro-regserver passwd"), std::string::npos) << error;
}

// --- the handler -------------------------------------------------------------------------

std::string FieldValue(const std::string& page, const std::string& name) {
    // Finds the first input with this exact name followed by its value attribute and returns the
    // text up to the next quote, or empty if there is none. This works because the page escapes
    // quotes inside values.
    const std::string key = "name=\"" + name + "\" value=\"";
    const std::size_t at = page.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + key.size();
    return page.substr(start, page.find('"', start) - start);
}

// Any Set-Cookie of the answer starts a session (the login form's own token is no session).
bool GivesASession(const AdminResponse& r) {
    // Only a cookie named kSessionCookie counts. The login page's own "vantoro_login" cookie is a
    // form token and does not mean a session was started.
    for (const auto& [name, value] : r.headers) {
        if (name == "Set-Cookie" && value.starts_with(std::string(kSessionCookie) + "=")) {
            return true;
        }
    }
    return false;
}

// Drives a real AdminConsole on an io_context that this thread runs. The port callbacks read the
// fixture's machines and record wakes, so a test can change either before it calls LogIn or Send.
class AdminHandler : public ::testing::Test {
  protected:
    AdminHandler() {
        // SelectMachines filters by ID prefix and picks the numbered page. It reads the member
        // vector at call time, so tests that refill `machines` change the listing.
        ports.machines = [this](const std::string& prefix, std::size_t number) {
            return std::optional(SelectMachines(machines, prefix, number));
        };
        // Records the raw ID and always reports Sent with a message naming the machine; the
        // message later appears, escaped, on the page.
        ports.wake = [this](const std::string& id) {
            woken.push_back(id);
            return WakeOutcome{WakeOutcome::Result::Sent, std::nullopt, std::nullopt,
                               "wake for " + id + " sent"};
        };
        // The wall clock is fixed 10 s after the helper's keep-alive time, so rows show "10 s
        // ago".
        ports.wallClock = [] { return std::int64_t{1'800'000'110}; };
        // The real steady clock is used because the failure delay, pacing and login limits run on
        // real timers here.
        ports.steadyClock = [] { return std::chrono::steady_clock::now(); };
        AdminOptions options;
        // The 300 ms failure delay and a lockout after 3 source failures are what the
        // wrong-password and lockout tests measure.
        options.failureDelay = 300ms;
        options.login.sourceFailures = 3;
        Rebuild(options);
    }

    void Rebuild(const AdminOptions& options) {
        // Static, so the costly Argon2id hash of the test password is made once and shared by
        // every console this fixture builds.
        static const std::string hash = *HashPassword("s3cret pass");
        // Tests that set new ports or options call Rebuild so the new console is built with them.
        // Sessions from the old console do not carry over.
        console = std::make_unique<AdminConsole>(io.get_executor(), hash, log, ports, options);
    }

    AdminResponse Send(const std::string& method, const std::string& target,
                       const std::string& body = "", const std::string& peer = "127.0.0.1") {
        AdminRequest request;
        request.method = method;
        request.target = target;
        // The session cookie is placed between unrelated cookies, so the console must pick its own
        // out of a list.
        request.cookie = cookie.empty() ? "" : "theme=dark; " + cookie + "; x=y";
        request.contentType = "application/x-www-form-urlencoded";
        request.body = body;
        request.peer = peer;
        // The console answers through a callback, which Handle waits for. If it never comes, the
        // empty response below fails the header checks as well as this one.
        const std::optional<AdminResponse> answer = Handle(request);
        EXPECT_TRUE(answer.has_value());
        AdminResponse r = answer.value_or(AdminResponse{});
        // Every answer carries the security headers.
        EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << target;
        // Besides frame and referrer rules, every answer's Content-Security-Policy allows scripts
        // only from the console's own origin and never allows inline code.
        EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer") << target;
        // Only a file asked for by its current version may be kept.
        EXPECT_EQ(r.Header("Cache-Control"),
                  target.ends_with("?v=" + std::string(AssetVersion())) && r.status == 200
                      ? "max-age=31536000, immutable"
                      : "no-store")
            << target;
        // Cache-Control is "max-age=31536000, immutable" only for a 200 answer to a target ending
        // in "?v=" plus the current AssetVersion, and "no-store" for everything else. A wrong
        // version or an extra parameter after it therefore gets no-store.
        EXPECT_NE(r.Header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
        EXPECT_EQ(r.Header("Content-Security-Policy").find("unsafe-inline"), std::string::npos);
        return r;
    }

    // The answer to `request`, the loop run until it comes (the password check answers
    // from a worker thread).
    std::optional<AdminResponse> Handle(const AdminRequest& request) {
        std::optional<AdminResponse> answer;
        // The callback may run on the loop later, so the answer is taken by reference into this
        // local, which outlives every loop run below.
        console->Handle(request, [&](AdminResponse r) { answer = std::move(r); });
        // A loop that ran out of work is stopped until restarted, so each call first restarts it.
        io.restart();
        // The work guard keeps run_one_for waiting while the password check runs on another
        // thread; without it the loop could return at once and spin until the deadline.
        const auto guard = boost::asio::make_work_guard(io);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Runs handlers in 50 ms slices until the answer arrives, giving up after 20 s so a lost
        // answer fails the test instead of hanging it.
        while (!answer && std::chrono::steady_clock::now() < deadline) {
            io.run_one_for(50ms);
        }
        return answer;
    }

    void LogIn() {
        // "+" in a form body decodes to a space, so this is the password "s3cret pass" that
        // Rebuild hashed.
        const AdminResponse r = Send("POST", "/admin/login", "password=s3cret+pass");
        ASSERT_EQ(r.status, 303u) << r.body;
        const std::string set = r.Header("Set-Cookie");
        // Keeps only "name=value" from Set-Cookie, dropping its attributes, so Send can put it in
        // the Cookie header.
        cookie = set.substr(0, set.find(';'));
        page = Send("GET", "/admin/").body;
        // The CSRF token is read from the console page's hidden "csrf" field; a wrong size means
        // the page did not render as a logged-in console.
        csrf = FieldValue(page, "csrf");
        ASSERT_EQ(csrf.size(), 64u) << page;
    }

    boost::asio::io_context io;
    Log log;
    AdminPorts ports;
    // A reachable machine with markup in its ID and an unreachable one, so only "desk<1>" gets a
    // Wake form.
    std::vector<MachineStatus> machines = {Machine("desk<1>", true), Machine("nas", false)};
    std::vector<std::string> woken;
    std::unique_ptr<AdminConsole> console;
    // Empty means no Cookie header is sent; LogIn fills it and several tests clear or swap it.
    std::string cookie;
    std::string page;
    std::string csrf;
};

// Before any login the page shows the password form. A wrong password gets 403 no sooner than the
// 300 ms failure delay, carries no session cookie and says so.
TEST_F(AdminHandler, WrongPasswordIsRefusedAfterTheDelayWithoutACookie) {
    EXPECT_NE(Send("GET", "/admin/").body.find("type=\"password\""), std::string::npos);
    const auto start = std::chrono::steady_clock::now();
    const AdminResponse r = Send("POST", "/admin/login", "password=s3cret");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(r.status, 403u);
    EXPECT_FALSE(GivesASession(r));
    EXPECT_NE(r.body.find("Wrong password."), std::string::npos);
}

TEST_F(AdminHandler, RightPasswordGivesAStrictSecureSessionCookie) {
    // "%20" decodes to a space just as "+" does, so both spellings of the password are accepted.
    const AdminResponse r = Send("POST", "/admin/login", "password=s3cret%20pass");
    ASSERT_EQ(r.status, 303u);
    EXPECT_EQ(r.Header("Location"), "/admin/");
    const std::string set = r.Header("Set-Cookie");
    EXPECT_EQ(set.rfind("vantoro_session=", 0), 0u) << set;
    // The cookie is sent only over HTTPS, cannot be read by page scripts, is never sent on
    // cross-site requests and is scoped to /admin/.
    EXPECT_EQ(set.substr(set.find(';')), "; Secure; HttpOnly; SameSite=Strict; Path=/admin/");
    // The value between "vantoro_session=" and the first ";" is the 64-character session token.
    EXPECT_EQ(set.find(';') - std::string("vantoro_session=").size(), 64u);
}

TEST_F(AdminHandler, ConsoleListsMachinesEscapedWithWakeForTheReachableOne) {
    LogIn();
    EXPECT_NE(page.find("desk&lt;1&gt;"), std::string::npos);
    EXPECT_EQ(page.find("desk<1>"), std::string::npos);
    EXPECT_NE(page.find(">nas<"), std::string::npos);
    // The unreachable "nas" row has no form, so the first "id" field is the Wake form of
    // "desk<1>", whose hex is given in the comment.
    EXPECT_EQ(FieldValue(page, "id"), "6465736b3c313e");  // "desk<1>"
    const AdminResponse rows = Send("GET", "/admin/rows");
    EXPECT_EQ(rows.status, 200u);
    EXPECT_NE(rows.body.find("desk&lt;1&gt;"), std::string::npos);
    // /admin/rows returns only the table rows, which the script swaps in, with no page around
    // them.
    EXPECT_EQ(rows.body.find("<html"), std::string::npos);
    // Without the cookie the rows endpoint answers 401, and the main page falls back to the login
    // form without listing any machine.
    cookie.clear();
    EXPECT_EQ(Send("GET", "/admin/rows").status, 401u);
    EXPECT_EQ(Send("GET", "/admin/").body.find("desk"), std::string::npos);
}

TEST_F(AdminHandler, WakeNeedsTheSessionsCsrfToken) {
    LogIn();
    // The four bodies are no token, an empty token, the real token missing its first character,
    // and a random 64-character token. Each must be refused before any wake happens.
    for (const std::string& body :
         std::vector<std::string>{"id=6465736b3c313e", "csrf=&id=6465736b3c313e",
                                  "csrf=" + csrf.substr(1) + "&id=6465736b3c313e",
                                  "csrf=" + RandomToken() + "&id=6e6173"}) {
        const AdminResponse r = Send("POST", "/admin/wake", body);
        EXPECT_EQ(r.status, 403u) << body;
        EXPECT_NE(r.body.find("token is missing or wrong"), std::string::npos);
    }
    EXPECT_TRUE(woken.empty());
    const AdminResponse r = Send("POST", "/admin/wake", "csrf=" + csrf + "&id=6465736b3c313e");
    EXPECT_EQ(r.status, 303u);
    ASSERT_EQ(woken, std::vector<std::string>{"desk<1>"});
    // The wake's result message is shown once on the next page and is gone from the page after
    // that.
    const std::string after = Send("GET", "/admin/").body;
    EXPECT_NE(after.find("wake for desk&lt;1&gt; sent"), std::string::npos);
    EXPECT_EQ(Send("GET", "/admin/").body.find("wake for"), std::string::npos) << "shown once";

    // Another session's token does not do.
    const std::string first = csrf;
    // A second LogIn replaces both cookie and csrf. Putting the first cookie back with the second
    // session's token must fail, because a token only counts for its own session.
    const std::string firstCookie = cookie;
    LogIn();
    ASSERT_NE(csrf, first);
    cookie = firstCookie;
    EXPECT_EQ(Send("POST", "/admin/wake", "csrf=" + csrf + "&id=6e6173").status, 403u);
    EXPECT_EQ(woken.size(), 1u);
}

TEST_F(AdminHandler, ScheduleFormsNeedTheSessionsCsrfToken) {
    std::vector<std::string> added;
    std::vector<std::int64_t> removed;
    // The schedule ports are installed before Rebuild, so the new console has them. The add and
    // remove ports report success by returning no error text.
    ports.schedules = [](const std::string&) {
        return std::vector<ScheduleRow>{{3, "mon", "07:30", "Europe/Berlin", "-", "-"}};
    };
    ports.addSchedule = [&added](const std::string& id, const std::string& days,
                                 const std::string& at, const std::string& zone,
                                 const std::string&) {
        added.push_back(id + " " + days + " " + at + " " + zone);
        return std::optional<std::string>();
    };
    ports.removeSchedule = [&removed](const std::string&, std::int64_t number, const std::string&) {
        removed.push_back(number);
        return std::optional<std::string>();
    };
    Rebuild(AdminOptions{});
    LogIn();
    // The target machine is named by hex in both forms, as on the Wake form.
    const std::string id = "id=" + HexOf("desk<1>");
    const std::string add = "&" + id + "&day=mon&at=07%3A30&zone=Europe%2FBerlin";
    // Each body starts with "&" so it can follow "csrf=..." directly; substr(1) drops that "&" to
    // give a body with no token at all.
    const std::string remove = "&" + id + "&number=3";
    for (const auto& [target, rest] :
         {std::pair{"/admin/schedule/add", add}, std::pair{"/admin/schedule/remove", remove}}) {
        // The same four bad-token bodies used for wake, applied to both schedule forms.
        for (const std::string& body : std::vector<std::string>{rest.substr(1), "csrf=" + rest,
                                                                "csrf=" + csrf.substr(1) + rest,
                                                                "csrf=" + RandomToken() + rest}) {
            const AdminResponse r = Send("POST", target, body);
            EXPECT_EQ(r.status, 403u) << target << " " << body;
            EXPECT_NE(r.body.find("token is missing or wrong"), std::string::npos);
        }
    }
    EXPECT_TRUE(added.empty());
    EXPECT_TRUE(removed.empty());

    // With the token both go through.
    EXPECT_EQ(Send("POST", "/admin/schedule/add", "csrf=" + csrf + add).status, 303u);
    // With the right token both succeed and redirect. The add port receives the decoded "07:30"
    // and "Europe/Berlin" from their percent-encoded forms.
    EXPECT_EQ(Send("POST", "/admin/schedule/remove", "csrf=" + csrf + remove).status, 303u);
    EXPECT_EQ(added, std::vector<std::string>{"desk<1> mon 07:30 Europe/Berlin"});
    EXPECT_EQ(removed, std::vector<std::int64_t>{3});

    // Another session's token does not do.
    const std::string firstCookie = cookie;
    LogIn();
    cookie = firstCookie;
    EXPECT_EQ(Send("POST", "/admin/schedule/add", "csrf=" + csrf + add).status, 403u);
    EXPECT_EQ(Send("POST", "/admin/schedule/remove", "csrf=" + csrf + remove).status, 403u);
    EXPECT_EQ(added.size(), 1u);
    EXPECT_EQ(removed.size(), 1u);
}

TEST_F(AdminHandler, WakeNamesTheMachineByItsExactBytes) {
    // An ID containing a non-UTF-8 byte and a control byte. The hex on the form must carry these
    // exact bytes to the wake port, unchanged.
    machines.push_back(Machine("pc\xff\x01", true));
    LogIn();
    const std::string hex = "7063ff01";
    EXPECT_NE(page.find("value=\"" + hex + "\""), std::string::npos);
    // An odd number of digits, non-hex characters and an empty id are each answered 400, and no
    // wake is sent.
    for (const std::string& bad : std::vector<std::string>{"7063f", "70zz", ""}) {
        EXPECT_EQ(Send("POST", "/admin/wake", "csrf=" + csrf + "&id=" + bad).status, 400u) << bad;
    }
    EXPECT_TRUE(woken.empty());
    EXPECT_EQ(Send("POST", "/admin/wake", "csrf=" + csrf + "&id=" + hex).status, 303u);
    EXPECT_EQ(woken, std::vector<std::string>{std::string("pc\xff\x01")});
}

TEST(AdminPages, HexCarriesAnyBytes) {
    const std::string all = [] {
        std::string bytes;
        for (int b = 0; b < 256; ++b) {
            bytes += static_cast<char>(b);
        }
        return bytes;
    }();
    EXPECT_EQ(HexOf("A<\xff"), "413cff");
    // Every byte value 0 to 255 survives a round trip through hex. Decoding the empty string gives
    // an empty string, not a failure.
    EXPECT_EQ(BytesOfHex(HexOf(all)), all);
    EXPECT_EQ(BytesOfHex(""), std::string());
    EXPECT_FALSE(BytesOfHex("4").has_value());
    EXPECT_FALSE(BytesOfHex("4G").has_value());
    // Only lowercase hex is accepted: "4A" is refused even though it is valid hex, so each byte
    // string has exactly one spelling.
    EXPECT_FALSE(BytesOfHex("4A").has_value()) << "one spelling only";
}

TEST_F(AdminHandler, WakeWithoutASessionIsRefused) {
    EXPECT_EQ(Send("POST", "/admin/wake", "csrf=" + RandomToken() + "&id=6e6173").status, 403u);
    // A well-formed cookie naming no session the server knows is treated like no cookie at all.
    cookie = "vantoro_session=" + RandomToken();
    EXPECT_EQ(Send("POST", "/admin/wake", "csrf=" + RandomToken() + "&id=6e6173").status, 403u);
    EXPECT_TRUE(woken.empty());
}

TEST_F(AdminHandler, LogoutNeedsTheTokenAndEndsTheSession) {
    LogIn();
    // A wrong token on logout is refused and the session stays usable, as the 200 from the rows
    // endpoint then shows.
    EXPECT_EQ(Send("POST", "/admin/logout", "csrf=x").status, 403u);
    EXPECT_EQ(Send("GET", "/admin/rows").status, 200u);
    const AdminResponse r = Send("POST", "/admin/logout", "csrf=" + csrf);
    EXPECT_EQ(r.status, 303u);
    EXPECT_NE(r.Header("Set-Cookie").find("Max-Age=0"), std::string::npos);
    // The test still sends the old cookie, yet it gets 401: the session was removed on the server,
    // not merely expired in the browser by Max-Age=0.
    EXPECT_EQ(Send("GET", "/admin/rows").status, 401u) << "the old cookie is dead on the server";
}

// A login must come from the console's own page: a stranger's page posting the stranger's
// password would log the browser in to the stranger's account.
TEST_F(AdminHandler, ALoginFromAnotherSitesPageIsRefused) {
    const AdminResponse form = Send("GET", "/admin/");
    const std::string set = form.Header("Set-Cookie");
    // The login page sets a "vantoro_login" cookie limited to same-site requests and puts the same
    // token in the form's "login" field.
    ASSERT_TRUE(set.starts_with("vantoro_login=")) << set;
    EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
    // 14 is the length of "vantoro_login=", so this picks out the 64-character token that follows.
    const std::string token = set.substr(14, 64);
    EXPECT_NE(form.body.find("name=\"login\" value=\"" + token + "\""), std::string::npos)
        << form.body;
    struct Case {
        const char* what;
        std::string origin;
        std::string referer;
        std::string cookieToken;
        std::string formToken;
        unsigned status;
    };
    const std::string other(64, 'a');
    // The host is console.example. An Origin or Referer naming any other host is refused,
    // including a host that merely starts with the real one. Origin "null" passes only when the
    // cookie and form tokens match. With neither header the login goes through.
    const std::vector<Case> cases = {
        {"another site's origin", "https://evil.example", "", "", "", 403},
        {"another site's origin, even with a token", "https://evil.example", "", token, token, 403},
        {"an opaque origin without the form's token", "null", "", "", "", 403},
        {"an opaque origin with another token", "null", "", token, other, 403},
        {"another site's page as the referrer", "", "https://evil.example/admin/", "", "", 403},
        {"a look-alike host", "https://console.example.evil", "", "", "", 403},
        {"our own form as browsers send it under no-referrer", "null", "", token, token, 303},
        {"our own origin", "https://console.example", "", "", "", 303},
        {"our own page as the referrer", "", "https://console.example/admin/", "", "", 303},
        {"a script, with neither header", "", "", "", "", 303},
    };
    // Each case comes from its own address, so no case shares login-limiter state with another.
    int peer = 0;
    for (const Case& c : cases) {
        // The braced fields fill method, target, cookie, content type, body and peer in that
        // order.
        AdminRequest request{"POST",
                             "/admin/login",
                             c.cookieToken.empty() ? "" : "vantoro_login=" + c.cookieToken,
                             "application/x-www-form-urlencoded",
                             "password=s3cret+pass&login=" + c.formToken,
                             "192.0.2." + std::to_string(++peer)};
        request.host = "console.example";
        request.origin = c.origin;
        request.referer = c.referer;
        const std::optional<AdminResponse> answer = Handle(request);
        ASSERT_TRUE(answer.has_value()) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what;
        EXPECT_EQ(GivesASession(*answer), c.status == 303) << c.what;
        if (c.status == 403) {
            EXPECT_NE(answer->body.find("not sent from the console&#39;s own page"),
                      std::string::npos)
                << c.what;
        }
    }
}

// Three wrong passwords from one source lock it out. Even the right password then gets 429 with no
// session, while another source logs in normally.
TEST_F(AdminHandler, RepeatedWrongPasswordsLockTheSourceOut) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Send("POST", "/admin/login", "password=guess" + std::to_string(i)).status, 403u);
    }
    const AdminResponse locked = Send("POST", "/admin/login", "password=s3cret+pass");
    EXPECT_EQ(locked.status, 429u);
    EXPECT_NE(locked.body.find("Too many login attempts"), std::string::npos);
    EXPECT_FALSE(GivesASession(locked));
    // Another source still gets in.
    EXPECT_EQ(Send("POST", "/admin/login", "password=s3cret+pass", "127.0.0.2").status, 303u);
}

TEST_F(AdminHandler, GuessersFromManyAddressesDoNotLockTheOperatorOut) {
    AdminOptions options;
    // A short failure delay keeps the test quick. Six sources each fail once, passing the account
    // limit of 4, so later checks for admin are spaced 50 ms apart.
    options.failureDelay = 10ms;
    options.login.sourceFailures = 3;
    options.login.accountFailures = 4;
    options.login.accountSpacing = 50ms;
    Rebuild(options);
    for (int source = 1; source <= 6; ++source) {
        const std::string peer = "192.0.2." + std::to_string(source);
        EXPECT_EQ(Send("POST", "/admin/login", "password=guess", peer).status, 403u) << peer;
    }
    // The operator comes from a source with no failures. It is served first and is not shut out by
    // the account's failure count, only paced at most.
    const AdminResponse r = Send("POST", "/admin/login", "password=s3cret+pass", "198.51.100.7");
    EXPECT_EQ(r.status, 303u) << r.body;
    EXPECT_NE(r.Header("Set-Cookie").find("vantoro_session="), std::string::npos);
}

TEST_F(AdminHandler, ALongListIsShownAPageAtATimeAndFilteredByTheStartOfTheId) {
    machines.clear();
    // 250 machines named m000 to m249, every second one reachable, so the list runs over several
    // pages.
    for (int i = 0; i < 250; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "m%03d", i);
        machines.push_back(Machine(id, i % 2 == 0));
    }
    LogIn();
    const auto shows = [](const std::string& body, const std::string& id) {
        return body.find("<td class=\"id\">" + id + "</td>") != std::string::npos;
    };
    struct Case {
        std::string target;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
        std::string nav;
    };
    // From these cases: 100 rows per page, a page number past the end shows the last page, and q
    // matches the start of the ID only, so "m24" finds m240 to m249 but not m024.
    const std::vector<Case> cases = {
        {"/admin/", {"m000", "m099"}, {"m100", "m249"}, "Page 1 of 3 (250 machines)"},
        {"/admin/?page=2", {"m100", "m199"}, {"m099", "m200"}, "Page 2 of 3 (250 machines)"},
        {"/admin/?page=9", {"m200", "m249"}, {"m199"}, "Page 3 of 3 (250 machines)"},
        {"/admin/?q=m24", {"m240", "m249"}, {"m239", "m024", "m250"}, "Page 1 of 1 (10 machines)"},
        {"/admin/?q=m1", {"m100", "m199"}, {"m099", "m200"}, "Page 1 of 1 (100 machines)"},
        {"/admin/?q=m&page=3", {"m200", "m249"}, {"m199"}, "Page 3 of 3 (250 machines)"},
        {"/admin/rows?page=3", {"m200", "m249"}, {"m000", "m199"}, ""},
    };
    for (const Case& c : cases) {
        const AdminResponse r = Send("GET", c.target);
        ASSERT_EQ(r.status, 200u) << c.target;
        for (const std::string& id : c.shown) {
            EXPECT_TRUE(shows(r.body, id)) << c.target << " " << id;
        }
        for (const std::string& id : c.hidden) {
            EXPECT_FALSE(shows(r.body, id)) << c.target << " " << id;
        }
        if (!c.nav.empty()) {
            EXPECT_NE(r.body.find(c.nav), std::string::npos) << c.target;
        }
    }
    // On the last page the Previous link keeps the filter, with "&" escaped in the attribute, and
    // there is no Next link.
    const AdminResponse last = Send("GET", "/admin/?q=m&page=3");
    EXPECT_NE(last.body.find("href=\"/admin/?q=m&amp;page=2\">Previous"), std::string::npos);
    EXPECT_EQ(last.body.find(">Next</a>"), std::string::npos);
}

TEST_F(AdminHandler, HeadAnswersLikeGetWithoutABody) {
    // The cases cover the page, the script, the stylesheet and a 404. For each, HEAD gets the same
    // status and content type as GET but an empty body.
    for (const char* target : {"/admin/", "/admin/app.js", "/admin/app.css", "/admin/nothing"}) {
        const AdminResponse get = Send("GET", target);
        const AdminResponse head = Send("HEAD", target);
        EXPECT_FALSE(get.body.empty()) << target;
        EXPECT_EQ(head.status, get.status) << target;
        EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type")) << target;
        EXPECT_EQ(head.body, "") << target;
    }
}

TEST_F(AdminHandler, HistoryPagesAreLinkedFromEachRowAndEscaped) {
    // Without a history port there are neither links nor pages.
    LogIn();
    // With no history port installed, rows have no History links and the history path answers 404.
    EXPECT_EQ(page.find("/admin/history"), std::string::npos);
    EXPECT_EQ(Send("GET", "/admin/history?id=" + HexOf("nas")).status, 404u);

    std::vector<std::string> asked;
    // Returns two rows for "desk<1>" containing markup in their text, and none for any other ID.
    // It records each ID asked for, so the test can show the port is never called without a
    // session.
    ports.history = [&asked](const std::string& id) {
        asked.push_back(id);
        if (id != "desk<1>") {
            return std::vector<WakeHistoryRow>{};
        }
        return std::vector<WakeHistoryRow>{
            {"2027-01-15 08:00:00.000 UTC", "token <home>", "sent",
             "2027-01-15 08:00:00.010 UTC, +1.0 s, +2.0 s", "yes, after 40.2 s (withdrawal)"},
            {"2027-01-14 08:00:00.000 UTC", "operator admin", "unreachable: desk<1> is asleep",
             "none", "-"}};
    };
    Rebuild(AdminOptions{});
    // The old cookie belonged to the replaced console. With no cookie the history path shows the
    // login page instead of a table.
    cookie.clear();
    EXPECT_EQ(Send("GET", "/admin/history?id=" + HexOf("desk<1>")).body.find("<table"),
              std::string::npos);  // not logged in: the login page
    EXPECT_TRUE(asked.empty());
    LogIn();
    for (const char* id : {"desk<1>", "nas"}) {
        EXPECT_NE(page.find("href=\"/admin/history?id=" + HexOf(id) + "\""), std::string::npos)
            << id;
    }
    const AdminResponse history = Send("GET", "/admin/history?id=" + HexOf("desk<1>"));
    ASSERT_EQ(history.status, 200u);
    EXPECT_EQ(asked, std::vector<std::string>{"desk<1>"});
    const std::string& body = history.body;
    EXPECT_NE(body.find("Wakes of <span class=\"id\">desk&lt;1&gt;</span>"), std::string::npos)
        << body;
    EXPECT_NE(body.find("<td>token &lt;home&gt;</td><td>sent</td>"), std::string::npos) << body;
    EXPECT_NE(body.find("<td>yes, after 40.2 s (withdrawal)</td>"), std::string::npos) << body;
    EXPECT_NE(body.find("<td>unreachable: desk&lt;1&gt; is asleep</td>"), std::string::npos);
    // Rows appear in the order the port returns them, the token's wake before the older operator
    // one.
    EXPECT_LT(body.find("token &lt;home&gt;"), body.find("operator admin"));
    EXPECT_NE(Send("GET", "/admin/history?id=" + HexOf("nas")).body.find("No wake yet."),
              std::string::npos);
    // A bad hex id is answered 400. A POST to the read-only history page is answered 405.
    EXPECT_EQ(Send("GET", "/admin/history?id=zz").status, 400u);
    EXPECT_EQ(Send("POST", "/admin/history?id=" + HexOf("nas"), "csrf=" + csrf).status, 405u);
}

TEST_F(AdminHandler, StripsAreReadOffTheLoopAndShownAboveTheHistoryAndInEachRow) {
    // The test body runs the io_context, so this is the loop's thread. Every strip read must
    // happen on some other thread.
    const std::thread::id loop = std::this_thread::get_id();
    std::vector<std::thread::id> readOn;
    ports.history = [](const std::string&) { return std::vector<WakeHistoryRow>{}; };
    ports.dayStrips = [&readOn](const std::string& id) {
        readOn.push_back(std::this_thread::get_id());
        return std::vector<std::string>{"<svg id=\"day-" + id + "\"></svg>",
                                        "<svg id=\"week-" + id + "\"></svg>"};
    };
    // One small strip per row, tagged with the row's hex ID so the test can find where each lands
    // on the page.
    ports.smallStrips = [&readOn](const std::vector<MachineStatus>& rows) {
        readOn.push_back(std::this_thread::get_id());
        std::vector<std::string> out;
        for (const MachineStatus& m : rows) {
            out.push_back("<svg id=\"small-" + HexOf(m.id) + "\"></svg>");
        }
        return out;
    };
    Rebuild(AdminOptions{});
    LogIn();
    // Each row's strip in that row, after its History link.
    const std::size_t desk = page.find("<svg id=\"small-" + HexOf("desk<1>") + "\">");
    const std::size_t nas = page.find("<svg id=\"small-" + HexOf("nas") + "\">");
    ASSERT_NE(desk, std::string::npos) << page;
    ASSERT_NE(nas, std::string::npos) << page;
    // Each small strip comes after its own row's History link and before the next row's ID cell,
    // so it sits inside the right row.
    EXPECT_LT(page.find("/admin/history?id=" + HexOf("desk<1>")), desk);
    EXPECT_LT(desk, page.find("<td class=\"id\">nas</td>"));
    EXPECT_LT(page.find("<td class=\"id\">nas</td>"), nas);
    EXPECT_NE(Send("GET", "/admin/rows").body.find("small-" + HexOf("nas")), std::string::npos);

    const std::string body = Send("GET", "/admin/history?id=" + HexOf("nas")).body;
    const std::size_t day = body.find("<svg id=\"day-nas\">");
    const std::size_t week = body.find("<svg id=\"week-nas\">");
    ASSERT_NE(day, std::string::npos) << body;
    EXPECT_LT(body.find("Last 24 hours"), day);
    EXPECT_LT(day, week);
    EXPECT_LT(week, body.find("<table id=\"history\">"));
    EXPECT_NE(body.find("class=\"strip-legend\""), std::string::npos);
    // Three strip reads: the small strips for the console page in LogIn, again for the rows
    // endpoint, and the day and week strips for the history page.
    ASSERT_EQ(readOn.size(), 3u);  // the list, its rows, the history page
    for (const std::thread::id& on : readOn) {
        EXPECT_NE(on, loop) << "a store read on the event loop";
    }
}

TEST_F(AdminHandler, LoginsAndLogoutsAreAuditedAndTheAuditPageIsEscaped) {
    std::vector<std::pair<std::string, std::string>> audited;
    // Records each audited action with its detail. The audit log port returns entries whose text
    // contains markup, to check that the audit page escapes it.
    ports.audit = [&audited](const std::string& action, const std::string& detail) {
        audited.emplace_back(action, detail);
    };
    ports.auditLog = [] {
        return std::vector<AuditEntry>{{2, 1'800'000'100, "token <t>", "wake", "pc <1> sent"},
                                       {1, 1'800'000'000, "operator admin", "login", "x"}};
    };
    Rebuild(AdminOptions{});
    // A refused login is audited with its source and reason. Without a session the audit page
    // shows no audit table.
    EXPECT_EQ(Send("POST", "/admin/login", "password=wrong", "192.0.2.9").status, 403u);
    EXPECT_EQ(Send("GET", "/admin/audit").body.find("id=\"audit\""), std::string::npos);
    LogIn();
    EXPECT_NE(page.find("href=\"/admin/audit\""), std::string::npos);
    const AdminResponse r = Send("GET", "/admin/audit");
    ASSERT_EQ(r.status, 200u);
    EXPECT_NE(r.body.find("<td>token &lt;t&gt;</td><td>wake</td><td>pc &lt;1&gt; sent</td>"),
              std::string::npos)
        << r.body;
    EXPECT_LT(r.body.find("token &lt;t&gt;"), r.body.find("operator admin"));
    EXPECT_EQ(Send("POST", "/admin/logout", "csrf=" + csrf).status, 303u);
    // A page view is not audited; only the refused login, the login and the logout are, in that
    // order.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"login refused", "from 192.0.2.9: wrong password"},
        {"login", "from 127.0.0.1"},
        {"logout", "from 127.0.0.1"},
    };
    EXPECT_EQ(audited, want);
}

TEST_F(AdminHandler, ServesItsScriptAndRefusesOtherPathsAndMethods) {
    const AdminResponse js = Send("GET", "/admin/app.js");
    EXPECT_EQ(js.status, 200u);
    EXPECT_EQ(js.Header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_NE(js.body.find("/admin/rows"), std::string::npos);
    // "/admin" without the trailing slash redirects. A GET to the login action and an unknown
    // method on the page are answered 405. A body with a bad percent escape is answered 400.
    EXPECT_EQ(Send("GET", "/admin").status, 303u);
    EXPECT_EQ(Send("GET", "/admin/nothing").status, 404u);
    EXPECT_EQ(Send("GET", "/admin/login").status, 405u);
    EXPECT_EQ(Send("DELETE", "/admin/").status, 405u);
    EXPECT_EQ(Send("POST", "/admin/login", "password=%zz").status, 400u);
}

// The PNG's width and height from its header, {0, 0} when it is not a PNG.
std::pair<unsigned, unsigned> PngSize(std::string_view png) {
    // Checks the eight-byte PNG signature and that the first chunk is IHDR. Width and height are
    // the big-endian 32-bit values at offsets 16 and 20.
    if (png.size() < 24 || png.substr(0, 8) != "\x89PNG\r\n\x1a\n" || png.substr(12, 4) != "IHDR") {
        return {0, 0};
    }
    // Builds a 4-byte big-endian number. The unsigned char cast keeps bytes above 0x7F from
    // sign-extending into the high bits.
    const auto number = [&png](std::size_t at) {
        unsigned value = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            value = value << 8 | static_cast<unsigned char>(png[i]);
        }
        return value;
    };
    return {number(16), number(20)};
}

TEST_F(AdminHandler, ServesTheManifestAndItsIconsWithoutASession) {
    const AdminResponse manifest = Send("GET", "/admin/manifest.webmanifest");
    ASSERT_EQ(manifest.status, 200u);
    EXPECT_EQ(manifest.Header("Content-Type"), "application/manifest+json");
    EXPECT_NE(manifest.Header("Content-Security-Policy").find("manifest-src 'self'"),
              std::string::npos);
    for (const char* field : {"\"display\": \"standalone\"", "\"start_url\": \"/admin/\"",
                              "\"scope\": \"/admin/\"", "\"theme_color\": \"#1d4ed8\""}) {
        EXPECT_NE(manifest.body.find(field), std::string::npos) << field;
    }
    // Each icon is served with the right type. A PNG's header must state its listed square size;
    // size 0 marks the SVG, which is checked by its opening tag instead.
    const struct {
        std::string path;
        unsigned size;  // 0: the SVG
    } icons[] = {{"/admin/icons/icon-192.png", 192},
                 {"/admin/icons/icon-512.png", 512},
                 {"/admin/icons/apple-touch-icon.png", 180},
                 {"/admin/icons/icon.svg", 0}};
    for (const auto& icon : icons) {
        const AdminResponse r = Send("GET", icon.path);
        ASSERT_EQ(r.status, 200u) << icon.path;
        if (icon.size == 0) {
            EXPECT_EQ(r.Header("Content-Type"), "image/svg+xml");
            EXPECT_TRUE(r.body.starts_with("<svg ")) << r.body;
            continue;
        }
        EXPECT_EQ(r.Header("Content-Type"), "image/png") << icon.path;
        EXPECT_EQ(PngSize(r.body), std::make_pair(icon.size, icon.size)) << icon.path;
        // The manifest lists every icon except the Apple touch icon, which pages reference with
        // their own link tag.
        if (icon.path != "/admin/icons/apple-touch-icon.png") {
            EXPECT_NE(manifest.body.find("\"src\": \"" + icon.path + "\""), std::string::npos);
        }
    }
    // Only the listed icon files are served. A directory, an unknown name and a path climbing out
    // of icons/ each get 404.
    EXPECT_EQ(Send("GET", "/admin/icons/").status, 404u);
    EXPECT_EQ(Send("GET", "/admin/icons/icon-7.png").status, 404u);
    // The manifest, touch icon and stylesheet are linked through their versioned URLs on the
    // logged-in page, next to the theme colour.
    EXPECT_EQ(Send("GET", "/admin/icons/../app.js").status, 404u);
    // Every page names them.
    LogIn();
    for (const std::string& link :
         {"<link rel=\"manifest\" href=\"" + AssetUrl("/admin/manifest.webmanifest") + "\">",
          "<link rel=\"apple-touch-icon\" href=\"" + AssetUrl("/admin/icons/apple-touch-icon.png") +
              "\">",
          "<link rel=\"stylesheet\" href=\"" + AssetUrl("/admin/app.css") + "\">",
          std::string("<meta name=\"theme-color\" content=\"#1d4ed8\"")}) {
        EXPECT_NE(page.find(link), std::string::npos) << link;
    }
}

TEST_F(AdminHandler, AFileAskedForByItsVersionMayBeKept) {
    const std::string version(AssetVersion());
    // The version is 16 lowercase hex characters, and AssetUrl appends it as "?v=" to the path.
    EXPECT_EQ(version.size(), 16u);
    EXPECT_EQ(version.find_first_not_of("0123456789abcdef"), std::string::npos) << version;
    // Every one of these targets is served with 200. Send checks that only the three with exactly
    // the current version may be cached.
    EXPECT_EQ(AssetUrl("/admin/app.css"), "/admin/app.css?v=" + version);
    // Send() checks the Cache-Control of each: kept for a year only under the right version.
    for (const std::string& target :
         {"/admin/app.css?v=" + version, "/admin/app.js?v=" + version,
          "/admin/icons/icon-192.png?v=" + version, std::string("/admin/app.css"),
          std::string("/admin/app.css?v=0000000000000000"),
          "/admin/app.css?v=" + version + "&x=1"}) {
        EXPECT_EQ(Send("GET", target).status, 200u) << target;
    }
    EXPECT_EQ(Send("GET", "/admin/app.css?v=" + version).body, AdminStyle());
}

TEST_F(AdminHandler, ALiveWakeAnswersInPlaceAndItsStateIsAskedFor) {
    std::vector<std::string> asked;
    std::vector<WakeHistoryRow> rows = {
        {"2027-01-15 08:00:00.000 UTC", "operator admin", "sent", "-", "not yet", ""}};
    // Captures `rows` by reference, so editing it later changes what the next wake-state request
    // reports.
    ports.history = [&](const std::string& id) {
        asked.push_back(id);
        return rows;
    };
    Rebuild(AdminOptions{});
    // The wake-state path needs a session, answering 401 without one, just like the rows endpoint.
    EXPECT_EQ(Send("GET", "/admin/wake-state?id=" + HexOf("desk<1>")).status, 401u);
    LogIn();
    // Its token is checked as for the form.
    const AdminResponse refused =
        Send("POST", "/admin/wake", "csrf=" + RandomToken() + "&id=6465736b3c313e&live=1");
    EXPECT_EQ(refused.status, 403u);
    EXPECT_TRUE(woken.empty());
    // With live=1 a wake with the right token returns the outcome in place: a plain-text state
    // word and message instead of a redirect.
    const AdminResponse r =
        Send("POST", "/admin/wake", "csrf=" + csrf + "&id=6465736b3c313e&live=1");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    // The message is plain text, so the "<1>" in the ID is not escaped here.
    EXPECT_EQ(r.body, "sent\nwake for desk<1> sent");
    EXPECT_EQ(woken, std::vector<std::string>{"desk<1>"});
    EXPECT_EQ(Send("GET", "/admin/").body.find("wake for"), std::string::npos)
        << "shown in place, not again on the next page";

    const AdminResponse waiting = Send("GET", "/admin/wake-state?id=" + HexOf("desk<1>"));
    ASSERT_EQ(waiting.status, 200u);
    EXPECT_TRUE(waiting.body.starts_with("waiting\n")) << waiting.body;
    // Marking the newest row as back with a duration turns the next answer from "waiting" into
    // "back" with that duration.
    rows.front().back = "yes, after 12.5 s (registration)";
    rows.front().backAfter = "12.5 s";
    EXPECT_EQ(Send("GET", "/admin/wake-state?id=" + HexOf("desk<1>")).body,
              "back\nCame back after 12.5 s.");
    EXPECT_EQ(asked, (std::vector<std::string>{"desk<1>", "desk<1>"}));
    EXPECT_EQ(Send("GET", "/admin/wake-state?id=zz").status, 400u);
    // A missing id gets 400 just like a bad one. POST gets 405, and asking for the state never
    // sends a wake.
    EXPECT_EQ(Send("GET", "/admin/wake-state").status, 400u);
    EXPECT_EQ(Send("POST", "/admin/wake-state?id=" + HexOf("nas"), "csrf=" + csrf).status, 405u);
    EXPECT_EQ(woken.size(), 1u) << "asking wakes nothing";

    // A wake that did not go out says so.
    ports.wake = [](const std::string& id) {
        return WakeOutcome{WakeOutcome::Result::NotReachable, std::nullopt, std::nullopt,
                           id + " cannot be reached"};
    };
    Rebuild(AdminOptions{});
    LogIn();
    EXPECT_EQ(Send("POST", "/admin/wake", "csrf=" + csrf + "&id=6e6173&live=1").body,
              "not sent\nnas cannot be reached");
}

TEST_F(AdminHandler, WithoutAHistoryThereIsNoWakeState) {
    LogIn();
    EXPECT_EQ(Send("GET", "/admin/wake-state?id=" + HexOf("nas")).status, 404u);
}

// With no password hash configured, login answers 503 and tells the operator which command sets
// one.
TEST(AdminHandlerWithoutPassword, SaysHowToSetOne) {
    boost::asio::io_context io;
    Log log;
    // The braced callbacks fill machines, wake, wall clock and steady clock in that order; the
    // three empty ports are left unset.
    AdminPorts ports{[](const std::string&, std::size_t) { return std::optional<MachinePage>(); },
                     [](const std::string&) { return WakeOutcome{}; },
                     [] { return std::int64_t{0}; },
                     [] { return std::chrono::steady_clock::now(); },
                     {},
                     {},
                     {}};
    AdminConsole console(io.get_executor(), std::nullopt, log, ports);
    std::optional<AdminResponse> answer;
    console.Handle(
        {"POST", "/admin/login", "", "application/x-www-form-urlencoded", "password=", "127.0.0.1"},
        [&](AdminResponse r) { answer = std::move(r); });
    // No work guard is used here, since the 503 needs no password check on another thread.
    io.run_for(1s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503u);
    EXPECT_NE(answer->body.find("vantoro-regserver passwd"), std::string::npos);
}

// --- guessers and the operator --------------------------------------------------------------

// A console with named operators whose check costs a fixed time: the right password is
// "right", whoever the name.
struct GuessRig {
    // The console has no password hash of its own; UseOperators installs a login check that takes
    // `cost` and accepts "right" for any name. Several checks may be running at once, so the
    // counter is atomic and the password list is locked.
    explicit GuessRig(AdminOptions options, std::chrono::milliseconds cost = 20ms) {
        ports.machines = [](const std::string& prefix, std::size_t page) {
            return std::optional(SelectMachines(std::vector<MachineStatus>{}, prefix, page));
        };
        ports.wake = [](const std::string&) { return WakeOutcome{}; };
        ports.wallClock = [] { return std::int64_t{1'800'000'000}; };
        ports.steadyClock = [] { return std::chrono::steady_clock::now(); };
        console =
            std::make_unique<AdminConsole>(io.get_executor(), std::nullopt, log, ports, options);
        OperatorPorts ops;
        // The check sleeps for `cost` to stand in for the hashing time, then records the password
        // it was given, so tests can see which logins were actually checked.
        ops.checkLogin = [this, cost](const std::string&, const std::string& password,
                                      const std::string&, std::string& stamp) {
            std::this_thread::sleep_for(cost);
            checked.fetch_add(1);
            {
                const std::lock_guard lock(mutex);
                passwords.push_back(password);
            }
            stamp = "stamp";
            return password == "right" ? LoginVerdict::Accepted : LoginVerdict::WrongPassword;
        };
        ops.operatorExists = [](const std::string&) { return true; };
        console->UseOperators(ops);
    }

    // Each login names the operator "admin". `gone` is passed on as the request's way of saying
    // the client has left.
    void Login(const std::string& password, const std::string& peer,
               std::function<void(AdminResponse)> done, std::function<bool()> gone = {}) {
        AdminRequest request{"POST",
                             "/admin/login",
                             "",
                             "application/x-www-form-urlencoded",
                             "name=admin&password=" + password,
                             peer};
        request.gone = std::move(gone);
        console->Handle(request, std::move(done));
    }

    // Runs the loop until `until` holds or `limit` passes.
    void RunUntil(const std::function<bool()>& until, std::chrono::seconds limit) {
        io.restart();  // a guard that went with the last run may have stopped it
        const auto guard = boost::asio::make_work_guard(io);
        // Runs handlers in 20 ms slices until the condition holds or the limit passes. Unlike
        // Handle it returns without checking which one ended the loop.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!until() && std::chrono::steady_clock::now() < deadline) {
            io.run_one_for(20ms);
        }
    }

    boost::asio::io_context io;
    Log log;
    AdminPorts ports;
    std::unique_ptr<AdminConsole> console;
    // Counts finished checks. It is written from the thread running the check, so it is atomic.
    std::atomic<int> checked{0};
    std::mutex mutex;
    std::vector<std::string> passwords;
};

// Strangers guess admin's password as fast as their answers come, each guess from a fresh
// address; the operator's right password, from a fresh address too, still gets in within a
// few seconds, and the guessers still wait a second per guess.
TEST(AdminGuessers, FreshAddressesByTheDozenDoNotHoldTheOperatorUp) {
    GuessRig rig{AdminOptions{}};
    constexpr int kGuessers = 20;
    int addresses = 0;
    int answered = 0;
    bool stop = false;
    // Each answer to a guess starts the next guess from a new address, so 20 guessers keep
    // guessing back to back until `stop` is set.
    std::function<void()> guess = [&] {
        ++addresses;
        // Address number n becomes 10.(n/256).(n%256).1, giving every guess a source with no
        // failures; for n = 300 it is 10.1.44.1.
        const std::string peer =
            "10." + std::to_string(addresses / 256) + "." + std::to_string(addresses % 256) + ".1";
        rig.Login("guess" + std::to_string(addresses), peer, [&](AdminResponse r) {
            EXPECT_NE(r.status, 303u);
            ++answered;
            if (!stop) {
                guess();
            }
        });
    };
    for (int i = 0; i < kGuessers; ++i) {
        guess();
    }
    // Long enough for every earlier limit to have set in.
    rig.RunUntil([] { return false; }, 3s);
    // After 3 s of guessing, the operator's right password from yet another new address must be
    // answered 303 within 4 s.
    const auto asked = std::chrono::steady_clock::now();
    std::optional<AdminResponse> mine;
    rig.Login("right", "198.51.100.7", [&](AdminResponse r) { mine = std::move(r); });
    rig.RunUntil([&] { return mine.has_value(); }, 30s);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(mine.has_value()) << "no answer within 30 s";
    EXPECT_EQ(mine->status, 303u) << mine->body;
    EXPECT_LT(took, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    stop = true;
    // Once stopped, each guess already sent must still get its answer before the count is
    // compared.
    rig.RunUntil([&] { return answered == addresses; }, 20s);
    EXPECT_EQ(answered, addresses);
    // Each guesser waits a second for each wrong answer: at most one guess a second each.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - asked + 3s)
                             .count();
    // Elapsed time plus the 3 s of guessing before `asked` bounds the guesses. At most one per
    // guesser per second, plus two seconds of slack: if 8 s passed in all, at most 20 × 10 = 200
    // addresses.
    EXPECT_LE(addresses, kGuessers * (seconds + 2));
}

// A check runs only for a client still there; the queue has a bound and says so.
TEST(AdminGuessers, LeftClientsAreNeverCheckedAndAFullQueueRefusesClearly) {
    AdminOptions options;
    // No failure delay and a queue of two. Each check takes 300 ms, so later logins wait behind
    // "first" while it runs.
    options.failureDelay = 0ms;
    options.login.maxWaiting = 2;
    GuessRig rig{options, 300ms};
    std::map<std::string, AdminResponse> answers;
    const auto keep = [&](const std::string& who) {
        return [&answers, who](AdminResponse r) { answers.emplace(who, std::move(r)); };
    };
    // A refusal for load is a 503 that says the console is checking many logins and asks the
    // client to retry after 5 seconds.
    const auto busy = [&](const std::string& who) {
        ASSERT_EQ(answers.count(who), 1u) << who;
        EXPECT_EQ(answers[who].status, 503u) << who;
        EXPECT_NE(answers[who].body.find("checking many logins at once"), std::string::npos);
        EXPECT_EQ(answers[who].Header("Retry-After"), "5");
    };
    bool left = false;
    rig.Login("first", "192.0.2.1", keep("first"));  // runs at once
    // This login waits in the queue. `left` is set before the loop runs, so when its turn comes
    // the client is already gone.
    rig.Login("leaves", "192.0.2.2", keep("leaves"), [&left] { return left; });
    rig.Login("right", "192.0.2.3", keep("stays"));
    left = true;
    rig.RunUntil([&] { return answers.size() == 3; }, 20s);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers["first"].status, 403u);
    EXPECT_EQ(answers["stays"].status, 303u);
    // The client that left gets the busy answer, and its password never reaches the check, as the
    // recorded list shows.
    busy("leaves");
    {
        const std::lock_guard lock(rig.mutex);
        EXPECT_EQ(rig.passwords, (std::vector<std::string>{"first", "right"}));
    }

    // A full queue: a source with failures is refused; a clean one takes the place of the
    // clean one that has waited longest.
    rig.Login("hold", "192.0.2.5", keep("hold"));  // runs at once
    rig.Login("w1", "192.0.2.6", keep("w1"));
    rig.Login("w2", "192.0.2.7", keep("w2"));
    rig.Login("again", "192.0.2.1", keep("again"));
    busy("again");
    EXPECT_EQ(answers.count("w1"), 0u);
    // A clean newcomer pushes out w1, the clean login that has waited longest, and w1 gets its
    // busy answer straight away.
    rig.Login("w3", "192.0.2.8", keep("w3"));
    busy("w1");
    // Eight answers in all. w2 and w3 are finally checked and refused because their passwords are
    // wrong.
    rig.RunUntil([&] { return answers.size() == 8; }, 20s);
    EXPECT_EQ(answers["w2"].status, 403u);
    EXPECT_EQ(answers["w3"].status, 403u);
}

TEST(AdminForms, CookiesAndUrlEncodedBodiesAreRead) {
    EXPECT_EQ(CookieValue("a=1; vantoro_session=abc; b=2", "vantoro_session"), "abc");
    // The name must match a whole cookie name, so a cookie whose name merely ends with it gives an
    // empty value.
    EXPECT_EQ(CookieValue("xvantoro_session=abc", "vantoro_session"), "");
    EXPECT_EQ(CookieValue("", "vantoro_session"), "");
    // "+" becomes a space, "%26" and "%3D" decode to "&" and "=" inside a value, and a multi-byte
    // escape decodes to its raw bytes. An empty value is kept, and fields stay in their original
    // order.
    const auto fields = ParseUrlEncoded("password=a+b%26c%3D&id=%E2%82%AC&empty=");
    ASSERT_TRUE(fields);
    ASSERT_EQ(fields->size(), 3u);
    EXPECT_EQ((*fields)[0].second, "a b&c=");
    EXPECT_EQ((*fields)[1].second, "\xE2\x82\xAC");
    EXPECT_EQ((*fields)[2].second, "");
    // A percent sign followed by only one hex digit makes the whole body unreadable.
    EXPECT_FALSE(ParseUrlEncoded("a=%4").has_value());
}

}  // namespace
}  // namespace vantoro::regserver
