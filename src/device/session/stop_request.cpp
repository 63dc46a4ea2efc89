/*
 * Keeps one replaceable stop signal behind a mutex, so raising, testing and swapping it never
 * interleave.
 */
#include "device/session/stop_request.h"

void StopRequest::request() {
    const std::lock_guard lock(_mutex);
    _signal->request();
}

bool StopRequest::requested() const {
    const std::lock_guard lock(_mutex);
    return _signal->requested();
}

void StopRequest::clear() {
    const std::lock_guard lock(_mutex);
    // The swap destroys the old signal; an unraised one stays.
    if (_signal->requested()) _signal = std::make_unique<tw::StopSignal>();
}

tw::StopSignal& StopRequest::signal() {
    const std::lock_guard lock(_mutex);
    return *_signal;
}
