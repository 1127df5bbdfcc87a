// Writer tables for the queue tests, and a QueueClient whose polls the test releases
// one at a time.
#pragma once

#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "base/String.h"
#include "base/Values.h"
#include "config/Config.h"
#include "config/Device.h"
#include "scheduling/Reservation.h"
#include "scheduling/WriterSlot.h"
#include "tests/support/MessageOf.h"

namespace scheduling_test {

using testsupport::messageOf;

struct WriterSpec {
    int no;
    const char* device;
    const char* description;
    std::vector<std::pair<int, int>> speeds;  // kind, speed
};

inline std::unique_ptr<Config> configWith(std::initializer_list<WriterSpec> writers,
                                          int waitForCD = 10) {
    auto config = std::make_unique<Config>();
    int i = 0;
    for (const WriterSpec& spec : writers) {
        Device& d = config->writers[i++];
        d.no = spec.no;
        d.writer = spec.device;
        d.writerRawDevice = spec.device;
        d.description = spec.description;
        for (auto [kind, speed] : spec.speeds) d.speeds[kind] = speed;
    }
    config->writersFound = i;
    if (waitForCD >= 0)
        config->addItem(std::make_unique<ConfigItem>(String("waitForCD"),
                                                     std::make_unique<Integer>(waitForCD)));
    return config;
}

inline void releaseAllSlots() {
    for (int i = 0; i < WriterSlot::kSlots; i++) {
        WriterSlot& slot = WriterSlot::at(i);
        slot.release();
        String dropped;
        slot.takeForwardedLine(dropped);
    }
}

// Records what the wait tells the client. With gated polls each wasCancelled() blocks
// until the test releases it, so the test decides when the waiter looks again.
class ScriptedClient : public QueueClient {
  public:
    explicit ScriptedClient(bool connected = true, bool gated = false)
        : connected_(connected), gated_(gated) {}
    ~ScriptedClient() override { abort(); }

    bool hasClient() const override { return connected_; }
    void hint(const String& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        hints_.push_back(text.str());
        changed_.notify_all();
    }
    void sendStatus() override {
        std::lock_guard<std::mutex> guard(lock_);
        statusReports_++;
    }
    bool wasCancelled(int seconds) override {
        std::unique_lock<std::mutex> guard(lock_);
        seconds_.push_back(seconds);
        const int poll = ++polls_;
        changed_.notify_all();
        if (gated_) changed_.wait(guard, [&] { return aborted_ || released_ >= poll; });
        // A wait that never ends would spin on an ungated client: give up instead.
        return aborted_ || poll == cancelAtPoll_ || poll > kPollBudget;
    }
    bool stopRequested() override {
        std::lock_guard<std::mutex> guard(lock_);
        return aborted_ || stop_;
    }
    String peerHost() const override { return "192.0.2.7"; }
    String userName() const override { return "alice"; }
    void prepareWriter(int index) override {
        std::lock_guard<std::mutex> guard(lock_);
        prepared_.push_back(index);
        if (failPrepare_) throw Exception("prepare failed");
    }

    // Test side.
    void cancelAtPoll(int poll) {
        std::lock_guard<std::mutex> guard(lock_);
        cancelAtPoll_ = poll;
    }
    void failPrepare() {
        std::lock_guard<std::mutex> guard(lock_);
        failPrepare_ = true;
    }
    void requestStop() {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    // Lets the waiter go on after its next gated poll.
    void releasePoll() {
        std::lock_guard<std::mutex> guard(lock_);
        released_++;
        changed_.notify_all();
    }
    // Ends any wait: every later poll reports a cancellation.
    void abort() {
        std::lock_guard<std::mutex> guard(lock_);
        aborted_ = true;
        changed_.notify_all();
    }
    bool waitForPolls(int n) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return polls_ >= n; });
    }
    bool waitForHints(size_t n) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20),
                                 [&] { return hints_.size() >= n; });
    }
    std::vector<std::string> hints() const {
        std::lock_guard<std::mutex> guard(lock_);
        return hints_;
    }
    std::vector<int> seconds() const {
        std::lock_guard<std::mutex> guard(lock_);
        return seconds_;
    }
    std::vector<int> prepared() const {
        std::lock_guard<std::mutex> guard(lock_);
        return prepared_;
    }
    int polls() const {
        std::lock_guard<std::mutex> guard(lock_);
        return polls_;
    }
    int statusReports() const {
        std::lock_guard<std::mutex> guard(lock_);
        return statusReports_;
    }

  private:
    static constexpr int kPollBudget = 100000;

    const bool connected_;
    const bool gated_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> hints_;
    std::vector<int> seconds_;
    std::vector<int> prepared_;
    int polls_ = 0;
    int released_ = 0;
    int statusReports_ = 0;
    int cancelAtPoll_ = -1;
    bool failPrepare_ = false;
    bool stop_ = false;
    bool aborted_ = false;
};

// Runs a wait in its own thread. finishedWithin() waits for its end with a time limit,
// so a wait that never ends fails the test instead of hanging it; the destructor ends
// the wait through the client and joins.
class Waiter {
  public:
    Waiter(ScriptedClient& client, std::function<void()> body)
        : client_(client), thread_([this, body = std::move(body)] {
              body();
              std::lock_guard<std::mutex> guard(lock_);
              done_ = true;
              ended_.notify_all();
          }) {}
    ~Waiter() {
        client_.abort();
        thread_.join();
    }
    bool finishedWithin(std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> guard(lock_);
        return ended_.wait_for(guard, limit, [&] { return done_; });
    }

  private:
    ScriptedClient& client_;
    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace scheduling_test
