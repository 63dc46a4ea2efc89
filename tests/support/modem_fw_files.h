#pragma once
// Modem firmware files for the modem flow's tests (tests only): images and packages written on
// the spot, the packages unpacked in the temporary folder, and the inspections' results.

#include "device/workers/modem_fw_file_worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTest>

#include <zip.h>

namespace modem_fw_files {

inline const QString FULL_101 = QStringLiteral("mfw_nrf9151-ntn_1.0.1.cbor");
inline const QString DELTA_100_101 = QStringLiteral("mfw_nrf9151-ntn_update_from_1.0.0_to_1.0.1.bin");

inline void write_file(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    file.write(data);
}

// A package holding each named member with a few bytes of content.
inline void write_zip(const QString& path, const QStringList& members) {
    QDir().mkpath(QFileInfo(path).path());
    int code = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    QVERIFY(archive);
    QList<QByteArray> keep;  // the buffers must live until zip_close
    for (const QString& member : members) {
        keep.append(member.toUtf8() + " contents");
        zip_source_t* source = zip_source_buffer(archive, keep.last().constData(), zip_uint64_t(keep.last().size()), 0);
        QVERIFY(source);
        QVERIFY(zip_file_add(archive, member.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8) >= 0);
    }
    QVERIFY(zip_close(archive) == 0);
}

// Unpacked packages live in the temporary folder, which these tests point at a folder of their own.
inline QStringList unpacked_dirs() {
    return QDir(QDir::tempPath()).entryList({QStringLiteral("modem_fw_*")}, QDir::Dirs | QDir::NoDotAndDotDot);
}

// The inspection results, collected on the test's thread. Connected after the flow, so when a
// result lands here the flow has already handled it.
class InspectionLog : public QObject {
public:
    explicit InspectionLog(ModemFwFileWorker* worker) {
        QObject::connect(worker, &ModemFwFileWorker::file_info, this,
                         [this](const ModemFwFileInfo& info) { paths << info.path; });
    }
    QStringList paths;
};

}  // namespace modem_fw_files
