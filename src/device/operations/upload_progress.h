#pragma once
// Which acknowledged offsets of an upload are worth a progress signal: one more than 32 bytes
// past the baseline. The image upload measures against the last offset it reported; the file
// upload against the previous acknowledged offset, so small chunks there report only the end.

#include <QtGlobal>

class UploadProgressFilter {
public:
    enum class Baseline { LastReported, LastAcknowledged };
    static constexpr qint64 MIN_STEP = 32;

    explicit UploadProgressFilter(Baseline baseline) : _baseline(baseline) {}

    // True when `offset` should be reported.
    bool report(qint64 offset) {
        const bool due = offset - _last > MIN_STEP;
        if (due || _baseline == Baseline::LastAcknowledged) _last = offset;
        return due;
    }
    qint64 last() const { return _last; }

private:
    Baseline _baseline;
    qint64 _last = 0;
};
