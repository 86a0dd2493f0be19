/*
 * Batches registration forms so the store thread handles them in groups. Submit queues a job under
 * the mutex and posts a Drain only when none is pending. Each Drain takes at most kMaxGroup jobs
 * and posts another Drain if more remain.
 */
#include "regserver/https/form_queue.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace vantoro::regserver {

FormQueue::FormQueue(boost::asio::thread_pool& storeThread, MachineStore& store, Log& log,
                     RegistrationCaps* caps)
    : storeThread_(storeThread), store_(store), log_(log), caps_(caps) {}

void FormQueue::Submit(FormJob job) {
    const std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(job));
    if (!drainPosted_) {
        drainPosted_ = true;
        boost::asio::post(storeThread_, [this] { Drain(); });
    }
}

void FormQueue::Drain() {
    std::vector<FormJob> group;
    {
        const std::lock_guard lock(mutex_);
        // drainPosted_ is cleared only when the queue is emptied under the lock, so the next
        // Submit posts a fresh Drain and no job is left waiting without one.
        if (waiting_.size() <= kMaxGroup) {
            group.swap(waiting_);
            drainPosted_ = false;
        } else {
            group.assign(std::make_move_iterator(waiting_.begin()),
                         std::make_move_iterator(waiting_.begin() + kMaxGroup));
            waiting_.erase(waiting_.begin(), waiting_.begin() + kMaxGroup);
            boost::asio::post(storeThread_, [this] { Drain(); });
        }
    }
    HandleFormGroup(group, store_, log_, caps_);
}

}  // namespace vantoro::regserver
