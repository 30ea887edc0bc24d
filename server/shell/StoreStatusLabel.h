#pragma once

#include "StoreStatus.h"

#include <QLabel>
#include <QTimer>

#include <functional>

namespace ferrow {

// The status line's second field: whether the record store is connected, storing or waiting
// for the server, with its counts and its last error. It asks the store a few times a second
// rather than being told, so connection threads and the store thread never wait for the UI.
class StoreStatusLabel : public QLabel {
    Q_OBJECT
public:
    explicit StoreStatusLabel(QWidget* parent = nullptr);

    // Where the status comes from; the field polls it while it has one.
    void setSource(std::function<StoreStatus()> source);
    // Reads the source now (the timer does so every 250 ms).
    void refresh();

    static QString describe(const StoreStatus& status);

signals:
    // Each time the source was read: what else follows the store's state (a menu item) looks here
    // instead of asking the store on its own timer.
    void refreshed(const ferrow::StoreStatus& status);

private:
    std::function<StoreStatus()> m_source;
    QTimer m_timer;
};

} // namespace ferrow
