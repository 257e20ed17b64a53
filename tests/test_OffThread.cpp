#include "core/OffThread.h"
#include "support/Dispatch.h"

#include <QThread>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

using smsc::OffThread;
using smsc::test::RunEventsFor;

namespace {

// The work runs beside the event loop, and its end comes back to the program's thread, from the
// loop, with what it raised.
TEST(OffThread, TheWorksEndComesBackFromTheEventLoopWithWhatItRaised) {
    OffThread off;
    QThread* worker = nullptr;
    int ticks = 0;
    std::atomic<bool> release{false};
    bool ended = false;
    std::exception_ptr raised;
    QThread* endedOn = nullptr;
    off.run(
        [&] {
            worker = QThread::currentThread();
            for (int i = 0; i < 500 && !release.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            throw std::runtime_error("disk gone");
        },
        [&](std::exception_ptr e) {
            ended = true;
            raised = e;
            endedOn = QThread::currentThread();
        });
    EXPECT_TRUE(off.busy());
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (++ticks == 5)
            release = true;
    });
    tick.start(10);
    for (int i = 0; i < 200 && !ended; ++i)
        RunEventsFor(10);
    ASSERT_TRUE(ended);
    EXPECT_GE(ticks, 5) << "the loop stood still while the work ran";
    EXPECT_NE(worker, QThread::currentThread());
    EXPECT_EQ(endedOn, QThread::currentThread());
    EXPECT_FALSE(off.busy());
    ASSERT_TRUE(raised);
    try {
        std::rethrow_exception(raised);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk gone");
    }

    // The next piece of work, without a fault.
    bool second = false;
    off.run([] {}, [&](std::exception_ptr e) { second = !e; });
    for (int i = 0; i < 200 && !second; ++i)
        RunEventsFor(10);
    EXPECT_TRUE(second);
}

// Gone while its work runs: it waits for the work, and what would have followed never runs.
TEST(OffThread, GoneWhileItsWorkRunsItWaitsAndCallsNothing) {
    std::atomic<bool> finished{false};
    bool called = false;
    {
        OffThread off;
        off.run(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                finished = true;
            },
            [&](std::exception_ptr) { called = true; });
    }
    EXPECT_TRUE(finished.load()) << "the work outlived its owner";
    RunEventsFor(50);
    EXPECT_FALSE(called);
}

} // namespace
