// The configuration tab's calls against a busy device manager: a fake tracker on a pty that
// takes its time over each request and notices when a second request arrives before it has
// answered the first, which is what two threads sharing the port would cause.

#include "device/workers/device_mgr_worker.h"
#include "smp/framing.h"
#include "smp/packet.h"
#include "support/clock.h"
#include "support/logging.h"
#include "support/pty_pair.h"
#include "support/test_clocks.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QCoroFuture>
#include <QCoroTask>
#include <QSignalSpy>
#include <QtTest>
#include <poll.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Answers echo, image state, the capability group, and shell exec; any other stat group is
// unknown (rc 2). Shell exec "silent ..." gets no answer at all.
class SlowFakeTracker {
public:
    explicit SlowFakeTracker(PtyPair& pty)
        : _pty(pty), _responder(pty, [this](const QByteArray& in) { return on_bytes(in); }) {}

    int overlaps() const { return _overlaps.load(); }
    int requests() const { return _requests.load(); }
    QStringList shell_commands() const {
        QMutexLocker lock(&_mutex);
        return _shell;
    }

private:
    QByteArray on_bytes(const QByteArray& in) {
        QByteArray out;
        const QList<QByteArray> packets = _decoder.feed(in);
        if (packets.size() > 1) ++_overlaps;
        for (const QByteArray& bytes : packets) {
            ++_requests;
            // The device is busy with this request for a while; a request from anybody else
            // arriving meanwhile is an overlap.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            pollfd p{_pty.master_fd(), POLLIN, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) ++_overlaps;
            out += answer(bytes);
        }
        return out;
    }

    QByteArray answer(const QByteArray& bytes) {
        const auto packet = smp::decode_packet(bytes);
        if (!packet) return {};
        const QCborMap request = QCborValue::fromCbor(packet->payload).toMap();
        QCborMap body;
        const smp::Header& h = packet->header;
        if (h.group == 0 && h.command == 0) {
            body[QStringLiteral("r")] = request.value(QStringLiteral("d"));
        } else if (h.group == 0 && h.command == 6) {
            body[QStringLiteral("rc")] = 8;
        } else if (h.group == 1 && h.command == 0) {
            QCborMap entry;
            entry[QStringLiteral("slot")] = 0;
            entry[QStringLiteral("version")] = QStringLiteral("1.3.0");
            entry[QStringLiteral("hash")] = QByteArray(32, '\x11');
            entry[QStringLiteral("confirmed")] = true;
            entry[QStringLiteral("active")] = true;
            body[QStringLiteral("images")] = QCborArray{entry};
        } else if (h.group == 2 && h.command == 0) {
            if (request.value(QStringLiteral("name")).toString() == QLatin1String("qvl_capabilities")) {
                QCborMap fields;
                for (const char* name : {"modem_version", "modem_delta_update", "program_network_info", "configuration",
                                         "modem_firmware_major", "modem_firmware_minor", "modem_firmware_patch"})
                    fields[QString::fromLatin1(name)] = 1;
                body[QStringLiteral("name")] = QStringLiteral("qvl_capabilities");
                body[QStringLiteral("fields")] = fields;
            } else {
                body[QStringLiteral("rc")] = 2;
            }
        } else if (h.group == 9 && h.command == 0) {
            const QString cmd = request.value(QStringLiteral("argv")).toArray().at(0).toString();
            {
                QMutexLocker lock(&_mutex);
                _shell << cmd;
            }
            if (cmd.startsWith(QLatin1String("silent"))) return {};
            QString output;
            if (cmd == QLatin1String("modem version")) output = QStringLiteral("nrf9151_1.0.1\r\n");
            else if (cmd == QLatin1String("network version")) output = QStringLiteral("network version\r\nabcd,7\r\n");
            else if (cmd.startsWith(QLatin1String("cfg "))) output = QStringLiteral("value of ") + cmd.mid(4);
            body[QStringLiteral("o")] = output;
            body[QStringLiteral("ret")] = 0;
        } else {
            body[QStringLiteral("rc")] = 8;
        }
        smp::Header reply = h;
        reply.op = smp::response_op(h.op);
        return smp::encode_frames(smp::encode_packet(reply, body.toCborValue().toCbor()));
    }

    PtyPair& _pty;
    smp::FrameDecoder _decoder;
    std::atomic<int> _overlaps{0};
    std::atomic<int> _requests{0};
    mutable QMutex _mutex;
    QStringList _shell;
    PtyResponder _responder;  // last: its thread starts once everything else exists
};

