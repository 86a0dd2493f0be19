// The rendezvous' private parts, shared by its files: the table of machines, the socket, the
// writer thread that saves last-seen times, and the wake sender.
#pragma once

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "regserver/core/formats.h"
#include "regserver/rendezvous/keep_alive.h"
#include "regserver/rendezvous/seen_rows.h"

namespace vantoro::regserver {

namespace asio = boost::asio;

// Room for the longest valid keep-alive (20 + 28 bytes); anything longer arrives
// truncated and is refused for its length.
inline constexpr std::size_t kSlot = 64;
inline constexpr std::size_t kBatch = 64;
// Batches taken per readiness before other handlers get their turn.
inline constexpr int kBatchesPerTurn = 8;

inline std::int64_t SystemNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

struct Rendezvous::Impl : std::enable_shared_from_this<Impl> {
    struct Machine {
        StoredPattern kap;
        StoredPattern wkp;
        StoredPattern akp;
        bool hasAck = false;     // the registration carries an acknowledgement pattern
        bool seenDirty = false;  // lastSeen newer than the store's
        bool heardHere = false;  // lastSeen is a keep-alive this server received
        std::int64_t registeredAt = 0;
        std::optional<UdpEndpoint> endpoint;
        std::optional<std::int64_t> lastSeen;
    };

    Impl(asio::io_context& context, MachineStore& machineStore)
        : io(context), store(machineStore), socket(context), persistTimer(context) {}

    asio::io_context& io;
    MachineStore& store;
    RendezvousConfig config;
    asio::ip::udp::socket socket;
    asio::steady_timer persistTimer;
    std::list<asio::steady_timer> wakeTimers;
    bool running = false;  // under `mutex`
    // When this server last began to hear keep-alives: its start, or the end of a spell in
    // which it could not act. A last-seen time from before (kept in the store, or left
    // from before the spell) says nothing about whether the machine is still alive, so an
    // endpoint's takeover window counts from no earlier than this. Under `mutex`.
    std::int64_t hearingSince = 0;
    bool deaf = false;  // keep-alives were dropped unheard since hearingSince

    // Store writes run on a thread of their own: a synchronous commit never holds up
    // the UDP loop. `pending` is what waits for it.
    std::thread writer;
    std::mutex writeMutex;
    std::condition_variable writeWake;
    std::vector<MachineStore::Seen> pending;
    bool writerStop = false;
    bool writeFailing = false;  // writer thread only: one log line per failure episode

    std::mutex mutex;  // guards the table, `dirty` and the counters
    std::unordered_map<std::string, Machine> table;
    // Identifiers whose last-seen time waits for the store: the periodic write visits
    // these, not every row of the table.
    std::vector<std::string> dirty;
    RendezvousCounters counters;
    // std::mutex is not fair: a list copying chunk after chunk could take the lock back
    // at once, turn after turn, while a datagram waits. The loop says it is waiting, and
    // the list lets it in between two chunks.
    std::atomic<int> loopWaiting{0};
    std::atomic<std::uint64_t> loopEntries{0};

    // Receive buffers, used by the io thread only.
    std::array<std::array<unsigned char, kSlot>, kBatch> slots{};
    std::array<UdpEndpoint, kBatch> sources{};
    std::array<iovec, kBatch> iovs{};
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> ackIovs{};
    std::array<mmsghdr, kBatch> acks{};
    std::array<UdpEndpoint, kBatch> ackTo{};

    static Machine FromStored(const StoredRegistration& reg) {
        Machine m;
        m.kap = StoredPattern::From(reg.kap);
        m.wkp = StoredPattern::From(reg.wkp);
        m.hasAck = reg.akp.has_value();
        if (reg.akp) {
            m.akp = StoredPattern::From(*reg.akp);
        }
        m.registeredAt = reg.registeredAt;
        m.endpoint = FromSaved(reg.endpoint);
        if (m.endpoint) {
            m.lastSeen = reg.lastSeen;
        }
        return m;
    }

