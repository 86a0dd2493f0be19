/*
 * Implements the public rendezvous by forwarding to a shared Impl. Start clears and reloads the
 * in-memory table from the store, opens the UDP socket, then starts the writer thread, the
 * readiness wait and the periodic persist timer. Stop closes and cancels under the lock, then
 * hands the last dirty last-seen rows to the writer and joins it. Wake checks the table under the
 * lock, sends the first datagram at once and leaves the repeats to timers. The store's change
 * listener holds only a weak pointer to Impl, so a notice arriving once Impl is gone does nothing.
 */
#include "regserver/rendezvous/rendezvous.h"

#include "regserver/rendezvous/rendezvous_impl.h"

namespace vantoro::regserver {

Rendezvous::Rendezvous(asio::io_context& io, MachineStore& store)
    : impl_(std::make_shared<Impl>(io, store)) {}

Rendezvous::~Rendezvous() {
    Stop();
    // Emptied after Stop, so later change notices from the store no longer reach this object.
    impl_->store.SetChangeListener({});
}

bool Rendezvous::Start(const RendezvousConfig& config, std::string& error) {
    Impl& impl = *impl_;
    impl.config = config;
    {
        const std::lock_guard lock(impl.mutex);
        // Cleared so rows and marks from an earlier run do not outlive the reload below.
        impl.table.clear();
        impl.dirty.clear();
    }
    // Listening first: a change made while the table loads is told, not lost.
    std::weak_ptr<Impl> weak = impl_;
    impl.store.SetChangeListener([weak](const std::string& id) {
        if (auto self = weak.lock()) {
            self->Reload(id);
        }
    });
    {
        const std::lock_guard lock(impl.mutex);
        // Row by row: a million registrations are never all copied out of the store at once.
        impl.store.ForEach(
            [&impl](const StoredRegistration& reg) { impl.table[reg.id] = Impl::FromStored(reg); });
    }
    boost::system::error_code ec;
    impl.socket.open(config.listen.protocol(), ec);
    if (!ec) {
        impl.socket.bind(config.listen, ec);
    }
    if (!ec) {
        impl.socket.non_blocking(true, ec);
    }
    if (ec) {
        error = "UDP " + config.listen.address().to_string() + ":" +
                std::to_string(config.listen.port()) + ": " + ec.message();
        impl.socket.close(ec);
        return false;
    }
    // The writer starts only once the socket works, so a failed Start leaves no thread, and Stop
    // returns early because running is still false.
    impl.writerStop = false;
    impl.writer = std::thread([&impl] { impl.WriterLoop(); });
    const std::lock_guard lock(impl.mutex);
    impl.running = true;
    // Takeover windows count from no earlier than this start, since stored last-seen times were
    // not heard here.
    impl.hearingSince = impl.Now();
    impl.deaf = false;
    impl.WaitReadable();
    impl.SchedulePersist();
    return true;
}

UdpEndpoint Rendezvous::LocalEndpoint() const {
    boost::system::error_code ec;
    return impl_->socket.local_endpoint(ec);
}

void Rendezvous::Stop() {
    Impl& impl = *impl_;
    std::vector<MachineStore::Seen> seen;
    {
        const std::lock_guard lock(impl.mutex);
        if (!impl.running) {
            return;
        }
        // Taken under the same lock as the close, so no handler can mark another row after this
        // batch.
        seen = impl.TakeLastSeen();
        impl.running = false;
        boost::system::error_code ec;
        impl.socket.close(ec);
        impl.persistTimer.cancel();
        for (auto& timer : impl.wakeTimers) {
            timer.cancel();
        }
    }
    // The writer finishes what is pending, this last batch included, before it ends.
    impl.Write(std::move(seen));
    {
        const std::lock_guard lock(impl.writeMutex);
        impl.writerStop = true;
    }
    impl.writeWake.notify_one();
    impl.writer.join();
}
WakeOutcome Rendezvous::Wake(const std::string& id) {
    Impl& impl = *impl_;
    const std::int64_t now = impl.Now();
    const std::string shown = ShownId(id);
    StoredPattern wkp;
    std::optional<UdpEndpoint> to;
    {
        const std::lock_guard lock(impl.mutex);
        const auto found = impl.table.find(id);
        if (found == impl.table.end()) {
            return {WakeOutcome::Result::UnknownId, std::nullopt, std::nullopt,
                    shown + " is not registered"};
        }
        const Impl::Machine& m = found->second;
        if (!impl.Reachable(m, now)) {
            if (!m.lastSeen || !m.endpoint) {
                return {WakeOutcome::Result::NotReachable, std::nullopt, std::nullopt,
                        shown +
                            " has sent no valid keep-alive since it registered; it cannot be "
                            "reached"};
            }
            // E.g. last keep-alive at 1000 and now 1312 gives 312 s of silence.
            const std::int64_t silent = now - *m.lastSeen;
            return {WakeOutcome::Result::NotReachable, std::nullopt, silent,
                    shown + " has sent no valid keep-alive for " + std::to_string(silent) +
                        " s; it cannot be reached"};
        }
        // Kept so that each repeat checks, in SendWake, that the registration still has this same
        // pattern.
        wkp = m.wkp;
        if (!impl.Acting()) {
            return {WakeOutcome::Result::SendFailed, std::nullopt, std::nullopt,
                    "this server is out of touch with the other servers; no wake sent to " + shown};
        }
        if (!impl.running) {
            return {WakeOutcome::Result::SendFailed, std::nullopt, std::nullopt,
                    "the rendezvous is not running; no wake sent to " + shown};
        }
        to = impl.SendWake(id, wkp);
        if (!to) {
            return {WakeOutcome::Result::SendFailed, std::nullopt, std::nullopt,
                    "the wake for " + shown + " could not be sent"};
        }
        // The first datagram counts as one: with wakeRepeats 3, two repeats are scheduled.
        impl.ScheduleRepeat(id, wkp, impl.config.wakeRepeats - 1);
    }
    const int repeats = impl.config.wakeRepeats;
    const std::string where = EndpointText(*to);
    const auto spacing = impl.config.wakeSpacing.count();
    // A spacing of 1000 ms reads "1 s"; 1500 ms reads "1500 ms".
    const std::string gap = spacing % 1000 == 0 ? std::to_string(spacing / 1000) + " s"
                                                : std::to_string(spacing) + " ms";
    return {WakeOutcome::Result::Sent, to, std::nullopt,
            "wake for " + shown + " sent to " + where + " (" + std::to_string(repeats) +
                " datagrams, " + gap + " apart)"};
}

RendezvousCounters Rendezvous::Counters() {
    const std::lock_guard lock(impl_->mutex);
    return impl_->counters;
}

}  // namespace vantoro::regserver
