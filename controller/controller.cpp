/*
 * Turns the vendor's wake controller library into a Controller. LoadControllerFrom opens the
 * library, resolves each of its seven exported functions into a typed pointer, and returns a
 * LoadedController that owns the library handle, so the pointers stay usable for as long as that
 * controller lives. When opening fails or any function is absent, the caller gets a
 * RefusingController instead of nullptr, and the reason goes to standard error and, when asked
 * for, into `missing`. MakeEndpoint builds the socket-address records that KAP takes.
 */
#include "controller/controller.h"

#include <cstdio>
#include <cstring>

#include "controller/library.h"

namespace vantoro {
namespace {

// The vendor's prototypes; sockaddr_in is passed as our identical 16-byte record.
// 32-bit Windows uses __cdecl, which is also the default calling convention there.
extern "C" {
using InitSpFn = int (*)(unsigned char*);
using SupportS5Fn = int (*)();
using GetWakeupCodeFn = int (*)();
using KapFn = int (*)(const EndpointRecord*, const EndpointRecord*, int, int, const unsigned char*,
                      int);
using AckPktFn = int (*)(const unsigned char*);
using WpFn = int (*)(const unsigned char*);
using SetDhcpTimeoutFn = int (*)(int);
}

// The library is missing, or lacks a function: behave as a controller that refuses,
// so the dialog says "No support" and never pretends to be armed.
class RefusingController final : public Controller {
  public:
    // Fixed results: -1 from the calls that act and 0 from both queries, so soft-off support and a
    // wake code never appear.
    int InitSp(const MacAddress&) override { return -1; }
    int SupportS5() override { return 0; }
    int GetWakeupCode() override { return 0; }
    int KAP(const EndpointRecord&, const EndpointRecord&, int, int, std::span<const std::uint8_t>,
            int) override {
        return -1;
    }
    int AckPkt(std::span<const std::uint8_t, wake::kAckRecordSize>) override { return -1; }
    int WP(std::span<const std::uint8_t, wake::kWakeRecordSize>) override { return -1; }
    int SetDHCPTimeout(int) override { return -1; }
};

class LoadedController final : public Controller {
  public:
    // Takes ownership of the library; Resolve must succeed before any call, because every function
    // pointer starts out null.
    LoadedController(std::unique_ptr<SharedLibrary> library) : library_(std::move(library)) {}

    // Resolves all seven; the names of any that are missing go into `missing`.
    bool Resolve(std::string& missing) {
        // Every lookup runs even after one fails, so `missing` names all absent functions at once.
        Get(initSp_, "VantoroInitSp", missing);
        Get(supportS5_, "VantoroSupportS5", missing);
        Get(getWakeupCode_, "GetVantoroWakeupCode", missing);
        Get(kap_, "VantoroKAP", missing);
        Get(ackPkt_, "VantoroAckPkt", missing);
        Get(wp_, "VantoroWP", missing);
        Get(setDhcpTimeout_, "VantoroSetDHCPTimeout", missing);
        return missing.empty();
    }

    int InitSp(const MacAddress& mac) override {
        // The library takes a non-const pointer; it gets its own copy to write to.
        MacAddress copy = mac;
        return initSp_(copy.data());
    }
    int SupportS5() override { return supportS5_(); }
    int GetWakeupCode() override { return getWakeupCode_(); }
    int KAP(const EndpointRecord& server, const EndpointRecord& client, int a, int b,
            std::span<const std::uint8_t> blob, int length) override {
        // Passes the records by address; the header's 16-byte static_assert keeps them in the
        // shape the library reads.
        return kap_(&server, &client, a, b, blob.data(), length);
    }
    int AckPkt(std::span<const std::uint8_t, wake::kAckRecordSize> wap) override {
        return ackPkt_(wap.data());
    }
    int WP(std::span<const std::uint8_t, wake::kWakeRecordSize> winfo) override {
        return wp_(winfo.data());
    }
    int SetDHCPTimeout(int seconds) override { return setDhcpTimeout_(seconds); }

  private:
    template <typename Fn>
    void Get(Fn& fn, const char* name, std::string& missing) {
        void* symbol = library_->Symbol(name);
        if (symbol == nullptr) {
            // Names are joined with ", ", e.g. "VantoroKAP, VantoroWP" when those two are absent.
            missing += missing.empty() ? name : std::string(", ") + name;
            return;
        }
        // Function pointers from a loader arrive as object pointers on both systems.
        static_assert(sizeof(Fn) == sizeof(void*));
        // Copying the bytes avoids a direct cast between an object pointer and a function pointer.
        std::memcpy(&fn, &symbol, sizeof fn);
    }

    std::unique_ptr<SharedLibrary> library_;
    InitSpFn initSp_ = nullptr;
    SupportS5Fn supportS5_ = nullptr;
    GetWakeupCodeFn getWakeupCode_ = nullptr;
    KapFn kap_ = nullptr;
    AckPktFn ackPkt_ = nullptr;
    WpFn wp_ = nullptr;
    SetDhcpTimeoutFn setDhcpTimeout_ = nullptr;
};

}  // namespace

EndpointRecord MakeEndpoint(Ipv4Address address, std::uint16_t port) {
    EndpointRecord record{};
    record.family = 2;
    // High byte first: port 8080 (0x1F90) becomes {0x1F, 0x90}.
    record.port = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xFF)};
    record.address = address;
    return record;
}

std::unique_ptr<Controller> LoadControllerFrom(const std::string& path, std::string* missing,
                                               std::string_view shownAs) {
    // When shownAs is given, it replaces the path in both failure messages.
    const std::string shown = shownAs.empty() ? path : std::string(shownAs);
    std::string error;
    auto library = OpenControllerLibrary(path, error);
    if (!library) {
        const std::string what = "wake controller library " + shown + " not loaded: " + error;
        std::fprintf(stderr, "%s\n", what.c_str());
        if (missing != nullptr) {
            *missing = what;
        }
        return std::make_unique<RefusingController>();
    }
    auto loaded = std::make_unique<LoadedController>(std::move(library));
    std::string absent;
    if (!loaded->Resolve(absent)) {
        const std::string what = "wake controller library " + shown + " lacks " + absent;
        std::fprintf(stderr, "%s\n", what.c_str());
        if (missing != nullptr) {
            *missing = what;
        }
        return std::make_unique<RefusingController>();
    }
    // Cleared on success, so a caller that reuses the string never sees an earlier failure.
    if (missing != nullptr) {
        missing->clear();
    }
    return loaded;
}

std::unique_ptr<Controller> MakeRefusingController() {
    return std::make_unique<RefusingController>();
}

std::unique_ptr<Controller> LoadController(std::string* missing) {
    // A bare file name, so the platform's library search rules decide which copy is loaded.
    return LoadControllerFrom(ControllerLibraryName(), missing);
}

}  // namespace vantoro
