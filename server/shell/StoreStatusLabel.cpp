/*
 * Shows the record store's state as one line of the status bar, read by polling. setSource hands
 * the label a function returning a StoreStatus; while one is set, a 250 ms timer calls refresh.
 * refresh turns the status into text with describe, replaces the label's text only when it
 * changed, and emits refreshed on every reading so that other widgets can follow the same reading.
 * Clearing the source stops the timer.
 */
#include "StoreStatusLabel.h"

namespace ferrow {

StoreStatusLabel::StoreStatusLabel(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("labStore"));
    setWordWrap(false);
    setContentsMargins(5, 0, 5, 0);
    // Until a source is set, the field shows the text for a default-constructed status.
    setText(describe(StoreStatus{}));
    m_timer.setInterval(250);
    connect(&m_timer, &QTimer::timeout, this, &StoreStatusLabel::refresh);
}

void StoreStatusLabel::setSource(std::function<StoreStatus()> source) {
    m_source = std::move(source);
    if (m_source) {
        // Read at once, so the field is current before the first tick 250 ms later.
        refresh();
        m_timer.start();
    } else {
        m_timer.stop();
    }
}

void StoreStatusLabel::refresh() {
    if (!m_source)
        return;
    const StoreStatus status = m_source();
    const QString shown = describe(status);
    if (shown != text()) { // an unchanged field costs no repaint
        setText(shown);
        setToolTip(shown);
    }
    // Emitted even when the text did not change, so listeners see every reading.
    emit refreshed(status);
}

QString StoreStatusLabel::describe(const StoreStatus& status) {
    QString result;
    switch (status.state) {
    case StoreStatus::NotConnected:
        result = QStringLiteral("База данных: не подключена");
        break;
    case StoreStatus::Connected:
        result = QStringLiteral("База данных: подключена");
        break;
    case StoreStatus::Waiting:
        result = QStringLiteral("База данных: ожидание сервера");
        break;
    }
    // Counts and journal problems are added only while the store journals; lastError is appended
    // in either case.
    if (status.journaling) {
        // For example, stored 5, waiting 2 and setAside 0 append " · сохранено: 5 · в очередi: 2 ·
        // отложено: 0" after the state text.
        result += QStringLiteral(" · сохранено: %1 · в очереди: %2 · отложено: %3")
                      .arg(status.stored)
                      .arg(status.waiting)
                      .arg(status.setAside);
        if (status.retried > 0)
            result += QStringLiteral(" · повторено отложенных: %1 (сохранено: %2)")
                          .arg(status.retried)
                          .arg(status.retriedStored);
        if (status.notJournaled > 0)
            result += QStringLiteral(" · не записано в журнал: %1").arg(status.notJournaled);
        switch (status.journal.problem) {
        case JournalState::None:
            break;
        case JournalState::Full:
            result += QStringLiteral(" · журнал заполнен");
            break;
        case JournalState::DiskFull:
            result += QStringLiteral(" · журнал: нет места на диске");
            break;
        case JournalState::NoAccess:
            result += QStringLiteral(" · журнал: нет доступа к папке");
            break;
        case JournalState::WriteError:
            result += QStringLiteral(" · журнал: ошибка записи");
            break;
        case JournalState::InUse:
            result += QStringLiteral(" · журнал: папка занята другим FerrowServer, записи не сохраняются");
            break;
        }
        // Both the skipped count and the cut bytes name the same damagedFile.
        if (status.journal.skipped > 0)
            result += QStringLiteral(" · журнал: пропущено повреждённых записей: %1 в %2")
                          .arg(status.journal.skipped)
                          .arg(QString::fromStdString(status.journal.damagedFile));
        if (status.journal.bytesCut > 0)
            result += QStringLiteral(" · журнал был повреждён: отрезано %1 байт в %2")
                          .arg(status.journal.bytesCut)
                          .arg(QString::fromStdString(status.journal.damagedFile));
    }
    if (!status.lastError.empty())
        result += QStringLiteral(" · ошибка: %1").arg(QString::fromStdString(status.lastError));
    return result;
}

} // namespace ferrow
