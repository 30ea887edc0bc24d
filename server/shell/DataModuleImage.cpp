/*
 * Creates the empty image-list object and names it dmImage.
 */
#include "DataModuleImage.h"

namespace ferrow {

TdmImage::TdmImage(QObject* parent) : QObject(parent) {
    setObjectName(QStringLiteral("dmImage"));
}

} // namespace ferrow
