// The image file inspector, on real MCUboot images and on files that are not images.
#include "device/workers/file_info_worker.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The macro is a string literal, joined to the rest at compile time. The final slash lets a file
// name be appended directly.
const QString IMAGES = QStringLiteral(TW_FIXTURES_DIR "/images/");

// Gives an empty object both when the manifest cannot be read and when it does not list the file.
// A hash taken from that is an empty string, so a caller has to check the entry if it wants to
// tell the cases apart.
QJsonObject manifest_entry(const QString& file) {
    QFile f(IMAGES + "manifest.json");
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QJsonArray images = QJsonDocument::fromJson(f.readAll()).object().value("images").toArray();
    for (const QJsonValue& image : images)
        if (image.toObject().value("file").toString() == file) return image.toObject();
    return {};
}

// `version` as shown, "1.2.3+45"; a header without a build number holds build 0.
ImageFileInfo ok_info(const QString& path, const QString& version, const QString& hash) {
    const auto header_version = FirmwareVersion::parse(version.contains('+') ? version : version + "+0");
    return {.path = path, .ok = true, .version = header_version, .hash = hash, .reason = {}};
}

// Version and hash are left empty, so comparing with this also shows that a refused file yields no
// partial data.
ImageFileInfo error_info(const QString& path, const QString& reason) {
    return {.path = path, .ok = false, .version = {}, .hash = {}, .reason = reason};
}

// Each entry of the spy is the argument list of one signal, and the file info is its first
// argument. The index must be below the number of signals received.
ImageFileInfo result(const QSignalSpy& results, int i) { return results[i][0].value<ImageFileInfo>(); }

}  // namespace

// The first two tests call path_info_for directly, without a thread. The last two send paths to a
// started worker and read its answers from the signal.
class TestFileInfoWorker : public QObject {
    Q_OBJECT
private slots:
    void real_images_give_version_and_hash_data();
    void real_images_give_version_and_hash();
    void anything_else_gives_error_data();
    void anything_else_gives_error();
    void worker_answers_each_request_in_order();
    void non_ascii_path_round_trips();
};

// The versions are written out here, while the expected hashes come from the manifest, so a new
// row needs an entry there as well.
void TestFileInfoWorker::real_images_give_version_and_hash_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("version");
    QTest::newRow("build number kept") << "app_1.2.3+45.bin"
                                       << "1.2.3+45";
    QTest::newRow("signed") << "app_1.2.3+45_signed_ecdsa-p256.bin"
                            << "1.2.3+45";
    QTest::newRow("hash starts with a zero byte") << "app_hash_zero_first_byte.bin"
                                                  << "1.2.3+46";
    QTest::newRow("protected TLVs") << "app_protected_tlvs.bin"
                                    << "1.2.3+45";
    QTest::newRow("padded with trailer") << "app_confirmed_1.2.3+45.bin"
                                         << "1.2.3+45";
    QTest::newRow("zero parts") << "app_0.9.0.bin"
                                << "0.9.0";
    QTest::newRow("2.0.1") << "app_2.0.1.bin"
                           << "2.0.1";
}

void TestFileInfoWorker::real_images_give_version_and_hash() {
    QFETCH(QString, file);
    QFETCH(QString, version);
    const QJsonObject entry = manifest_entry(file);
    // Checked before the hash is used, so that a file absent from the manifest fails under its own
    // name. The 64 characters are the 32 bytes of a SHA-256 in hex.
    QVERIFY2(!entry.isEmpty(), qPrintable(file));
    const QString hash = entry.value("sha256_hash_tlv").toString();
    QCOMPARE(hash.size(), 64);
    const QString path = IMAGES + file;
    QCOMPARE(FileInfoWorker::path_info_for(path), ok_info(path, version, hash));
}

