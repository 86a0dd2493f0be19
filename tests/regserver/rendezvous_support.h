// Pieces the rendezvous tests share: keep-alive blobs, a real UDP peer on loopback, and a
// running rendezvous over a SQLite store in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "regserver/rendezvous/rendezvous.h"
#include "regserver/store/registration_store.h"
#include "tests/support/test_certs.h"

namespace vantoro::regserver::test {

namespace asio = boost::asio;
using Udp = asio::ip::udp;
using namespace std::chrono_literals;

// The keep-alive blob as a controller is armed with it.
inline std::string KeepAlive(const std::string& id, const std::string& kap) {
    std::string blob;
    blob += '\x52';
    blob += static_cast<char>(id.size());
    blob += id;
    blob += '\x12';
    blob += '\x10';
    blob += kap;
    if (blob.size() % 2 != 0) {
        blob += '\0';
    }
    return blob;
}

inline Pattern P(const std::string& text) {
    Pattern p{};
    std::copy_n(text.begin(), std::min(text.size(), p.size()), p.begin());
    return p;
}

inline Registration Reg(const std::string& id, const std::string& kap, const std::string& wkp,
                        std::optional<std::string> akp, int overwrites = 0) {
    Registration r;
    r.id = id;
    r.kap = P(kap);
    r.wkp = P(wkp);
    if (akp) {
        r.akp = P(*akp);
    }
    r.overwrites = overwrites;
    return r;
}

// A wall clock the test steps by hand (RendezvousConfig::wallClock), starting at the
// real time so what it writes to a store reads back sensibly.
class FakeWallClock {
  public:
    std::function<std::int64_t()> Function() {
        return [this] { return now_.load(); };
    }
    void Advance(std::int64_t seconds) { now_ += seconds; }
    std::int64_t Now() const { return now_.load(); }

  private:
    std::atomic<std::int64_t> now_{static_cast<std::int64_t>(std::time(nullptr))};
};

// A controller's socket: a real UDP socket on 127.0.0.1 with an ephemeral port.
class Peer {
  public:
    Peer() : socket_(io_, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    void Send(const std::string& bytes, const Udp::endpoint& to) {
        socket_.send_to(asio::buffer(bytes), to);
    }
    // The next datagram within `wait`, or nullopt; `from` gets its source.
    std::optional<std::string> Receive(std::chrono::milliseconds wait = 2000ms,
                                       Udp::endpoint* from = nullptr) {
        pollfd pfd{socket_.native_handle(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(wait.count())) != 1) {
            return std::nullopt;
        }
        std::string data(2048, '\0');
        Udp::endpoint source;
        const std::size_t n = socket_.receive_from(asio::buffer(data), source);
        data.resize(n);
        if (from) {
            *from = source;
        }
        return data;
    }
    Udp::endpoint Local() const { return socket_.local_endpoint(); }

  private:
    asio::io_context io_;
    Udp::socket socket_;
};

// A store file and a rendezvous on loopback with its io_context on a thread of its own.
class RunningRendezvous {
  public:
    explicit RunningRendezvous(const std::string& dbPath, RendezvousConfig config = Defaults()) {
        std::string error;
        auto opened = RegistrationStore::Open(dbPath, error);
        EXPECT_TRUE(opened) << error;
        store_.emplace(std::move(*opened));
        rendezvous_.emplace(io_, *store_);
        started_ = rendezvous_->Start(config, error);
        EXPECT_TRUE(started_) << error;
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RunningRendezvous() { Stop(); }

    static RendezvousConfig Defaults() {
        RendezvousConfig config;
        config.listen = Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        return config;
    }

    // Stops on the loop's thread, as the server does on SIGTERM.
    void Stop() {
        if (!thread_.joinable()) {
            return;
        }
        std::promise<void> done;
        asio::post(io_, [&] {
            rendezvous_->Stop();
            done.set_value();
        });
        done.get_future().wait();
        work_.reset();
        io_.stop();
        thread_.join();
    }

    bool Started() const { return started_; }
    Udp::endpoint Address() { return rendezvous_->LocalEndpoint(); }
    RegistrationStore& Store() { return *store_; }
    Rendezvous& Server() { return *rendezvous_; }
    asio::io_context& Io() { return io_; }

    std::optional<MachineStatus> Status(const std::string& id) {
        for (MachineStatus& m : rendezvous_->List()) {
            if (m.id == id) {
                return m;
            }
        }
        return std::nullopt;
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::optional<RegistrationStore> store_;
    std::optional<Rendezvous> rendezvous_;
    bool started_ = false;
    std::thread thread_;
};

}  // namespace vantoro::regserver::test
