#pragma once
// The SMP server of one controller: one request packet in, at most one response packet out.
// The nRF9151 side has the whole command set; the BLE side only OS and image commands.

#include "image_slots.h"
#include "scenario.h"
#include "sim_frames.h"
#include "tracker_app.h"

#include <QCborMap>
#include <optional>

namespace sim {

class SmpServer {
public:
    // `app` is null for a controller without the tracker's user firmware (the BLE side).
    SmpServer(const Scenario& scenario, ImageSlots& images, TrackerApp* app);

    struct Outcome {
        std::optional<wire::Packet> response;  // none: the device stays silent
        bool reset = false;                    // the device resets once the response is out
    };
    Outcome handle(const wire::Packet& request);
    // A reboot forgets a file upload in progress.
    void reboot() {
        _fs_len = -1;
        _fs_data.clear();
    }
    // The recovery bootloader: echo, reset and image state reads; everything else rc 8.
    void set_recovery(bool recovery) { _recovery = recovery; }

private:
    QCborMap _os(quint8 command, const QCborMap& req, int& rc, bool& reset);
    QCborMap _image(quint8 command, wire::Op op, const QCborMap& req, int& rc, QString& rsn);
    QCborMap _stat(quint8 command, const QCborMap& req, int& rc);
    QCborMap _fs(quint8 command, wire::Op op, const QCborMap& req, int& rc, QString& rsn);
    std::optional<QCborMap> _shell(quint8 command, const QCborMap& req, int& rc);
    QCborMap _image_list() const;

    const Scenario& _scenario;
    ImageSlots& _images;
    TrackerApp* _app;
    QString _fs_path;
    QByteArray _fs_data;
    qint64 _fs_len = -1;
    bool _fs_failing = false;
    int _fs_failed = 0;
    bool _recovery = false;
};

}  // namespace sim
