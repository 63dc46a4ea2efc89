#pragma once
// Scripted misbehaviour around uploads (image or file): an answer to the chunk that completes an
// upload that never arrives, a reset in the middle of an upload, the port vanishing in the middle
// of one, an answer held back until a test releases it. Decided per upload request from what the
// host sent and what the device would answer.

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
        Hold,        // the answer waits until release() (the device stays busy meanwhile)
    };

    explicit UploadFaults(const Scenario& scenario) : _scenario(scenario) {}

    // `answer`: the response map the device is about to send to `request` (group/command given).
    Action decide(quint16 group, quint8 command, const QCborMap& request, const QCborMap& answer);
    // Ends the hold for good, whether an answer waits or none has reached the offset yet: a test
    // lets the upload go on once it has done what must come first.
    void release() { _released = true; }

private:
    const Scenario& _scenario;
    qint64 _len = -1;  // length announced by the upload's first chunk
    int _lost = 0;
    bool _reset_done = false;
    bool _vanished = false;
    bool _released = false;
};

}  // namespace sim