    // The store's change notice: take the registration as it now is, old patterns gone.
    void Reload(const std::string& id) {
        std::vector<ReachRecord> reach;
        {
            const std::lock_guard lock(mutex);
            const std::int64_t now = Now();
            if (const auto old = table.find(id); old != table.end()) {
                NoteLapse(id, old->second, now, reach);
            }
            if (auto reg = store.Find(id)) {
                const Machine& m = table[id] = FromStored(*reg);
                reach.push_back({id, now * 1000, Reachable(m, now) ? "reachable" : "silent"});
            } else {
                table.erase(id);
                reach.push_back({id, now * 1000, "gone"});
            }
        }
        TellReach(std::move(reach));
    }

    // A machine heard from once and not within the window at `now` fell silent when the
    // window ran out: told only now, with the change that ends the silence.
    void NoteLapse(const std::string& id, const Machine& m, std::int64_t now,
                   std::vector<ReachRecord>& reach) const {
        if (m.endpoint && m.lastSeen && !Reachable(m, now)) {
            reach.push_back({id, (*m.lastSeen + config.reachableWindow.count()) * 1000, "silent"});
        }
    }

    // Not under the lock.
    void TellReach(std::vector<ReachRecord> reach) const {
        if (config.reachChanged && !reach.empty()) {
            config.reachChanged(std::move(reach));
        }
    }

    std::int64_t Now() const { return config.wallClock ? config.wallClock() : SystemNow(); }
    bool Acting() const { return !config.acting || config.acting(); }

    bool Reachable(const Machine& m, std::int64_t now) const {
        return m.endpoint && m.lastSeen && now - *m.lastSeen < config.reachableWindow.count();
    }

    // The loop may run on several threads: the socket, the timers and the table are only
    // touched under `mutex`, so Stop() from any thread cannot race a handler.
    void WaitReadable() {
        socket.async_wait(asio::socket_base::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& ec) {
                              if (!ec) {
                                  self->Drain();
                              }
                          });
    }

    void Note(const std::string& line) const {
        if (config.log) {
            config.log(line);
        }
    }

    void Drain() {
        std::vector<MachineStore::Seen> moved;
        std::vector<std::string> notes;
        std::vector<ReachRecord> reach;
        {
            loopWaiting.fetch_add(1);
            const std::lock_guard lock(mutex);
            loopWaiting.fetch_sub(1);
            loopEntries.fetch_add(1);
            if (!running) {
                return;
            }
            for (int turn = 0; turn < kBatchesPerTurn; ++turn) {
                for (std::size_t i = 0; i < kBatch; ++i) {
                    iovs[i] = {slots[i].data(), kSlot};
                    messages[i] = {};
                    messages[i].msg_hdr.msg_iov = &iovs[i];
                    messages[i].msg_hdr.msg_iovlen = 1;
                    messages[i].msg_hdr.msg_name = sources[i].data();
                    messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(sources[i].capacity());
                }
                const int got = ::recvmmsg(socket.native_handle(), messages.data(), kBatch,
                                           MSG_DONTWAIT, nullptr);
                if (got <= 0) {
                    break;  // EAGAIN: all taken; anything else: again at the next readiness
                }
                Handle(static_cast<std::size_t>(got), moved, notes, reach);
                if (static_cast<std::size_t>(got) < kBatch) {
                    break;
                }
            }
            WaitReadable();
        }
        for (const std::string& line : notes) {
            Note(line);
        }
        TellReach(std::move(reach));
        // A new endpoint is rare (a NAT mapping changed): written at once, so a restart
        // still knows where to send a wake.
        Write(std::move(moved));
    }

    void Write(std::vector<MachineStore::Seen> seen) {
        if (seen.empty()) {
            return;
        }
        {
            const std::lock_guard lock(writeMutex);
            pending = MergeSeenRows(std::move(pending), std::move(seen));
        }
        writeWake.notify_one();
    }

