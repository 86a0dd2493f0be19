#include "regserver/admin/admin_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <istream>
#include <optional>

#include "regserver/core/folders.h"
#include "regserver/core/formats.h"

namespace vantoro::regserver {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

constexpr std::size_t kMaxRequest = 512;
// Silence while the request is read or a piece of the answer written; the time the server
// takes to work out an answer does not count.
constexpr auto kIdleTimeout = std::chrono::seconds(5);
// Answers are worked out here, never on the event loop: a list reads the store page by
// page, a wake routed to another server waits for it, and other commands read the
// operator store.
constexpr std::size_t kWorkers = 4;

std::string EndpointOrDash(const std::optional<UdpEndpoint>& endpoint) {
    return endpoint ? EndpointText(*endpoint) : "-";
}

// What a connection may ask, shared by all of them.
struct Commands {
    explicit Commands(Rendezvous& r)
        : rendezvous(r),
          lists(std::make_shared<MachineLists>(
              [&r](const std::string& from, std::size_t limit) { return r.Page(from, limit); })) {}
    Rendezvous& rendezvous;
    std::function<WakeOutcome(const std::string& id)> wake;
    std::shared_ptr<MachineLists> lists;
    std::vector<AdminCommands> extra;
    asio::thread_pool workers{kWorkers};
    std::atomic<bool> stopping{false};
};

std::string ListLines(const std::vector<MachineStatus>& machines) {
    std::string out;
    for (const MachineStatus& m : machines) {
        out += "machine\t" + ShownId(m.id) + "\t" + std::to_string(m.registeredAt) + "\t" +
               (m.ack ? "1" : "0") + "\t" + EndpointOrDash(m.endpoint) + "\t" +
               (m.lastKeepAlive ? std::to_string(*m.lastKeepAlive) : "-") + "\t" +
               (m.reachable ? "1" : "0") + "\n";
    }
    return out;
}

// Any request but "list", answered whole.
std::string Answer(const Commands& commands, const std::string& line) {
    Rendezvous& rendezvous = commands.rendezvous;
    const std::vector<AdminCommands>& extra = commands.extra;
    if (line.rfind("wake ", 0) == 0 && line.size() > 5) {
        const std::string id = ParseShownId(line.substr(5));
        const WakeOutcome outcome = commands.wake ? commands.wake(id) : rendezvous.Wake(id);
        const char* word = "failed";
        switch (outcome.result) {
            case WakeOutcome::Result::Sent:
                word = "sent";
                break;
            case WakeOutcome::Result::UnknownId:
                word = "unknown";
                break;
            case WakeOutcome::Result::NotReachable:
                word = "unreachable";
                break;
            case WakeOutcome::Result::SendFailed:
                word = "failed";
                break;
        }
        return std::string(word) + "\t" + outcome.message + "\n";
    }
    for (const AdminCommands& more : extra) {
        if (std::optional<std::string> answer = more(line)) {
            return *answer;
        }
    }
    return "error\tunknown request; expected \"list\" or \"wake ID\"\n";
}

struct Session : std::enable_shared_from_this<Session> {
    // `peer` is on a strand of its own.
    Session(Local::socket peer, std::shared_ptr<Commands> c, bool isAllowed)
        : socket(std::move(peer)),
          timer(socket.get_executor()),
          input(kMaxRequest),
          commands(std::move(c)),
          allowed(isAllowed) {}

    // On the strand: the connection is closed when this wait ends before another begins.
    void Arm() {
        timer.expires_after(kIdleTimeout);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec && self->timer.expiry() <= std::chrono::steady_clock::now()) {
                self->Close();
            }
        });
    }

    void Close() {
        timer.cancel();
        boost::system::error_code ignored;
        socket.shutdown(Local::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    void Run() {
        Arm();
        asio::async_read_until(
            socket, input, '\n',
            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                self->timer.cancel();
                if (ec && ec != asio::error::not_found) {
                    return;  // closed or timed out
                }
                if (ec) {
                    self->Write("error\trequest too long\n", {});
                    return;
                }
                if (!self->allowed) {
                    self->Write("error\tpermission denied\n", {});
                    return;
                }
                std::istream in(&self->input);
                std::string line;
                std::getline(in, line);
                asio::post(self->commands->workers,
                           [self, line = std::move(line)] { self->Serve(line); });
            });
    }

    // On a worker.
    void Serve(const std::string& line) {
        if (line != "list") {
            std::string reply = Answer(*commands, line);
            asio::post(socket.get_executor(),
                       [self = shared_from_this(), reply = std::move(reply)]() mutable {
                           self->Write(std::move(reply), {});
                       });
            return;
        }
        MachineLists::Turn turn = commands->lists->Begin();
        if (!turn) {
            asio::post(socket.get_executor(), [self = shared_from_this()] {
                self->Write(std::string("error\t") + kListsBusy + "\n", {});
            });
            return;
        }
        ListFrom(std::string(), std::move(turn));
    }

    // On a worker: one page read, then written, then the next one read.
    void ListFrom(const std::string& from, MachineLists::Turn turn) {
        if (commands->stopping) {
            asio::post(socket.get_executor(), [self = shared_from_this()] { self->Close(); });
            return;
        }
        ListPage page = commands->lists->Read(from);
        std::string text = ListLines(page.machines);
        std::function<void()> more;
        if (page.next) {
            more = [self = shared_from_this(), next = std::move(*page.next),
                    turn = std::move(turn)]() mutable {
                asio::post(self->commands->workers,
                           [self, next = std::move(next), turn = std::move(turn)]() mutable {
                               self->ListFrom(next, std::move(turn));
                           });
            };
        }
        asio::post(socket.get_executor(), [self = shared_from_this(), text = std::move(text),
                                           more = std::move(more)]() mutable {
            self->Write(std::move(text), std::move(more));
        });
    }

    // On the strand: one piece of the answer; then `more`, or the end of the connection.
    void Write(std::string text, std::function<void()> more) {
        output = std::move(text);
        Arm();
        asio::async_write(socket, asio::buffer(output),
                          [self = shared_from_this(), more = std::move(more)](
                              const boost::system::error_code& ec, std::size_t) {
                              self->timer.cancel();
                              if (!ec && more) {
                                  more();
                                  return;
                              }
                              self->Close();
                          });
    }

    Local::socket socket;
    asio::steady_timer timer;
    asio::streambuf input;
    std::string output;
    std::shared_ptr<Commands> commands;
    bool allowed;
};

