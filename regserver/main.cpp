// vantoro-regserver: a registration server for VantoroSample clients.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "regserver/admin.h"
#include "regserver/log.h"
#include "regserver/rendezvous.h"
#include "regserver/self_signed.h"
#include "regserver/server.h"
#include "regserver/store.h"

namespace {

constexpr const char* kUsage =
    "usage: vantoro-regserver [serve] [--listen HOST:PORT] [--db FILE] [--log FILE]\n"
    "                         (--cert FILE --key FILE | --self-signed DIR --name NAME...)\n"
    "                         [--port-file FILE] [--threads N] [--timeout SECONDS]\n"
    "                         [--deadline SECONDS] [--udp-listen ADDR:PORT]\n"
    "                         [--admin-socket PATH] [--reachable-window SECONDS]\n"
    "                         [--persist-interval SECONDS]\n"
    "       vantoro-regserver list [--admin-socket PATH]\n"
    "       vantoro-regserver wake [--admin-socket PATH] ID\n"
    "  --listen HOST:PORT  address to serve HTTPS on (default 127.0.0.1:443; port 0 picks one)\n"
    "  --db FILE           SQLite database of the registrations (default registrations.db)\n"
    "  --log FILE          append the log to FILE instead of standard error\n"
    "  --cert/--key        the server's certificate chain and key (PEM)\n"
    "  --self-signed DIR   a local CA in DIR (made once, kept for later starts) and a fresh\n"
    "                      certificate for every --name; clients must trust DIR/ca.pem\n"
    "  --port-file FILE    write the port once listening\n"
    "  --threads N         workers (default 8)\n"
    "  --timeout SECONDS   each read or write (default 5)\n"
    "  --deadline SECONDS  a connection's whole life (default 15)\n"
    "  --udp-listen ADDR:PORT  the rendezvous (keep-alives in, acks and wakes out; default\n"
    "                      the HTTPS address, port 18970; port 0 picks one)\n"
    "  --admin-socket PATH the socket of list and wake (default "
    "/run/vantoro-regserver/admin.sock)\n"
    "  --reachable-window SECONDS  a machine is reachable this long after its latest valid\n"
    "                      keep-alive (default 60)\n"
    "  --persist-interval SECONDS  how often last keep-alive times are written (default 60)\n";

bool ParseInt(std::string_view text, long min, long max, long& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out >= min && out <= max;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "vantoro-regserver: %s\n", message.c_str());
    return 1;
}

bool SplitHostPort(const std::string& value, std::string& host, long& port) {
    const std::size_t colon = value.rfind(':');
    if (colon == std::string::npos ||
        !ParseInt(std::string_view(value).substr(colon + 1), 0, 65535, port)) {
        return false;
    }
    host = value.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return true;
}