    // The writer thread: everything pending in one transaction. A failed write (database
    // locked or full) stays pending, merged with newer rows, and is tried again; at the
    // stop it gets one last try.
    void WriterLoop() {
        std::unique_lock lock(writeMutex);
        for (;;) {
            if (writeFailing && !writerStop) {
                writeWake.wait_for(lock, config.writeRetry, [this] { return writerStop; });
            } else {
                writeWake.wait(lock, [this] { return writerStop || !pending.empty(); });
            }
            if (pending.empty()) {
                if (writerStop) {
                    return;
                }
                continue;
            }
            const bool last = writerStop;
            std::vector<MachineStore::Seen> batch;
            batch.swap(pending);
            lock.unlock();
            std::string error;
            const bool saved = store.SaveSeen(batch, error);
            if (saved && writeFailing) {
                writeFailing = false;
                Note("store writes of endpoints and last-seen times work again");
            } else if (!saved && !writeFailing) {
                writeFailing = true;
                Note("store write of " + std::to_string(batch.size()) +
                     " endpoint and last-seen rows failed (" + error + "); retrying every " +
                     std::to_string(config.writeRetry.count()) + " ms");
            }
            if (!saved && last) {
                Note("stopping: " + std::to_string(batch.size()) +
                     " endpoint and last-seen rows could not be written (" + error + ")");
                return;
            }
            lock.lock();
            if (!saved) {
                pending = MergeSeenRows(std::move(batch), std::move(pending));
            }
        }
    }

    // One batch, under the lock.
    void Handle(std::size_t count, std::vector<MachineStore::Seen>& moved,
                std::vector<std::string>& notes, std::vector<ReachRecord>& reach) {
        const std::int64_t now = Now();
        std::size_t ackCount = 0;
        if (!Acting()) {
            counters.fenced += count;
            deaf = true;
            return;
        }
        if (deaf) {
            deaf = false;
            hearingSince = now;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const mmsghdr& message = messages[i];
            const bool truncated = (message.msg_hdr.msg_flags & MSG_TRUNC) != 0;
            const std::string_view id =
                truncated ? std::string_view() : KeepAliveId(slots[i].data(), message.msg_len);
            const auto found = id.empty() ? table.end() : table.find(std::string(id));
            if (found == table.end() || !found->second.kap.usable ||
                CRYPTO_memcmp(slots[i].data() + 4 + id.size(), found->second.kap.bytes.data(),
                              wake::kPatternLength) != 0) {
                ++counters.invalid;
                continue;
            }
            ++counters.valid;
            Machine& m = found->second;
            // Only a change is told: a machine already reachable costs one comparison here.
            const bool wasReachable = Reachable(m, now);
            sources[i].resize(message.msg_hdr.msg_namelen);
            if (m.endpoint != sources[i]) {
                // The keep-alive never changes and travels in the clear: a copy from
                // elsewhere may only take a silent machine's place, never a live one's.
                // Silent means silent while this server listened: after a restart the
                // real machine's next keep-alive, a few seconds away, must come first.
                const std::int64_t heardAt =
                    std::max(m.lastSeen.value_or(hearingSince), hearingSince);
                if (m.endpoint && now - heardAt < config.endpointTakeover.count()) {
                    ++counters.takeoverRefused;
                    continue;
                }
                ++counters.endpointMoves;
                notes.push_back("endpoint of " + ShownId(found->first) + " moved from " +
                                (m.endpoint ? EndpointText(*m.endpoint) : std::string("none")) +
                                " to " + EndpointText(sources[i]));
                m.endpoint = sources[i];
                moved.push_back({found->first, m.kap.Text(), ToSaved(sources[i]), now});
                m.seenDirty = false;
            } else if (m.lastSeen != now && !m.seenDirty) {
                m.seenDirty = true;
                dirty.push_back(found->first);
            }
            if (!wasReachable) {
                NoteLapse(found->first, m, now, reach);
                reach.push_back({found->first, now * 1000, "reachable"});
            }
            m.lastSeen = now;
            m.heardHere = true;
            if (m.hasAck && m.akp.usable) {
                // The slot is reused for the reply: 16 bytes out for at least 22 in.
                std::copy(m.akp.bytes.begin(), m.akp.bytes.end(), slots[i].begin());
                ackTo[ackCount] = sources[i];
                ackIovs[ackCount] = {slots[i].data(), wake::kPatternLength};
                acks[ackCount] = {};
                acks[ackCount].msg_hdr.msg_iov = &ackIovs[ackCount];
                acks[ackCount].msg_hdr.msg_iovlen = 1;
                acks[ackCount].msg_hdr.msg_name = ackTo[ackCount].data();
                acks[ackCount].msg_hdr.msg_namelen = static_cast<socklen_t>(ackTo[ackCount].size());
                ++ackCount;
            }
        }
        std::size_t sent = 0;
        while (sent < ackCount) {
            const int n = ::sendmmsg(socket.native_handle(), acks.data() + sent,
                                     static_cast<unsigned>(ackCount - sent), MSG_DONTWAIT);
            if (n <= 0) {
                break;  // a full send buffer drops acks, as the network may; the next
                        // keep-alive brings another
            }
            sent += static_cast<std::size_t>(n);
        }
        counters.acksSent += sent;
    }

