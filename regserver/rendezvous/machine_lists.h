// Long lists of machines (the API's, the admin socket's, the console's), read a page at a
// time off the event loop: each page is a short read of the store and one short hold of
// the rendezvous's lock, so keep-alives are answered between any two pages, and no list
// holds the whole table. A bounded few run at once; past that a list is refused at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "regserver/rendezvous/rendezvous.h"

namespace vantoro::regserver {

inline constexpr std::size_t kListPageRows = 1000;
// The refusal past the bound, as the admin socket, the API and the console say it.
inline constexpr const char* kListsBusy =
    "too many lists are running at once; try again in a moment";

// A page from `from` on, at most `limit` machines (Rendezvous::Page, or the same merged
// with the other servers' keep-alives).
using ListPageSource = std::function<ListPage(const std::string& from, std::size_t limit)>;

class MachineLists {
  public:
    explicit MachineLists(ListPageSource source, std::size_t maxRunning = 4);

    // A running list's place; the place is free again when the last copy goes.
    using Turn = std::shared_ptr<void>;
    // nullptr when `maxRunning` lists run already.
    Turn Begin();
    // Slow (the store is read): call it off the event loop.
    ListPage Read(const std::string& from, std::size_t limit = kListPageRows) const;

  private:
    ListPageSource source_;
    std::size_t maxRunning_;
    std::shared_ptr<std::atomic<std::size_t>> running_;
};

}  // namespace vantoro::regserver
