// A rendezvous holding many registrations: its memory, the keep-alives it handles per
// second, and the longest and 99th-percentile wait for an acknowledgement, without and with
// `list` running beside it (list copies every row). Probes lost while the system counts
// receive-buffer drops were dropped by the kernel under the load, not held back.
//
// usage: registrations_bench [REGISTRATIONS=1000000] [SECONDS_PER_PHASE=3]
//
// The registrations sit in a store kept in memory (a SQLite store commits each one on
// its own: a million of them is a matter of hours, not of this benchmark). One thread
// sends valid keep-alives (up to about 50,000 a second) for 1000 of the machines; a probe machine
// sends one keep-alive at a time and times its acknowledgement.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "regserver/rendezvous/rendezvous.h"

namespace {

namespace asio = boost::asio;
using Udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace vantoro::regserver;

// Only what the rendezvous reads: ForEach(), Find() and the change listener. Its rows
// stand for what SQLite keeps on disk: kept compact (patterns in place) and streamed to the
// table one at a time, as SQLite streams them, so the RSS figures show the table's cost.
class BenchStore final : public MachineStore {
  public:
    Outcome Register(const Registration& reg, std::string&) override {
        const std::lock_guard lock(mutex_);
        rows_[reg.id] = {reg.kap, reg.wkp, reg.akp.value_or(Pattern{}), reg.akp.has_value()};
        return Outcome::Stored;
    }
    Outcome Withdraw(const std::string&, std::string&) override { return Outcome::Absent; }
    long Expire(std::chrono::seconds, std::string&) override { return 0; }
    std::optional<StoredRegistration> Find(const std::string& id) override {
        const std::lock_guard lock(mutex_);
        const auto found = rows_.find(id);
        return found == rows_.end() ? std::nullopt : std::optional(Stored(*found));
    }
    std::vector<StoredRegistration> All() override {
        std::vector<StoredRegistration> out;
        ForEach([&out](const StoredRegistration& row) { out.push_back(row); });
        return out;
    }
    void ForEach(const std::function<void(const StoredRegistration&)>& visit) override {
        const std::lock_guard lock(mutex_);
        for (const auto& row : rows_) {
            visit(Stored(row));
        }
    }
    bool SaveSeen(const std::vector<Seen>&, std::string&) override { return true; }
    void SetChangeListener(ChangeListener) override {}

