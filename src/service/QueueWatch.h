#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <thread>

namespace smsc::service {

// Tells the service as soon as it can that rows were queued, so that a dispatch cycle starts at
// once rather than at the timer's next tick. It watches from a thread and a connection of its
// own, so that a slow or lost store never holds the program up:
// - PostgreSQL: LISTEN for the notification that the trigger on SMS sends when an insert commits
//   (schema/postgresql.sql); without the trigger (said once), as any other store;
// - SQLite: the store's data_version (it moves with every commit of another connection) as soon
//   as the kernel says its file or its write-ahead log changed, and every kSqlitePollMs besides
//   (a filesystem that says nothing); then the highest SysNo;
// - any other store: the highest SysNo every pollMs, one round trip.
// wake is called when the highest SysNo grew (or a notification came), and each time watching
// (re)starts, for rows may have come while it did not watch. A lost connection is opened again
// after a pause that doubles up to 30 s; say gets one line when it is lost and one when it is back.
// Both callbacks run on the watching thread, never after the watch is destroyed.
class QueueWatch {
public:
    struct Callbacks {
        std::function<void()> wake;
        std::function<void(const QString& line)> say;
    };
    QueueWatch(const QString& connectionString, int pollMs, Callbacks callbacks);
    // Stops at once: a thread still connecting is left to end by itself, and calls nothing more.
    ~QueueWatch();
    QueueWatch(const QueueWatch&) = delete;
    QueueWatch& operator=(const QueueWatch&) = delete;

    static constexpr int kSqlitePollMs = 250;
    // The channel of the trigger's notifications; the payload is the schema of the SMS table.
    static constexpr const char* kChannel = "smscenter_queue";

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

} // namespace smsc::service
