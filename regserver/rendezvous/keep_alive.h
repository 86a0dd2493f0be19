// A keep-alive as the rendezvous reads it: the identifier its layout names, and the
// patterns it is checked against, held in place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "regserver/store/machine_store.h"

namespace vantoro::regserver {

// The identifier a keep-alive names, or empty when its layout or length is wrong.
std::string_view KeepAliveId(const unsigned char* data, std::size_t size);

// A pattern as the store holds it, in place: a million machines carry three each, and a
// 16-byte std::string would be one heap block more apiece. A stored pattern of any other
// length is kept as unusable: it never matches, is never sent as an ack or a wake.
struct StoredPattern {
    Pattern bytes{};
    bool usable = false;

    static StoredPattern From(const std::string& text) {
        StoredPattern p;
        p.usable = text.size() == p.bytes.size();
        if (p.usable) {
            std::copy(text.begin(), text.end(), p.bytes.begin());
        }
        return p;
    }
    std::string Text() const { return usable ? std::string(bytes.begin(), bytes.end()) : ""; }
    bool operator==(const StoredPattern&) const = default;
};

}  // namespace vantoro::regserver
