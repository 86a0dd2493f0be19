// Reads and writes the capture file of the standalone test HTTPS server: for each request,
// its byte count in decimal, a line feed, the raw bytes, a line feed. Header-only and
// portable, so the Windows tests under Wine read what the Linux-side server wrote.
#pragma once

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vantoro::test {

inline std::vector<std::string> ReadCaptureFile(const std::string& path) {
    std::vector<std::string> requests;
    std::ifstream in(path, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t pos = 0;
    while (pos < all.size()) {
        const std::size_t eol = all.find('\n', pos);
        if (eol == std::string::npos) {
            break;
        }
        const std::size_t count = std::stoul(all.substr(pos, eol - pos));
        if (eol + 1 + count > all.size()) {
            break;
        }
        requests.push_back(all.substr(eol + 1, count));
        pos = eol + 1 + count + 1;
    }
    return requests;
}

inline std::string FormatCapture(const std::vector<std::string>& requests) {
    std::string out;
    for (const std::string& r : requests) {
        out += std::to_string(r.size());
        out += '\n';
        out += r;
        out += '\n';
    }
    return out;
}

}  // namespace vantoro::test
