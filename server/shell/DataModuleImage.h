#pragma once

#include <QIcon>
#include <QList>
#include <QObject>

namespace ferrow {

// The server's image list; it holds no images and nothing refers to it.
class TdmImage : public QObject {
    Q_OBJECT
public:
    explicit TdmImage(QObject* parent = nullptr);

    QList<QIcon> ImageList;
};

} // namespace ferrow
