#pragma once
// Scripted misbehaviour around uploads (image or file): an answer to the chunk that completes an
// upload that never arrives, a reset in the middle of an upload, the port vanishing in the middle
// of one. Decided per upload request from what the host sent and what the device would answer.

#include "scenario.h"

#include <QCborMap>

namespace sim {

class UploadFaults {
public:
    enum class Action {
        Answer,      // as usual
        DropAnswer,  // the device took the chunk, its answer is lost on the line
        Reset,       // the device took the chunk and resets instead of answering
        Vanish,      // the port goes away for good instead of the answer
    };

    explicit UploadFaults(const Scenario& scenario) : _scenario(scenario) {}

    // `answer`: the response map the device is about to send to `request` (group/command given).
    Action decide(quint16 group, quint8 command, const QCborMap& request, const QCborMap& answer);

private:
    const Scenario& _scenario;
    qint64 _len = -1;  // length announced by the upload's first chunk
    int _lost = 0;
    bool _reset_done = false;
    bool _vanished = false;
};

}  // namespace sim