// `list` and `wake`: ask the running server through its admin socket.
int RunClientCommand(std::string_view command, int argc, char** argv) {
    std::string socketPath = vantoro::regserver::kDefaultAdminSocket;
    std::vector<std::string> rest;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--admin-socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            rest.emplace_back(arg);
        }
    }
    if (command == "list" && rest.empty()) {
        return vantoro::regserver::RunListCommand(socketPath);
    }
    if (command == "wake" && rest.size() == 1) {
        return vantoro::regserver::RunWakeCommand(socketPath, rest.front());
    }
    std::fputs(kUsage, stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vantoro::regserver;
    int first = 1;
    if (argc > 1) {
        const std::string_view command = argv[1];
        if (command == "list" || command == "wake") {
            return RunClientCommand(command, argc, argv);
        }
        if (command == "serve") {
            first = 2;
        }
    }
    ServerConfig config;
    RendezvousConfig rendezvousConfig;
    std::optional<std::pair<std::string, long>> udpListen;
    std::string adminSocket = kDefaultAdminSocket;
    std::string dbPath = "registrations.db";
    std::string logPath;
    std::string selfSignedDir;
    std::string portFile;
    std::vector<std::string> names;
    for (int i = first; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fputs(kUsage, stderr);
            return Fail("missing value or unknown option " + std::string(arg));
        }
        const std::string value = argv[++i];
        long number = 0;
        if (arg == "--listen") {
            if (!SplitHostPort(value, config.host, number)) {
                return Fail("--listen wants HOST:PORT, not " + value);
            }
            config.port = static_cast<int>(number);
        } else if (arg == "--udp-listen") {
            std::string host;
            if (!SplitHostPort(value, host, number)) {
                return Fail("--udp-listen wants ADDR:PORT, not " + value);
            }
            udpListen.emplace(host, number);
        } else if (arg == "--admin-socket") {
            adminSocket = value;
        } else if (arg == "--reachable-window" && ParseInt(value, 1, 86400, number)) {
            rendezvousConfig.reachableWindow = std::chrono::seconds(number);
        } else if (arg == "--persist-interval" && ParseInt(value, 1, 86400, number)) {
            rendezvousConfig.persistInterval = std::chrono::seconds(number);
        } else if (arg == "--db") {
            dbPath = value;
        } else if (arg == "--log") {
            logPath = value;
        } else if (arg == "--cert") {
            config.certFile = value;
        } else if (arg == "--key") {
            config.keyFile = value;
        } else if (arg == "--self-signed") {
            selfSignedDir = value;
        } else if (arg == "--name") {
            names.push_back(value);
        } else if (arg == "--port-file") {
            portFile = value;
        } else if (arg == "--threads" && ParseInt(value, 1, 256, number)) {
            config.threads = static_cast<std::size_t>(number);
        } else if (arg == "--timeout" && ParseInt(value, 1, 600, number)) {
            config.ioTimeout = std::chrono::seconds(number);
        } else if (arg == "--deadline" && ParseInt(value, 1, 3600, number)) {
            config.connectionDeadline = std::chrono::seconds(number);
        } else {
            std::fputs(kUsage, stderr);
            return Fail("bad option " + std::string(arg) + " " + value);
        }
    }

    Log log;
    std::string error;
    if (!logPath.empty() && !log.OpenFile(logPath, error)) {
        return Fail(error);
    }
    if (!selfSignedDir.empty()) {
        if (!config.certFile.empty() || !config.keyFile.empty()) {
            return Fail("--self-signed and --cert/--key exclude each other");
        }
        SelfSignedFiles files;
        if (!MakeSelfSigned(selfSignedDir, names, files, error)) {
            return Fail(error);
        }
        config.certFile = files.serverCert;
        config.keyFile = files.serverKey;
        std::printf("CA file clients must trust: %s\n", files.caCert.c_str());
        std::fflush(stdout);
    } else if (config.certFile.empty() || config.keyFile.empty()) {
        std::fputs(kUsage, stderr);
        return Fail("give --cert and --key, or --self-signed DIR with --name");
    }

    // SIGTERM and SIGINT are taken by sigwait below, never by a worker thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const auto [udpHost, udpPort] =
        udpListen.value_or(std::pair<std::string, long>{config.host, 18970});
    boost::system::error_code addressError;
    const auto udpAddress = boost::asio::ip::make_address(udpHost, addressError);
    if (addressError) {
        return Fail("--udp-listen wants a numeric address, not " + udpHost);
    }
    rendezvousConfig.listen = UdpEndpoint(udpAddress, static_cast<unsigned short>(udpPort));

    auto store = RegistrationStore::Open(dbPath, error);
    if (!store) {
        return Fail(dbPath + ": " + error);
    }
    boost::asio::io_context io;
    Rendezvous rendezvous(io, *store);
    AdminSocket admin(io, rendezvous);
    if (!rendezvous.Start(rendezvousConfig, error) || !admin.Start(adminSocket, error)) {
        return Fail(error);
    }
    RegServer server(*store, log);
    if (!server.Start(config, error)) {
        return Fail(error);
    }
    auto work = boost::asio::make_work_guard(io);
    std::thread loop([&io] { io.run(); });
    const UdpEndpoint udpBound = rendezvous.LocalEndpoint();
    log.Write("rendezvous on udp " + udpBound.address().to_string() + ":" +
              std::to_string(udpBound.port()) + ", admin socket " + adminSocket);
    log.Write("listening on https://" + config.host + ":" + std::to_string(server.Port()) +
              "/wowinfo.php (TLS 1.2 or newer), database " + dbPath);
    if (!portFile.empty()) {
        const std::string tmp = portFile + ".tmp";
        std::ofstream(tmp) << server.Port() << '\n' << udpBound.port() << '\n';
        std::rename(tmp.c_str(), portFile.c_str());
    }
    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    log.Write(std::string("stopping on ") + strsignal(signalNumber));
    server.Stop();
    // On the loop's own thread: the last keep-alive times reach the store before exit.
    boost::asio::post(io, [&] {
        rendezvous.Stop();
        admin.Stop();
        work.reset();
        io.stop();
    });
    loop.join();
    return 0;
}
