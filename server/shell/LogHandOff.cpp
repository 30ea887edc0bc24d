#include "LogHandOff.h"

#include "LogView.h"

#include <QMetaObject>

namespace ferrow {

LogHandOff::LogHandOff(TLogView* memo, QObject* parent) : QObject(parent), m_memo(memo) {}

void LogHandOff::post(QString line) {
    bool wasEmpty = false;
    {
        std::lock_guard lock(m_mutex);
        wasEmpty = m_pending.isEmpty();
        m_pending.append(std::move(line));
    }
    // One queued call covers every line that arrives before the UI gets to it.
    if (wasEmpty)
        QMetaObject::invokeMethod(this, &LogHandOff::flush, Qt::QueuedConnection);
}

void LogHandOff::flush() {
    QStringList lines;
    {
        std::lock_guard lock(m_mutex);
        lines.swap(m_pending);
    }
    if (lines.isEmpty())
        return;
    m_memo->appendLines(lines);
}

} // namespace ferrow
