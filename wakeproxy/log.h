// The wake proxy's log: one line per event, UTC time to the millisecond first. It never
// receives a pattern or the key.
#pragma once

#include <chrono>
#include <ctime>
#include <iomanip>
#include <ostream>
#include <string>

namespace vantoro::proxy {

class Logger {
  public:
    explicit Logger(std::ostream& out) : out_(out) {}
    void operator()(const std::string& line) {
        const auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        const auto millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000;
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        out_ << std::put_time(&utc, "%Y-%m-%dT%H:%M:%S") << '.' << std::setw(3) << std::setfill('0')
             << millis << "Z " << line << std::endl;
    }

  private:
    std::ostream& out_;
};

}  // namespace vantoro::proxy
