// Fakes of the discovery sources: each holds exactly what a test says the system holds.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "adapter/sources.h"

namespace vantoro::testing {

struct FakeDriver {
    bool unreadable = false;
    std::vector<std::uint8_t> capability;  // bytes the entry holds
    std::optional<std::size_t> capabilityLength;
    std::string adapterID;  // raw bytes, terminating NUL only when the test puts one in
    std::optional<std::size_t> adapterIDLength;
};

// A driver entry whose capability holds `bits` (4 bytes) and whose NetCfgInstanceId is
// `name` with its terminating NUL, as the registry reports a REG_SZ.
inline FakeDriver Driver(std::uint32_t bits, const std::string& name) {
    FakeDriver d;
    d.capability = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                    static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
    d.capabilityLength = 4;
    d.adapterID = name + std::string(1, '\0');
    d.adapterIDLength = d.adapterID.size();
    return d;
}

inline FakeDriver UnreadableDriver() {
    FakeDriver d;
    d.unreadable = true;
    return d;
}

class FakeDriverEntries final : public DriverEntrySource {
  public:
    FakeDriverEntries(std::vector<FakeDriver> entries, bool opens = true)
        : entries_(std::move(entries)), opens_(opens) {}

    bool Open() override {
        ++opened;
        return opens_;
    }

    EntryRead Read(std::uint32_t index, DriverEntry& entry) override {
        reads.push_back(index);
        if (index >= entries_.size()) {
            return EntryRead::End;
        }
        const FakeDriver& d = entries_[index];
        if (d.unreadable) {
            return EntryRead::Unreadable;
        }
        // The field receives at most its own size; the reported length may claim more.
        std::copy_n(d.capability.begin(), std::min(d.capability.size(), entry.capability.size()),
                    entry.capability.begin());
        entry.capabilityLength = d.capabilityLength;
        std::copy_n(d.adapterID.begin(), std::min(d.adapterID.size(), entry.adapterID.size()),
                    entry.adapterID.begin());
        entry.adapterIDLength = d.adapterIDLength;
        return EntryRead::Entry;
    }

    int opened = 0;
    std::vector<std::uint32_t> reads;

  private:
    std::vector<FakeDriver> entries_;
    bool opens_;
};

class FakeAdapterList final : public AdapterListSource {
  public:
    explicit FakeAdapterList(AdapterList list, std::optional<std::string> text = std::nullopt)
        : list_(std::move(list)), text_(std::move(text)) {}

    AdapterList Fetch() override {
        ++fetched;
        return list_;
    }
    std::optional<std::string> StatusText(std::uint32_t status) override {
        askedStatus = status;
        return text_;
    }

    int fetched = 0;
    std::optional<std::uint32_t> askedStatus;

  private:
    AdapterList list_;
    std::optional<std::string> text_;
};

class FakeDhcpRecords final : public DhcpRecordSource {
  public:
    explicit FakeDhcpRecords(std::optional<std::vector<DhcpRecord>> records)
        : records_(std::move(records)) {}
    std::optional<std::vector<DhcpRecord>> Fetch() override { return records_; }

  private:
    std::optional<std::vector<DhcpRecord>> records_;
};

class FakeClock final : public Clock {
  public:
    explicit FakeClock(std::int32_t now) : now_(now) {}
    std::int32_t Now() override {
        ++calls;
        return now_;
    }
    int calls = 0;

  private:
    std::int32_t now_;
};

}  // namespace vantoro::testing
