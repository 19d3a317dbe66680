#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorim {

/// The body and content type of one file that the local web host serves.
struct LanContent {
    QByteArray bytes;
    QString contentType;
};

/// Given a request URI (the request target as received), the file to serve, or nothing (404).
using LanContentSource = std::function<QCoro::Task<std::optional<LanContent>>(QString uri)>;

} // namespace zorim
