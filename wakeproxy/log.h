// The wake proxy's log: one line per event, UTC time to the millisecond first. It never
// receives a pattern or the key.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>

namespace vantoro::proxy {

class Logger {
  public:
    explicit Logger(std::ostream& out) : out_(&out) {}
    // Lines go to `path` (appended) when it opens, else to `fallback`.
    Logger(const std::string& path, std::ostream& fallback) : path_(path), out_(&fallback) {
        Reopen();
    }

    // An event worth its own write: it reaches the file at once.
    void operator()(const std::string& line) { Write(line, true); }
    // A line that may wait in the buffer (refusals): a flood of them costs no write each.
    void Unflushed(const std::string& line) { Write(line, false); }

    // After the file was moved away (log rotation): lines go to a new file of that name.
    // False when it cannot be opened; lines then keep going where they went.
    bool Reopen() {
        if (path_.empty()) return true;
        std::ofstream next(path_, std::ios::app);
        if (!next) return false;
        if (file_.is_open()) file_.flush();
        file_ = std::move(next);
        out_ = &file_;
        return true;
    }

  private:
    void Write(const std::string& line, bool flush) {
        const auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        const auto millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000;
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        std::ostringstream text;
        text << std::put_time(&utc, "%Y-%m-%dT%H:%M:%S") << '.' << std::setw(3) << std::setfill('0')
             << millis << "Z " << line << '\n';
        const std::string whole = text.str();
        out_->write(whole.data(), static_cast<std::streamsize>(whole.size()));
        if (flush) out_->flush();
    }

    std::string path_;
    std::ofstream file_;
    std::ostream* out_;
};

// How many lines of one kind may be written per window: a flood of refused datagrams
// must not fill the disk or hold up a wake. What was left out is counted.
class LogBudget {
  public:
    using Clock = std::chrono::steady_clock;
    LogBudget(std::uint32_t linesPerWindow, Clock::duration window)
        : limit_(linesPerWindow), window_(window) {}

    // True when a line may be written at `now`. When a new window opens, `leftOut` gets
    // the number of lines held back in the one before (else 0).
    bool Take(Clock::time_point now, std::uint64_t& leftOut) {
        leftOut = Roll(now);
        if (used_ < limit_) {
            ++used_;
            return true;
        }
        ++held_;
        return false;
    }
    // At or after the end of the window: the lines held back in it, and a new window.
    std::uint64_t Close(Clock::time_point now) { return Roll(now); }
    Clock::time_point WindowEnd() const { return start_ + window_; }
    bool Holding() const { return held_ != 0; }

  private:
    std::uint64_t Roll(Clock::time_point now) {
        if (started_ && now < start_ + window_) return 0;
        started_ = true;
        start_ = now;
        used_ = 0;
        const std::uint64_t held = held_;
        held_ = 0;
        return held;
    }

    std::uint32_t limit_;
    Clock::duration window_;
    bool started_ = false;
    Clock::time_point start_{};
    std::uint32_t used_ = 0;
    std::uint64_t held_ = 0;
};

}  // namespace vantoro::proxy
