#pragma once
// The whole virtual tracker: the line (a pty and its link model), the multiplexer with the two
// controllers behind it, their SMP servers, the console, resets, faults, the UART switch
// endpoint and the entry in the virtual ports file.

#include "image_slots.h"
#include "line_model.h"
#include "multiplexer.h"
#include "ports_registry.h"
#include "pty_port.h"
#include "scenario.h"
#include "sim_frames.h"
#include "smp_server.h"
#include "text_shell.h"
#include "tracker_app.h"
#include "upload_faults.h"

#include <QLocalServer>
#include <QObject>
#include <QTimer>
#include <deque>
#include <memory>
#include <optional>

namespace sim {

struct LinkOptions {
    int baud = 0;  // 0: no pacing
    int latency_ms = 0;
    bool latency_fixed = false;  // the low latency request is refused
    bool trace = false;          // one stderr line per request, console line, reset and switch
};

class VirtualTracker : public QObject {
    Q_OBJECT
public:
    VirtualTracker(Scenario scenario, QString ports_file, QString control_path, LinkOptions link,
                   QObject* parent = nullptr);
    ~VirtualTracker() override;

    bool start(QString* error);
    void stop();
    QString port_name() const { return _pty.name(); }

    // Bytes as the device side sees them after the line (used directly by unit tests).
    void receive(const QByteArray& bytes);

signals:
    // Everything the device writes, before the line model (for unit tests).
    void sent(const QByteArray& bytes);

private:
    // From a reset: the bootloader (keeps the frames it gets), the application starting (drops
    // input), the application running; or the recovery bootloader, when frames were kept.
    enum class Boot { Bootloader, Starting, Running, Recovery };
    struct Side {
        ImageSlots images;
        SmpServer server;
        wire::FrameReader decoder;
        Boot boot = Boot::Running;
        int boot_generation = 0;  // a later reset cancels the steps of an earlier boot
        int kept_frames = 0;
        std::deque<wire::Packet> waiting;  // requests holding a device buffer
        bool serving = false;              // a request is being handled
        Side(const Scenario& s, const ControllerScenario& c, TrackerApp* app) : images(c), server(s, images, app) {}
        bool answers() const { return boot == Boot::Running || boot == Boot::Recovery; }
    };
    Side& _side(Controller c) { return c == Controller::Ble ? *_ble : *_nrf; }
    void _send(const QByteArray& bytes);
    void _send_response(const wire::Packet& packet);
    void _serve_next(Controller c);
    // Handles one request; false when the device resets or vanishes instead.
    bool _handle(Controller c, const wire::Packet& packet);
    void _begin_reset(Controller c);
    void _end_bootloader(Controller c, int generation, int app_after_ms);
    void _start_application(Controller c, int generation);
    void _control_connection();
    void _switch_uart(Controller to);
    void _reopen_port();
    void _log_tick();
    void _vanish();
    void _release_upload();

    Scenario _scenario;
    TrackerApp _app;
    UploadFaults _upload_faults;
    std::unique_ptr<Side> _nrf;
    std::unique_ptr<Side> _ble;
    TextShell _shell;
    Multiplexer _mux;
    PtyPort _pty;
    LineModel _line;
    PortsRegistry _registry;
    QString _control_path;
    QLocalServer _control;
    QTimer _log_timer;
    QTimer _reenumerate;  // one pending return of the port, however many switches came
    // An upload answer held until release; its side serves nothing else meanwhile.
    struct HeldAnswer {
        Controller controller;
        wire::Packet response;
    };
    std::optional<HeldAnswer> _held;
    int _responses = 0;
    bool _trace = false;
    bool _latency_fixed = false;
    bool _started = false;
};

}  // namespace sim
