/*
 * Reads a picked file from disk in one go; failing to open or to read gives the same state error.
 */
#include "platform/picked_file.h"

#include <QFile>

#include "core/errors.h"

namespace zorim::app {

QByteArray NamedPathFile::readAll() const {
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly)) throw StateError("Picked file unreadable");
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) throw StateError("Picked file unreadable");
    return bytes;
}

} // namespace zorim::app
