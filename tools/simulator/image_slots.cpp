#include "image_slots.h"

#include <QCborValue>
#include <QCryptographicHash>

namespace sim {

ImageSlots::ImageSlots(ControllerScenario scenario) : _scenario(std::move(scenario)) {
    for (const auto& e : _scenario.images) {
        // The first image 0 entry for each slot takes that slot; a second one for the same slot
        // lands in _others, where it is reported but not swapped.
        if (e.image.value_or(0) != 0) _others.append(e);
        else if (e.slot == 0 && !_slot0) _slot0 = e;
        else if (e.slot == 1 && !_slot1) _slot1 = e;
        else _others.append(e);
    }
}

QList<ImageEntry> ImageSlots::images() const {
    QList<ImageEntry> out;
    if (_slot0) out.append(*_slot0);
    if (_slot1) out.append(*_slot1);
    out.append(_others);
    return out;
}

UploadAnswer ImageSlots::upload(const QCborMap& request) {
    const qint64 off = request.value(QStringLiteral("off")).toInteger(-1);
    const QByteArray data = request.value(QStringLiteral("data")).toByteArray();
    if (off < 0 || !request.value(QStringLiteral("data")).isByteArray())
        return {.rc = rc::INVALID, .rsn = QStringLiteral("off and data required")};

    if (off == 0) {
        const qint64 len = request.value(QStringLiteral("len")).toInteger(-1);
        if (len <= 0) return {.rc = rc::INVALID, .rsn = QStringLiteral("len required with the first chunk")};
        const int image = int(request.value(QStringLiteral("image")).toInteger(0));
        if (image != 0) return {.rc = rc::INVALID, .rsn = QStringLiteral("no such image")};
        const QByteArray sha = request.value(QStringLiteral("sha")).toByteArray();
        // Same image again while one is half-way: resume where it stopped.
        const bool resume = !sha.isEmpty() && sha == _upload_sha && len == _upload_len &&
                            _upload.size() < _upload_len && !_upload_failing;
        if (resume) return {.rc = rc::OK, .off = _upload.size()};
        _upload.clear();
        _upload_len = len;
        _upload_sha = sha;
        _slot1.reset();  // erasing the slot
        _upload_failing = _failed_uploads < _scenario.upload_failures;
    } else if (_upload_len < 0) {
        return {.rc = rc::INVALID, .rsn = QStringLiteral("no upload in progress")};
    }

    if (off != _upload.size()) return {.rc = rc::OK, .off = _upload.size()};  // the client follows
    if (_upload_failing && off + data.size() > _scenario.upload_fail_offset) {
        ++_failed_uploads;
        _upload_failing = false;
        _upload_len = -1;
        _upload.clear();
        return {.rc = rc::UNKNOWN, .rsn = QStringLiteral("simulated flash write failure")};
    }
    if (off + data.size() > _upload_len) return {.rc = rc::INVALID, .rsn = QStringLiteral("data beyond len")};
    _upload.append(data);
    UploadAnswer answer{.rc = rc::OK, .off = _upload.size()};
    if (_upload.size() == _upload_len) {
        if (!_upload_sha.isEmpty()) {
            // Clients send the hash of the whole file; some send the image's own hash TLV.
            const bool match = QCryptographicHash::hash(_upload, QCryptographicHash::Sha256) == _upload_sha ||
                               image_hash(_upload) == _upload_sha;
            if (!match) {
                _upload_len = -1;
                _upload.clear();
                return {.rc = rc::INVALID, .rsn = QStringLiteral("image sha mismatch")};
            }
            answer.match = true;
        }
        _finish_upload();
    }
    return answer;
}

void ImageSlots::_finish_upload() {
    ImageEntry e;
    e.image = _slot0 ? _slot0->image : std::nullopt;
    e.slot = 1;
    e.data = _upload;
    e.version = image_version_text(_upload, _scenario.always_report_build);
    e.hash = image_hash(_upload);
    e.bootable = !e.version.isEmpty();
    _slot1 = e;
    _upload_len = -1;
    _upload_sha.clear();
    _upload.clear();
}

int ImageSlots::write_state(const std::optional<QByteArray>& hash, bool confirm) {
    if (!hash) {
        if (!confirm || !_slot0) return rc::INVALID;
        _slot0->confirmed = true;
        _reverts_at_boot = false;
        return rc::OK;
    }
    // Slot 0 is looked at first, so with equal hashes in both slots the request acts on the
    // running image.
    if (_slot0 && _slot0->hash == *hash) {
        if (confirm) {
            _slot0->confirmed = true;
            _reverts_at_boot = false;
        }
        return rc::OK;
    }
    if (_slot1 && _slot1->hash == *hash) {
        if (!_slot1->bootable) return rc::INVALID;
        _slot1->pending = true;
        _slot1->permanent = confirm;
        return rc::OK;
    }
    return rc::NOT_FOUND;
}

bool ImageSlots::swaps_at_boot() const {
    if (_slot0 && _reverts_at_boot && !_slot0->confirmed && _slot1) return true;
    return _slot1 && _slot1->pending && !_scenario.swap_fails;
}

void ImageSlots::boot() {
    // An upload in progress lives in RAM: a reboot forgets it (the client starts again at 0).
    _upload.clear();
    _upload_len = -1;
    _upload_sha.clear();
    _upload_failing = false;
    // Reverting needs something in slot 1: once a new upload has erased the old image, the test
    // image keeps running.
    if (_slot0 && _reverts_at_boot && !_slot0->confirmed && _slot1) {
        std::swap(_slot0, _slot1);
        _slot0->slot = 0;
        _slot1->slot = 1;
        _slot0->active = true;
        _slot1->active = false;
        _reverts_at_boot = false;
        return;
    }
    if (!_slot1 || !_slot1->pending) return;
    if (_scenario.swap_fails) {
        // The mark is spent on the failed try, so the next boot does not try again.
        _slot1->pending = false;
        _slot1->permanent = false;
        return;
    }
    const bool permanent = _slot1->permanent;
    std::optional<ImageEntry> old = _slot0;
    _slot0 = _slot1;
    _slot0->slot = 0;
    _slot0->pending = false;
    _slot0->permanent = false;
    _slot0->active = true;
    // A test image starts unconfirmed; unless write_state() confirms it, the next boot takes the
    // revert branch above.
    _slot0->confirmed = permanent;
    _slot1 = old;
    if (_slot1) {
        _slot1->slot = 1;
        _slot1->active = false;
        _slot1->pending = false;
        _slot1->confirmed = false;
    }
    _reverts_at_boot = !permanent;
}

}  // namespace sim
