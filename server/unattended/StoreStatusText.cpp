/*
 * Builds the one-line status for a program without a window from a StoreStatus: the connection
 * state first, then the journal counts when journaling is on, then the last error.
 */
#include "StoreStatusText.h"

namespace ferrow {

std::string storeStatusText(const StoreStatus& status) {
    std::string text;
    switch (status.state) {
    case StoreStatus::NotConnected:
        text = "База данных: не подключена";
        break;
    case StoreStatus::Connected:
        text = "База данных: подключена";
        break;
    case StoreStatus::Waiting:
        text = "База данных: ожидание сервера";
        break;
    }
    if (status.journaling) {
        text += " · сохранено: " + std::to_string(status.stored) +
                " · в очереди: " + std::to_string(status.waiting) +
                " · отложено: " + std::to_string(status.setAside);
        // The retry and not-journaled counts appear only when nonzero, and a journal problem
        // appears only when it has text.
        if (status.retried > 0)
            text += " · повторено отложенных: " + std::to_string(status.retried) +
                    " (сохранено: " + std::to_string(status.retriedStored) + ")";
        if (status.notJournaled > 0)
            text += " · не записано в журнал: " + std::to_string(status.notJournaled);
        if (status.journal.problem != JournalState::None && !status.journal.problemText.empty())
            text += " · журнал: " + status.journal.problemText;
    }
    if (!status.lastError.empty()) {
        std::string error = status.lastError;
        // Line breaks inside the error become blanks, so the status stays on one line.
        for (char& c : error)
            if (c == '\n' || c == '\r')
                c = ' ';
        text += " · ошибка: " + error;
    }
    return text;
}

} // namespace ferrow
