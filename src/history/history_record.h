#pragma once
// One entry of the update history: an operation that wrote to a tracker, from its start to its
// end. A record is stored when the operation starts and again, completed, when it ends, so one
// without an end time is an operation that never finished (the program was ended or crashed).

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

namespace history {

enum class Result {
    Succeeded,
    SucceededOtherVersion,  // the tracker runs a version other than the one the file holds
    Failed,
    Stopped,
    Skipped,
};

// The stored word ("succeeded", "other_version", "failed", "stopped", "skipped") and back.
QString result_key(Result result);
std::optional<Result> result_from_key(const QString& key);
QStringList result_keys();
// The result in words, for tables ("succeeded with another version" ...).
QString result_words(Result result);

// What was written. Several parts of one operation are joined by ", " in the record.
enum class Written { DeviceFirmware, BleFirmware, ModemFirmwareFull, ModemFirmwareDelta, NetworkInfo, ConfigImport };
QString written_words(Written what);  // "device firmware", "modem firmware (delta)" ...

struct Record {
    QUuid id;
    QDateTime started;  // UTC
    std::optional<QDateTime> ended;
    QString station;
    QString operator_name;
    QString program_version;
    QString serial;
    QString port;
    QString written;      // "device firmware, BLE firmware"
    QString file_name;    // the files' names, in the order of `written`
    QString file_sha256;  // hex, in the same order
    QString image_hash;
    QString image_version;
    QString versions_before;  // as the tracker reported them
    QString versions_after;
    std::optional<Result> result;
    QString cause;  // why it failed or stopped

    bool operator==(const Record&) const = default;
};

// What the end of an operation adds to its record.
struct Completion {
    Result result = Result::Succeeded;
    QString cause;
    QString versions_before;  // "" keeps what the start recorded
    QString versions_after;
};

// Times are stored as fixed-width UTC text with milliseconds ("2026-03-01T08:15:00.250Z"), so
// text order is time order in every database.
QString time_text(const QDateTime& time);
QDateTime time_from_text(const QString& text);

// The SHA-256 of a file as lower-case hex, "" when it cannot be read.
QString file_sha256(const QString& path);

// Several parts of one operation in one field ("a.bin, b.bin").
QString joined(const QStringList& parts);

// The parts one operation writes, gathered one by one, then joined into a record's fields.
struct WrittenParts {
    QStringList written, file_names, file_sha256s, image_versions, image_hashes;
    Record plan() const;
};

}  // namespace history

Q_DECLARE_METATYPE(history::Record)
