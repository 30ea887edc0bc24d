#include "LogHandOff.h"

#include <QMetaObject>
#include <QPlainTextEdit>

namespace ferrow {

LogHandOff::LogHandOff(QPlainTextEdit* memo, QObject* parent) : QObject(parent), m_memo(memo) {}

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
    // A line never holds a line break of its own, so one append of the joined text adds exactly
    // one paragraph per line.
    m_memo->appendPlainText(lines.join(QLatin1Char('\n')));
}

} // namespace ferrow
