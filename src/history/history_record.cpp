/*
 * Turns results, written parts and times into the text that records store and tables show, and
 * reads results and times back. result_key() is where a result's stored word is spelled: the list
 * of words, the lookup from a word and most of the table wording go through it. Failures are told
 * through the return value, as nullopt, an invalid time or an empty string.
 */
#include "history/history_record.h"

#include <QCryptographicHash>
#include <QFile>

namespace history {

QString result_key(Result result) {
    switch (result) {
        case Result::Succeeded:
            return QStringLiteral("succeeded");
        case Result::SucceededOtherVersion:
            return QStringLiteral("other_version");
        case Result::Failed:
            return QStringLiteral("failed");
        case Result::Stopped:
            return QStringLiteral("stopped");
        case Result::Skipped:
            return QStringLiteral("skipped");
    }
    // There is no default case above, so a compiler that checks switches over enums can report a
    // new Result that has no word yet.
    return {};
}

QStringList result_keys() {
    QStringList keys;
    // This list is spelled out again in result_from_key(). A new Result has to be added to both,
    // or its word is stored but never recognised when read.
    for (Result r :
         {Result::Succeeded, Result::SucceededOtherVersion, Result::Failed, Result::Stopped, Result::Skipped})
        keys << result_key(r);
    return keys;
}

std::optional<Result> result_from_key(const QString& key) {
    for (Result r :
         {Result::Succeeded, Result::SucceededOtherVersion, Result::Failed, Result::Stopped, Result::Skipped})
        if (result_key(r) == key) return r;
    return std::nullopt;
}

QString result_words(Result result) {
    if (result == Result::SucceededOtherVersion) return QStringLiteral("succeeded with another version");
    return result_key(result);
}

QString written_words(Written what) {
    switch (what) {
        case Written::DeviceFirmware:
            return QStringLiteral("device firmware");
        case Written::BleFirmware:
            return QStringLiteral("BLE firmware");
        case Written::ModemFirmwareFull:
            return QStringLiteral("modem firmware (full)");
        case Written::ModemFirmwareDelta:
            return QStringLiteral("modem firmware (delta)");
        case Written::NetworkInfo:
            return QStringLiteral("network info");
        case Written::ConfigImport:
            return QStringLiteral("configuration import");
    }
    return {};
}

QString time_text(const QDateTime& time) { return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")); }

QDateTime time_from_text(const QString& text) {
    // Text with an offset is shifted to UTC below: 09:15 at +01:00 becomes 08:15Z. Text without
    // one is read as local time first.
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid()) return {};
    return time.toUTC();
}

QString file_sha256(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads the device to its end in pieces, so a large image is not held in memory whole.
    if (!hash.addData(&file)) return {};
    return QString::fromLatin1(hash.result().toHex());
}

QString joined(const QStringList& parts) { return parts.join(QStringLiteral(", ")); }

// An empty entry keeps its place in the joined text: image hashes "" and "ab" give ", ab". The
// fields stay in step only if each part appends to every list.
Record WrittenParts::plan() const {
    Record record;
    record.written = joined(written);
    record.file_name = joined(file_names);
    record.file_sha256 = joined(file_sha256s);
    record.image_version = joined(image_versions);
    record.image_hash = joined(image_hashes);
    return record;
}

}  // namespace history