// A live server answers a connect; a stale socket file refuses it.
bool SomeoneListens(const std::string& path) {
    asio::io_context io;
    Local::socket probe(io);
    boost::system::error_code ec;
    probe.connect(Local::endpoint(path), ec);
    return !ec;
}

}  // namespace

std::string ParseShownId(std::string_view shown) {
    std::string out;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        unsigned value = 0;
        if (shown[i] == '%' && i + 2 < shown.size()) {
            const auto [end, ec] =
                std::from_chars(shown.data() + i + 1, shown.data() + i + 3, value, 16);
            if (ec == std::errc() && end == shown.data() + i + 3) {
                out += static_cast<char>(value);
                i += 2;
                continue;
            }
        }
        out += shown[i];
    }
    return out;
}

struct AdminSocket::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::io_context& context, Rendezvous& r)
        : io(context), commands(std::make_shared<Commands>(r)), acceptor(context) {}

    void Accept() {
        // A strand per connection: its read, write and time-out never run at once.
        acceptor.async_accept(
            asio::make_strand(io),
            [self = shared_from_this()](const boost::system::error_code& ec, Local::socket peer) {
                if (!self->acceptor.is_open()) {
                    return;
                }
                if (!ec) {
                    ucred cred{};
                    socklen_t size = sizeof cred;
                    const bool known = ::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED,
                                                    &cred, &size) == 0;
                    // The server's own uid as it is now: after a privilege drop, the user it
                    // became.
                    const uid_t own = self->allowedUid.value_or(::geteuid());
                    const bool allowed = known && (cred.uid == 0 || cred.uid == own);
                    // A refused peer's request is still read (and ignored): closing on unread
                    // bytes would reset the connection before the refusal is seen.
                    std::make_shared<Session>(std::move(peer), self->commands, allowed)->Run();
                }
                self->Accept();
            });
    }

    asio::io_context& io;
    std::shared_ptr<Commands> commands;  // filled before Start(), read-only after
    Local::acceptor acceptor;
    std::optional<uid_t> allowedUid;
    std::string path;
    ino_t inode = 0;
};

AdminSocket::AdminSocket(asio::io_context& io, Rendezvous& rendezvous)
    : impl_(std::make_shared<Impl>(io, rendezvous)) {}

AdminSocket::~AdminSocket() {
    Stop();
    // Also when it never started: no worker may outlive what its answers read.
    impl_->commands->stopping = true;
    impl_->commands->workers.join();
}

void AdminSocket::AllowUid(uid_t uid) {
    impl_->allowedUid = uid;
}

void AdminSocket::AddCommands(AdminCommands commands) {
    impl_->commands->extra.push_back(std::move(commands));
}

void AdminSocket::RouteWakes(std::function<WakeOutcome(const std::string& id)> wake) {
    impl_->commands->wake = std::move(wake);
}

void AdminSocket::RouteList(std::shared_ptr<MachineLists> lists) {
    impl_->commands->lists = std::move(lists);
}

bool AdminSocket::Start(const std::string& path, std::string& error) {
    Impl& impl = *impl_;
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        error = path + ": too long for a socket path";
        return false;
    }
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 &&
        !MakePrivateFolders(path.substr(0, slash), error)) {
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + ": exists and is not a socket; not replaced";
            return false;
        }
        if (SomeoneListens(path)) {
            error = path + ": another server is listening there";
            return false;
        }
        ::unlink(path.c_str());
    }
    boost::system::error_code ec;
    impl.acceptor.open(Local(), ec);
    if (!ec) {
        // Created 0600 from the start: no moment in which others could connect.
        const mode_t old = ::umask(0177);
        impl.acceptor.bind(Local::endpoint(path), ec);
        ::umask(old);
    }
    if (!ec) {
        impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        error = path + ": " + ec.message();
        impl.acceptor.close(ec);
        return false;
    }
    ::chmod(path.c_str(), 0600);
    if (::lstat(path.c_str(), &st) == 0) {
        impl.inode = st.st_ino;
    }
    impl.path = path;
    impl.Accept();
    return true;
}

void AdminSocket::Stop() {
    Impl& impl = *impl_;
    if (!impl.acceptor.is_open()) {
        return;
    }
    boost::system::error_code ec;
    impl.acceptor.close(ec);
    // Lists still running end at their next page; a wake being routed ends in its time.
    impl.commands->stopping = true;
    impl.commands->workers.join();
    // Only our own socket file: a later server may already have replaced it.
    struct stat st {};
    if (::lstat(impl.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == impl.inode) {
        ::unlink(impl.path.c_str());
    }
}

}  // namespace vantoro::regserver
