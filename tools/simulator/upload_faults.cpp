/*
 * Decides what becomes of the answer to an upload chunk, from the offset that answer reports.
 * Vanishing is tested first, then reset, hold and lost answer; the first two happen once each.
 */
#include "upload_faults.h"

namespace sim {

namespace {
constexpr quint16 IMAGE_GROUP = 1, FS_GROUP = 8;
constexpr quint8 IMAGE_UPLOAD = 1, FS_FILE = 0;
}  // namespace

UploadFaults::Action UploadFaults::decide(quint16 group, quint8 command, const QCborMap& request,
                                          const QCborMap& answer) {
    const bool upload = (group == IMAGE_GROUP && command == IMAGE_UPLOAD) || (group == FS_GROUP && command == FS_FILE);
    if (!upload || answer.value(QStringLiteral("rc")).toInteger(0) != 0) return Action::Answer;
    if (request.value(QStringLiteral("off")).toInteger(-1) == 0)
        _len = request.value(QStringLiteral("len")).toInteger(-1);
    const qint64 off = answer.value(QStringLiteral("off")).toInteger(-1);
    if (off < 0) return Action::Answer;

    // A negative setting switches a fault off. The offset is the one after the chunk: with
    // 400-byte chunks and a setting of 1000, the answer reporting 1200 triggers it.
    if (_scenario.vanish_at_offset >= 0 && !_vanished && off >= _scenario.vanish_at_offset) {
        _vanished = true;
        return Action::Vanish;
    }
    if (_scenario.reset_at_offset >= 0 && !_reset_done && off >= _scenario.reset_at_offset) {
        _reset_done = true;
        return Action::Reset;
    }
    if (_scenario.hold_upload_at_offset >= 0 && !_released && off >= _scenario.hold_upload_at_offset)
        return Action::Hold;
    // Only the answer that reports the full announced length can be lost.
    if (_len > 0 && off == _len && _lost < _scenario.lost_last_answers) {
        ++_lost;
        _len = -1;  // a repeated last chunk does not count as completing it again
        return Action::DropAnswer;
    }
    return Action::Answer;
}

}  // namespace sim