    // Under the lock. A row reloaded or withdrawn since it was marked is no longer dirty
    // (or no longer there) and is passed over.
    std::vector<MachineStore::Seen> TakeLastSeen() {
        std::vector<MachineStore::Seen> seen;
        std::vector<std::string> marked;
        marked.swap(dirty);
        for (std::string& id : marked) {
            const auto found = table.find(id);
            if (found == table.end()) {
                continue;
            }
            Machine& m = found->second;
            if (m.seenDirty && m.lastSeen) {
                // The endpoint goes along: an earlier write of it may have failed.
                seen.push_back({std::move(id), m.kap.Text(),
                                m.endpoint ? std::optional(ToSaved(*m.endpoint)) : std::nullopt,
                                *m.lastSeen});
            }
            m.seenDirty = false;
        }
        return seen;
    }

    // Not under the lock: when the loop waits for it, lets it take the lock first. Bounded:
    // a loop that never gets its turn here gets it at the next chunk's end.
    void LetTheLoopIn() {
        if (loopWaiting.load() == 0) {
            return;
        }
        const std::uint64_t entries = loopEntries.load();
        for (int i = 0; i < 10000 && loopEntries.load() == entries; ++i) {
            std::this_thread::yield();
        }
    }

    // Under the lock.
    void SchedulePersist() {
        persistTimer.expires_after(config.persistInterval);
        persistTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) {
                return;
            }
            std::vector<MachineStore::Seen> seen;
            {
                const std::lock_guard lock(self->mutex);
                if (!self->running) {
                    return;
                }
                seen = self->TakeLastSeen();
                self->SchedulePersist();
            }
            self->Write(std::move(seen));
        });
    }

    // Sends the wake pattern to the machine's latest endpoint, as long as the
    // registration that asked for it still stands. Under the lock.
    std::optional<UdpEndpoint> SendWake(const std::string& id, const StoredPattern& wkp) {
        const auto found = table.find(id);
        if (!running || found == table.end() || !wkp.usable || found->second.wkp != wkp ||
            !found->second.endpoint || !Acting()) {
            return std::nullopt;
        }
        const UdpEndpoint to = *found->second.endpoint;
        const ssize_t n = ::sendto(socket.native_handle(), wkp.bytes.data(), wkp.bytes.size(),
                                   MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size()));
        if (n != static_cast<ssize_t>(wkp.bytes.size())) {
            return std::nullopt;
        }
        ++counters.wakesSent;
        if (config.wakeSent) {
            config.wakeSent(id, to);
        }
        return to;
    }

    // Under the lock.
    void ScheduleRepeat(const std::string& id, const StoredPattern& wkp, int left) {
        if (left <= 0 || !running) {
            return;
        }
        auto timer = wakeTimers.emplace(wakeTimers.end(), io);
        timer->expires_after(config.wakeSpacing);
        timer->async_wait(
            [self = shared_from_this(), timer, id, wkp, left](const boost::system::error_code& ec) {
                const std::lock_guard lock(self->mutex);
                self->wakeTimers.erase(timer);
                if (ec) {
                    return;
                }
                self->SendWake(id, wkp);
                self->ScheduleRepeat(id, wkp, left - 1);
            });
    }
};

}  // namespace vantoro::regserver
