// The server's log: one line per event with a UTC time stamp, to stderr or a file. On
// the journal (stderr is the stream JOURNAL_STREAM names) lines carry no time stamp of
// their own: the journal adds one.
// Patterns never reach it; identifiers and paths are escaped first.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantoro::regserver {

// Printable ASCII stays, '"' and '\' and every other byte become \xHH; at most
// `limit` input bytes are shown, then "...".
std::string EscapeForLog(std::string_view bytes, std::size_t limit = 64);

class Log {
  public:
    Log();  // standard error
    // false (and `error` filled) when the file cannot be opened for appending, or is a
    // symbolic link, a FIFO, a socket, or has other hard links: root opens it before the
    // privilege drop, perhaps in a folder the service user may write to. A character
    // device (/dev/null) is fine.
    bool OpenFile(const std::string& path, std::string& error);
    // Hands the open file to the user the server is about to become, so SIGHUP can open
    // it again after the drop. Nothing to do on standard error.
    bool GiveTo(unsigned uid, unsigned gid, std::string& error);
    // Opens the file again under its name (after log rotation moved it); the old one
    // stays in use when that fails. Nothing to do on standard error.
    bool Reopen(std::string& error);
    void Write(std::string_view line);
    // Several lines under one time stamp and one flush (a group of answers).
    void Write(const std::vector<std::string>& lines);

  private:
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::FILE* out_;
    std::string path_;
    bool stamped_ = true;
    std::mutex mutex_;
};

}  // namespace vantoro::regserver
