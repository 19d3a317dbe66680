#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace zorim::app {

/// A file as the file and image pickers hand it over: readable as bytes, with a path (none for
/// data held in memory) and a display name.
class PickedFile {
public:
    virtual ~PickedFile() = default;
    virtual QString name() const = 0;
    virtual std::optional<QString> path() const = 0;
    /// Every byte; the state error "Picked file unreadable" when the file cannot be read.
    virtual QByteArray readAll() const = 0;
};

/// A file on disk that reports a display name of its own instead of its path's last component.
class NamedPathFile final : public PickedFile {
public:
    NamedPathFile(QString path, QString name) : _path(std::move(path)), _name(std::move(name)) {}
    QString name() const override { return _name; }
    std::optional<QString> path() const override { return _path; }
    QByteArray readAll() const override;

private:
    QString _path;
    QString _name;
};

/// Bytes in memory with a display name (a re-encoded picture, say).
class NamedMemoryFile final : public PickedFile {
public:
    NamedMemoryFile(QByteArray bytes, QString name) : _bytes(std::move(bytes)), _name(std::move(name)) {}
    QString name() const override { return _name; }
    std::optional<QString> path() const override { return std::nullopt; }
    QByteArray readAll() const override { return _bytes; }

private:
    QByteArray _bytes;
    QString _name;
};

} // namespace zorim::app
