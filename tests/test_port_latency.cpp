// The low latency request on a tracker's port: a virtual tracker gets it through its control
// socket for as long as the connection lasts; a port whose driver refuses it (a pty) goes on
// unchanged, with one debug line however often it is opened.
#include "device/link/serial_device_link.h"
#include "device/ports/port_latency.h"
#include "device/ports/serial_ports.h"
#include "support/log_capture.h"
#include "support/sim_process.h"

#include <QtTest>

using namespace std::chrono_literals;

namespace {

int count_of(const QByteArray& text, const char* what) { return int(text.count(what)); }

}  // namespace

class TestPortLatency : public QObject {
    Q_OBJECT
private slots:
    void virtual_tracker_runs_at_1_ms_while_connected() {
        SimProcess sim;
        QVERIFY2(sim.start({}, {"--latency-ms", "16", "--trace"}), qPrintable(sim.error()));
        sim.export_ports_env();
        SerialDeviceLink device(sim.port());
        device.connect();
        QTRY_COMPARE(count_of(sim.stderr_text(), "latency 1 ms"), 1);
        device.connect();  // already connected: no second request, and none undone
        QCOMPARE(device.request_retry(smp::EchoRequest{"hi"}).r, QString("hi"));
        QCOMPARE(count_of(sim.stderr_text(), "latency 16 ms"), 0);
        device.update_timeout(5s);  // a new client on the same port: undone, then asked again
        QTRY_COMPARE(count_of(sim.stderr_text(), "latency 1 ms"), 2);
        QCOMPARE(count_of(sim.stderr_text(), "latency 16 ms"), 1);
        device.disconnect();
        QTRY_COMPARE(count_of(sim.stderr_text(), "latency 16 ms"), 2);
    }

    void refused_request_leaves_the_port_as_it_is() {
        SimProcess sim;
        QVERIFY2(sim.start({}, {"--trace"}), qPrintable(sim.error()));
        qunsetenv(VIRTUAL_PORTS_ENV);  // a plain pty now: its driver has no serial settings
        LogCapture log;
        for (int i = 0; i < 2; ++i) {
            smp::SmpClient client(sim.port());
            client.connect();
            const LowLatencyPort latency(client);
            QVERIFY(!latency.active());
            QCOMPARE(client.request(smp::EchoRequest{"still fine"}).value().r, QString("still fine"));
        }
        const QStringList refusals = log.matching("DEBUG", "port_latency");
        QCOMPARE(refusals.size(), 1);
        QVERIFY2(refusals[0].contains("The latency timer of " + sim.port() +
                                      " stays as it is: its driver does not report serial settings"),
                 qPrintable(refusals[0]));
        QVERIFY(!sim.stderr_text().contains("latency"));
    }
};

QTEST_GUILESS_MAIN(TestPortLatency)
#include "test_port_latency.moc"
