// Speed and time left of a transfer: the smoothing window, restarts, and the texts.
#include "support/transfer_rate.h"

#include <QtTest>

using tw::TransferRate;
using namespace std::chrono_literals;

class TestTransferRate : public QObject {
    Q_OBJECT
private slots:
    void steady_transfer_gives_rate_and_time_left() {
        TransferRate rate;
        QCOMPARE(rate.text(), QString());
        // Times have no fixed zero: just the differences between updates count, here from 10 s on.
        rate.update(0, 100 * 1024, 10s);
        rate.update(4 * 1024, 100 * 1024, 10.4s);  // 0.4 s is too little to go by
        QCOMPARE(rate.bytes_per_second(), std::nullopt);
        QCOMPARE(rate.text(), QString());
        rate.update(10 * 1024, 100 * 1024, 11s);
        QCOMPARE(*rate.bytes_per_second(), 10 * 1024.0);
        // 90 KiB are left at 10 KiB/s.
        QCOMPARE(rate.time_left()->count(), 9.0);
        QCOMPARE(rate.text(), QString("10.0 KiB/s, about 0:09 left"));
        rate.update(100 * 1024, 100 * 1024, 20s);
        QCOMPARE(rate.text(), QString("10.0 KiB/s, about 0:00 left"));
    }

    void only_the_last_seconds_count() {
        // 1 KiB/s for 10 s, then 4 KiB/s: after 3 s at the new pace the old one is forgotten.
        TransferRate rate(3s);
        qint64 done = 0;
        // The first round adds nothing, so there are eleven samples from 0 to 10 s and ten steps
        // of 1 KiB.
        for (int t = 0; t <= 10; ++t) rate.update(done += (t ? 1024 : 0), 1 << 20, std::chrono::seconds(t));
        QCOMPARE(*rate.bytes_per_second(), 1024.0);
        rate.update(done += 4096, 1 << 20, 11s);
        // Two steps of 1024 and one of 4096 make 6144 bytes in 3 s, or 2048 a second.
        QCOMPARE(*rate.bytes_per_second(), (1024.0 * 2 + 4096) / 3);  // the window 8..11 s
        rate.update(done += 4096, 1 << 20, 12s);
        rate.update(done += 4096, 1 << 20, 13s);
        // From 10 to 13 s the window holds three steps of 4096, so nothing slower is left in it.
        QCOMPARE(*rate.bytes_per_second(), 4096.0);
    }

    void going_backwards_starts_over_and_a_stall_has_no_end() {
        TransferRate rate;
        rate.update(0, 1000, 0s);
        rate.update(800, 1000, 1s);
        rate.update(100, 1000, 2s);  // the upload started over
        // The fall from 800 to 100 bytes drops the earlier samples, and one sample alone gives no
        // rate.
        QCOMPARE(rate.bytes_per_second(), std::nullopt);
        rate.update(100, 1000, 3s);  // no progress for a second
        // A rate of zero is a known rate, unlike none at all, but the 900 bytes left have no end
        // at it, so the time is missing from the text.
        QCOMPARE(*rate.bytes_per_second(), 0.0);
        QCOMPARE(rate.time_left(), std::nullopt);
        QCOMPARE(rate.text(), QString("0.0 KiB/s"));
        rate.reset();
        QCOMPARE(rate.text(), QString());
    }

    void durations_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing left") << 0.0 << "0:00";
        QTest::newRow("a fraction rounds up") << 0.2 << "0:01";
        QTest::newRow("whole seconds stay") << 12.0 << "0:12";
        QTest::newRow("minutes") << 725.0 << "12:05";
        // 3600 + 2 * 60 + 3 seconds; minutes are padded to two digits once hours stand before
        // them.
        QTest::newRow("hours") << 3723.0 << "1:02:03";
        QTest::newRow("negative is nothing") << -3.0 << "0:00";
    }
    void durations() {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(TransferRate::format_duration(tw::Seconds(seconds)), text);
    }

    void rates() {
        QCOMPARE(TransferRate::format_rate(31.2 * 1024), QString("31.2 KiB/s"));
        // 100 / 1024 is 0.098, rounded to one decimal.
        QCOMPARE(TransferRate::format_rate(100), QString("0.1 KiB/s"));
    }
};

QTEST_APPLESS_MAIN(TestTransferRate)
#include "test_transfer_rate.moc"