// What co_await on a call gives on the GUI thread: the value, or the failure's text.
// (QCoro::waitFor itself does not pass exceptions on, so the coroutine catches them.)
template <class T>
struct Outcome {
    std::optional<T> value;
    QString error;
};

template <class T>
QCoro::Task<Outcome<T>> await_outcome(QFuture<T> future) {
    // No co_await inside a braced initializer: GCC 12 destroys such temporaries twice.
    Outcome<T> outcome;
    try {
        T value = co_await future;
        outcome.value = std::move(value);
    } catch (const std::exception& e) {
        outcome.error = QString::fromUtf8(e.what());
    }
    co_return outcome;
}

template <class T>
Outcome<T> wait_outcome(QFuture<T> future) {
    return QCoro::waitFor(await_outcome<T>(std::move(future)));
}

}  // namespace

class TestDeviceMgrExchanges : public QObject {
    Q_OBJECT
    tw::VirtualClock _clock;

private slots:
    void initTestCase() {
        tw::logging::setup();
        tw::set_clock(&_clock);
    }
    void cleanupTestCase() { tw::set_clock(nullptr); }

    void calls_without_connection_fail() {
        DeviceManagerWorker worker;
        worker.start();
        QCOMPARE(wait_outcome(worker.send_command("cfg x", 1s)).error, QStringLiteral("Device not connected"));
        QCOMPARE(wait_outcome(worker.get_stat_group_data("qvl_cfg_names")).error,
                 QStringLiteral("Device not connected"));
        worker.shutdown();
    }

    void calls_pending_at_destruction_fail_instead_of_hanging() {
        QFuture<QString> future;
        {
            DeviceManagerWorker never_started;
            future = never_started.send_command("cfg x");
        }
        QVERIFY(future.isFinished());
        QCOMPARE(wait_outcome(future).error, QStringLiteral("Device not connected"));
    }

    void calls_during_connect_wait_for_it_and_never_overlap() {
        PtyPair pty;
        QVERIFY(pty.ok());
        SlowFakeTracker tracker(pty);
        DeviceManagerWorker worker;
        worker.set_hide_ble_fw_update(true);  // a fake tracker on a pty has no UART switch
        QSignalSpy connected(&worker, &DeviceManagerWorker::connected);
        worker.start();
        worker.connect_device(pty.slave_path());

        // Fire calls from the GUI thread while the connect runs: each must wait for it.
        QList<QFuture<QString>> answers;
        QStringList asked;
        for (int i = 0; i < 6; ++i) {
            asked << QStringLiteral("cfg item%1").arg(i);
            answers << worker.send_command(asked.last(), 2s);
            QTest::qWait(15);
        }
        for (int i = 0; i < answers.size(); ++i) {
            QCOMPARE(wait_outcome(answers[i]).value, std::optional(QStringLiteral("value of item%1").arg(i)));
        }
        QCOMPARE(connected.size(), 1);
        QCOMPARE(tracker.overlaps(), 0);

        // The calls ran after the worker's own exchanges, the log switch included.
        const QStringList shell = tracker.shell_commands();
        const int log_off = shell.indexOf(TrackerSession::DEVICE_LOGS_OFF);
        QVERIFY(log_off >= 0);
        QCOMPARE(shell.mid(log_off + 1), asked);

        // A silent device gives "" after the timeout; an unknown group names itself.
        QCOMPARE(wait_outcome(worker.send_command("silent please", 300ms)).value, std::optional(QString()));
        QVERIFY2(wait_outcome(worker.get_stat_group_data("no_such_group"))
                     .error.startsWith(QStringLiteral("SMP error response for stat group 'no_such_group': ")),
                 "the failure names the group");
        const auto caps = wait_outcome(worker.get_stat_group_data("qvl_capabilities")).value;
        QVERIFY(caps.has_value());
        QCOMPARE(caps->size(), 7);
        QCOMPARE(caps->first().first, QStringLiteral("modem_version"));

        QSignalSpy disconnected(&worker, &DeviceManagerWorker::disconnected);
        worker.disconnect_device();
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, 10000);
        QCOMPARE(wait_outcome(worker.send_command("cfg x", 1s)).error, QStringLiteral("Device not connected"));
        QCOMPARE(tracker.overlaps(), 0);
        worker.shutdown();
    }
};

QTEST_GUILESS_MAIN(TestDeviceMgrExchanges)
#include "test_device_mgr_exchanges.moc"
