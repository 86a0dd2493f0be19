// Long lists of machines (the API's, the admin socket's, the console's), read a page at a
// time off the event loop: each page is a short read of the store and one short hold of
// the rendezvous's lock, so keep-alives are answered between any two pages, and no list
// holds the whole table. A bounded few run at once; past that a list is refused at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "regserver/rendezvous/rendezvous.h"

namespace vantoro::regserver {

inline constexpr std::size_t kListPageRows = 1000;
inline constexpr std::size_t kMostListsAtOnce = 4;
// The refusal past the bound, as the admin socket, the API and the console say it.
inline constexpr const char* kListsBusy =
    "too many lists are running at once; try again in a moment";

// A page from `from` on, at most `limit` machines (Rendezvous::Page, or the same merged
// with the other servers' keep-alives).
using ListPageSource = std::function<ListPage(const std::string& from, std::size_t limit)>;

// Where a page of the machines whose identifier starts with a prefix begins, asked of the
// store's index (MachineStore::CountStartingWith, IdStartingWith) rather than read row by
// row: a console page at a million machines reads its own rows only.
struct ListIndex {
    std::function<std::size_t(const std::string& prefix)> count;
    std::function<std::optional<std::string>(const std::string& prefix, std::size_t skip)> at;
};

class MachineLists {
  public:
    explicit MachineLists(ListPageSource source, std::size_t maxRunning = kMostListsAtOnce,
                          ListIndex index = {});

    // A running list's place; the place is free again when the last copy goes.
    using Turn = std::shared_ptr<void>;
    // nullptr when `maxRunning` lists run already.
    Turn Begin();
    // Slow (the store is read): call it off the event loop.
    ListPage Read(const std::string& from, std::size_t limit = kListPageRows) const;
    // Slow too. How many identifiers start with `prefix`, and the one `skip` places into
    // them (nullopt past the end); without an index, the pages are read to find out.
    std::size_t Count(const std::string& prefix) const;
    std::optional<std::string> At(const std::string& prefix, std::size_t skip) const;

  private:
    // Calls `visit` with each identifier from `prefix` on that starts with it, in order,
    // until it returns false.
    void Walk(const std::string& prefix,
              const std::function<bool(const std::string&)>& visit) const;

    ListPageSource source_;
    ListIndex index_;
    std::size_t maxRunning_;
    std::shared_ptr<std::atomic<std::size_t>> running_;
};

}  // namespace vantoro::regserver
