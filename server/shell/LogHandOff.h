#pragma once

#include <QObject>
#include <QStringList>

#include <mutex>

namespace ferrow {

class TLogView;

// Carries log lines from connection threads to the log window. A connection thread only takes a
// lock for an append and returns: stopping the listener waits for those threads, so they must
// never wait for the UI. The UI takes everything that arrived since its last turn in one go, so
// a flood of records costs one event per event-loop turn, not one per record.
class LogHandOff : public QObject {
    Q_OBJECT
public:
    LogHandOff(TLogView* memo, QObject* parent = nullptr);

    // Any thread.
    void post(QString line);
    // UI thread: appends what is pending now (also run by the queued call).
    void flush();

private:
    TLogView* m_memo;
    std::mutex m_mutex;
    QStringList m_pending;
};

} // namespace ferrow
