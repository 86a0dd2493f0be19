// Group commit for the registration path: forms that arrive while the store thread is
// busy wait here, and the next turn of the store thread answers all of them in one
// transaction and one sync (MachineStore::BeginGroup). Each answer still leaves only
// after the commit that holds its change.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "regserver/core/log.h"
#include "regserver/registrations/registration_caps.h"
#include "regserver/registrations/registration_handler.h"
#include "regserver/store/machine_store.h"

namespace vantoro::regserver {

class FormQueue {
  public:
    // At most this many forms share a transaction, so one group's commit never holds a
    // whole burst's answers.
    static constexpr std::size_t kMaxGroup = 512;

    FormQueue(boost::asio::thread_pool& storeThread, MachineStore& store, Log& log,
              RegistrationCaps* caps);
    // Any thread. The job's `done` runs on the store thread once its group is settled.
    void Submit(FormJob job);

  private:
    void Drain();

    boost::asio::thread_pool& storeThread_;
    MachineStore& store_;
    Log& log_;
    RegistrationCaps* caps_;
    std::mutex mutex_;
    std::vector<FormJob> waiting_;
    bool drainPosted_ = false;
};

}  // namespace vantoro::regserver
