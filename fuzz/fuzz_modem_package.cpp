// The modem package inspection against hostile zip files: it either fails with
// ModemFwPackageError or lists files that lie inside its temporary folder, and either way
// the temporary folder is gone afterwards.

#include "device/files/modem_fw_package.h"
#include "fuzz_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdlib>

namespace {

// Temporary folders go into a folder of this process alone, so "gone afterwards" can be
// checked by that folder being empty.
struct Folders {
    QTemporaryDir input;
    QString temp;
    Folders() {
        temp = input.path() + QStringLiteral("/tmp");
        QDir().mkpath(temp);
        qputenv("TMPDIR", QFile::encodeName(temp));
    }
};

Folders& folders() {
    static Folders f;
    return f;
}

bool inside(const QString& path, const QString& folder) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QString root = QFileInfo(folder).canonicalFilePath();
    return !canonical.isEmpty() && !root.isEmpty() && canonical.startsWith(root + QLatin1Char('/'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Folders& f = folders();
    const QString zip_path = f.input.path() + QStringLiteral("/input.zip");
    {
        QFile file(zip_path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(file.write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size));
    }
    // Small limits keep each run fast; the limits' own checks are exercised all the same.
    ModemFwZipLimits limits;
    limits.max_total_bytes = 4 * 1024 * 1024;
    limits.max_entries = 200;
    try {
        ModemFwZipContents contents = modem_fw_package::inspect_zip(zip_path, limits);
        const QString dir = contents.temp_dir.path();
        FUZZ_CHECK(inside(dir, f.temp));
        for (const ModemFwCandidate& c : contents.candidates) FUZZ_CHECK(inside(c.path, dir));
        (void)modem_fw_package::resolve(contents.candidates, QStringLiteral("mfw_nrf9151_1.0.0"));
    } catch (const ModemFwPackageError&) {}
    FUZZ_CHECK(QDir(f.temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty());
    return 0;
}
