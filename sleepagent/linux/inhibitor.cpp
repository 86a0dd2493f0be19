#include "sleepagent/linux/inhibitor.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/linux/system_bus.h"

namespace vantoro {

UniqueFd TakeSleepInhibitor(sd_bus* bus, std::string& logind, std::string& error) {
    BusError callError;
    sd_bus_message* rawReply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", callError.get(), &rawReply,
                           "ssss", "sleep", "vantoro-sleep-agent",
                           "Arming the wake controller and registering with the server",
                           "delay") < 0) {
        error = callError.Text() != nullptr ? callError.Text() : "no answer";
        return UniqueFd();
    }
    const Message reply(rawReply);
    const char* sender = sd_bus_message_get_sender(reply.get());
    logind = sender != nullptr ? sender : "";
    int fd = -1;
    if (sd_bus_message_read(reply.get(), "h", &fd) < 0) {
        error = "the answer holds no file descriptor";
        return UniqueFd();
    }
    // The reply owns the descriptor it carries: keep a copy of our own.
    UniqueFd held(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!held) {
        error = std::string("cannot keep the descriptor: ") + std::strerror(errno);
    }
    return held;
}

void ReleaseSleepInhibitor(UniqueFd& inhibitor) {
    // logind waits while any copy of the descriptor is open; ours is the only one left.
    inhibitor.Reset();
}

}  // namespace vantoro
