// A controller for the dialog tests of both toolkits: it answers the two questions the
// dialog asks at start-up as the test sets them, and records the addresses it was given.
#pragma once

#include <vector>

#include "controller/controller.h"

namespace vantoro::test {

class DialogController final : public Controller {
  public:
    int initSpResult = 0;
    int supportS5Result = 1;
    std::vector<MacAddress> initCalls;

    int InitSp(const MacAddress& mac) override {
        initCalls.push_back(mac);
        return initSpResult;
    }
    int SupportS5() override { return supportS5Result; }
    int GetWakeupCode() override { return 0; }
    int KAP(const EndpointRecord&, const EndpointRecord&, int, int, std::span<const std::uint8_t>,
            int) override {
        return 0;
    }
    int AckPkt(std::span<const std::uint8_t, 68>) override { return 0; }
    int WP(std::span<const std::uint8_t, 66>) override { return 0; }
    int SetDHCPTimeout(int) override { return 0; }
};

}  // namespace vantoro::test