  private:
    struct Row {
        Pattern kap;
        Pattern wkp;
        Pattern akp;
        bool ack;
    };
    static StoredRegistration Stored(const std::pair<const std::string, Row>& entry) {
        const Row& row = entry.second;
        StoredRegistration out;
        out.id = entry.first;
        out.kap.assign(row.kap.begin(), row.kap.end());
        out.wkp.assign(row.wkp.begin(), row.wkp.end());
        if (row.ack) {
            out.akp = std::string(row.akp.begin(), row.akp.end());
        }
        return out;
    }
    std::mutex mutex_;
    std::map<std::string, Row> rows_;
};

Pattern Pat(const std::string& text) {
    Pattern p{};
    std::copy_n(text.begin(), std::min(text.size(), p.size()), p.begin());
    return p;
}

std::string Blob(const std::string& id, const std::string& kap) {
    std::string blob = {'\x52', static_cast<char>(id.size())};
    blob += id;
    blob += {'\x12', '\x10'};
    blob += kap;
    if (blob.size() % 2 != 0) {
        blob += '\0';
    }
    return blob;
}

long RssKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// The system's count of UDP datagrams dropped for a full receive buffer: a probe lost
// while it grows was dropped by the kernel (the load outran the loop), not held back.
long ReceiveBufferDrops() {
    std::ifstream snmp("/proc/net/snmp");
    std::vector<std::string> names;
    for (std::string line; std::getline(snmp, line);) {
        if (line.rfind("Udp: ", 0) != 0) {
            continue;
        }
        std::istringstream fields(line.substr(5));
        std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
        if (names.empty()) {
            names = std::move(words);
            continue;
        }
        for (std::size_t i = 0; i < names.size() && i < words.size(); ++i) {
            if (names[i] == "RcvbufErrors") {
                return std::atol(words[i].c_str());
            }
        }
    }
    return -1;
}

struct Phase {
    double keepAlivesPerSecond = 0;
    double maxAckMs = 0;
    double p99AckMs = 0;  // a lost probe counts as slower than any answered one
    int probes = 0;
    int lost = 0;
    long bufferDrops = 0;  // system-wide, during the phase
    int lists = 0;
    double maxListMs = 0;
};

// The same two sockets in every phase: a keep-alive from a new port would not move a
// machine whose endpoint is still alive.
Phase Run(Rendezvous& rendezvous, const Udp::endpoint& server, std::chrono::seconds length,
          bool listing, Udp::socket& socket, Udp::socket& probe) {
    std::atomic<bool> stop{false};
    const std::uint64_t before = rendezvous.Counters().valid;
    const long dropsBefore = ReceiveBufferDrops();
    std::thread load([&] {
        std::vector<std::string> blobs;
        for (int i = 0; i < 1000; ++i) {
            blobs.push_back(Blob("m" + std::to_string(i), "Kq7Wm3Xp9Lr2Tn5V"));
        }
        std::vector<char> sink(64);
        for (std::size_t i = 0; !stop; ++i) {
            ::sendto(socket.native_handle(), blobs[i % blobs.size()].data(),
                     blobs[i % blobs.size()].size(), 0, server.data(),
                     static_cast<socklen_t>(server.size()));
            while (::recv(socket.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
            }
            // At most about 50,000 a second offered: a flood past the socket's buffer
            // would only measure dropped probes.
            if (i % 50 == 49) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    Phase phase;
    std::thread lister([&] {
        while (listing && !stop) {
            const auto start = Clock::now();
            const std::size_t rows = rendezvous.List().size();
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            phase.maxListMs = std::max(phase.maxListMs, ms);
            phase.lists += rows > 0 ? 1 : 0;
        }
    });
    const std::string blob = Blob("probe", "PPPPPPPPPPPPPPPP");
    const auto end = Clock::now() + length;
    std::vector<char> buffer(64);
    std::vector<double> waits;
    while (Clock::now() < end) {
        const auto sent = Clock::now();
        probe.send_to(asio::buffer(blob), server);
        pollfd pfd{probe.native_handle(), POLLIN, 0};
        if (::poll(&pfd, 1, 500) == 1) {
            probe.receive(asio::buffer(buffer));
            waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            phase.maxAckMs = std::max(phase.maxAckMs, waits.back());
        } else {
            ++phase.lost;
            waits.push_back(std::numeric_limits<double>::infinity());
        }
        ++phase.probes;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!waits.empty()) {
        std::sort(waits.begin(), waits.end());
        phase.p99AckMs = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
    }
    phase.bufferDrops = ReceiveBufferDrops() - dropsBefore;
    stop = true;
    load.join();
    lister.join();
    phase.keepAlivesPerSecond = static_cast<double>(rendezvous.Counters().valid - before) /
                                static_cast<double>(length.count());
    return phase;
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 1000000;
    const std::chrono::seconds length(argc > 2 ? std::atol(argv[2]) : 3);
    BenchStore store;
    std::string error;
    const long rssStart = RssKiB();
    for (long i = 0; i < count; ++i) {
        Registration reg;
        reg.id = "m" + std::to_string(i);
        reg.kap = Pat("Kq7Wm3Xp9Lr2Tn5V");
        reg.wkp = Pat("Wd4Hs8Jf1Gb6Nc0M");
        reg.akp = Pat("Ak2Pz5Qe8Ry1Us4I");
        store.Register(reg, error);
    }
    Registration probe;
    probe.id = "probe";
    probe.kap = Pat("PPPPPPPPPPPPPPPP");
    probe.wkp = Pat("WWWWWWWWWWWWWWWW");
    probe.akp = Pat("AAAAAAAAAAAAAAAA");
    store.Register(probe, error);
    const long rssStore = RssKiB();

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    Rendezvous rendezvous(io, store);
    RendezvousConfig config;
    config.listen = Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    const auto loadStart = Clock::now();
    if (!rendezvous.Start(config, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
    const long rssRendezvous = RssKiB();
    std::thread loop([&] { io.run(); });

    asio::io_context clients;
    Udp::socket load(clients, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Udp::socket probeSocket(clients, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const Phase quiet =
        Run(rendezvous, rendezvous.LocalEndpoint(), length, false, load, probeSocket);
    const Phase busy = Run(rendezvous, rendezvous.LocalEndpoint(), length, true, load, probeSocket);
    rendezvous.Stop();
    work.reset();
    io.stop();
    loop.join();

    std::printf("registrations: %ld (+1 probe)\n", count);
    std::printf(
        "RSS: start %ld MiB, store filled %ld MiB, rendezvous table loaded %ld MiB "
        "(table alone ~%ld MiB, loaded in %.1f s)\n",
        rssStart / 1024, rssStore / 1024, rssRendezvous / 1024, (rssRendezvous - rssStore) / 1024,
        loadSeconds);
    for (const auto& [name, p] : {std::pair{"without list", quiet}, std::pair{"with list", busy}}) {
        std::printf(
            "%-13s keep-alives/s %.0f, max ack %.1f ms, p99 ack %.1f ms over %d probes "
            "(%d lost; %ld datagrams dropped for a full receive buffer)",
            name, p.keepAlivesPerSecond, p.maxAckMs, p.p99AckMs, p.probes, p.lost, p.bufferDrops);
        if (p.lists > 0) {
            std::printf(", %d lists, longest %.0f ms", p.lists, p.maxListMs);
        }
        std::printf("\n");
    }
    return 0;
}