// Each refusal carries the image reader's reason, for the panel to show.
void TestFileInfoWorker::anything_else_gives_error_data() {
    // The reason is only the beginning of the expected text. "Image truncated" thus accepts any
    // ending, while the row for the truncated TLV area demands more of the message.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reason");
    QTest::newRow("empty path") << QString() << "No file chosen";
    QTest::newRow("missing file") << IMAGES + "no_such_image.bin"
                                  << "Cannot read image file";
    QTest::newRow("folder") << IMAGES << "This is a folder, not an image file";
    QTest::newRow("not an image") << IMAGES + "manifest.json"
                                  << "Not an MCUboot image: wrong magic";
    QTest::newRow("bad_empty.bin") << IMAGES + "bad_empty.bin"
                                   << "Not an MCUboot image: the file has 0 bytes";
    QTest::newRow("bad_header_only.bin") << IMAGES + "bad_header_only.bin"
                                         << "Image truncated";
    QTest::newRow("bad_short_16_bytes.bin") << IMAGES + "bad_short_16_bytes.bin"
                                            << "Not an MCUboot image";
    QTest::newRow("bad_magic.bin") << IMAGES + "bad_magic.bin"
                                   << "Not an MCUboot image: wrong magic";
    QTest::newRow("bad_tlv_cut_off.bin") << IMAGES + "bad_tlv_cut_off.bin"
                                         << "Image truncated";
    QTest::newRow("bad_tlv_truncated.bin") << IMAGES + "bad_tlv_truncated.bin"
                                           << "Image truncated: the TLV area";
    QTest::newRow("bad_hash_mismatch.bin") << IMAGES + "bad_hash_mismatch.bin"
                                           << "Corrupt MCUboot image: the SHA-256 TLV does not match";
}

void TestFileInfoWorker::anything_else_gives_error() {
    QFETCH(QString, path);
    QFETCH(QString, reason);
    const ImageFileInfo info = FileInfoWorker::path_info_for(path);
    // The prefix alone would pass an empty reason if a row had an empty text, hence the second
    // condition. The real reason is printed on failure.
    QVERIFY2(info.reason.startsWith(reason) && !info.reason.isEmpty(), qPrintable(info.reason));
    // The expected value borrows the reason just received, so this compares the other four fields:
    // the same path, not ok, no version and no hash.
    QCOMPARE(info, error_info(path, info.reason));
}

void TestFileInfoWorker::worker_answers_each_request_in_order() {
    FileInfoWorker worker;
    QCOMPARE(worker.wait_interval(), WorkerBase::DEFAULT_THREAD_INTERVAL);
    // The spy is attached before the worker starts, so no answer can be missed.
    QSignalSpy results(&worker, &FileInfoWorker::path_info);
    worker.start();

    // Typing a path: every text is answered, in order, repeats included, nothing merged.
    const QString good = IMAGES + "app_1.2.3+45.bin";
    // Nothing chosen, a path typed halfway, a good image twice, and a name with backslashes and
    // quotes.
    const QStringList requests{"", IMAGES + "app", good, good, "C:\\fw\\\"new\".bin"};
    for (const QString& path : requests) worker.validate_path(path);
    // The requests are answered asynchronously, so this waits up to 10 s for the full count before
    // any result is read by index.
    QTRY_COMPARE_WITH_TIMEOUT(results.count(), requests.size(), 10000);

    const QString hash = manifest_entry("app_1.2.3+45.bin").value("sha256_hash_tlv").toString();
    QCOMPARE(result(results, 0), error_info("", "No file chosen"));
    QVERIFY(!result(results, 1).ok);
    QCOMPARE(result(results, 1).path, IMAGES + "app");
    QCOMPARE(result(results, 2), ok_info(good, "1.2.3+45", hash));
    // The repeated path has an answer of its own, equal to the one before it.
    QCOMPARE(result(results, 3), result(results, 2));
    QCOMPARE(result(results, 4).path, requests[4]);

    worker.shutdown();
    // Stopping is part of the test: the worker must have ended within 5 s of the shutdown.
    QVERIFY(worker.wait(5000));
}

void TestFileInfoWorker::non_ascii_path_round_trips() {
    QTemporaryDir dir;
    // Mixes characters of different UTF-8 lengths. The escaped one takes four bytes and becomes
    // two UTF-16 units in a QString, so a conversion that handles single units would damage it.
    const QString path = dir.filePath(QString::fromUtf8("Überprüfung ✓ 固件 \xF0\x9F\x93\xA6.bin"));
    // The copy must succeed first, or a refusal below would say nothing about how the worker
    // treats the name.
    QVERIFY(QFile::copy(IMAGES + "app_hash_zero_first_byte.bin", path));

    FileInfoWorker worker;
    QSignalSpy results(&worker, &FileInfoWorker::path_info);
    worker.start();
    worker.validate_path(path);
    QTRY_COMPARE_WITH_TIMEOUT(results.count(), 1, 10000);
    worker.shutdown();

    // The copy has the same bytes as the original, so the original's manifest entry supplies the
    // hash. The path must come back unchanged in the answer.
    QCOMPARE(
        result(results, 0),
        ok_info(path, "1.2.3+46", manifest_entry("app_hash_zero_first_byte.bin").value("sha256_hash_tlv").toString()));
}

// No widgets are used, so an application object without a GUI is enough.
QTEST_GUILESS_MAIN(TestFileInfoWorker)
#include "test_file_info_worker.moc"
