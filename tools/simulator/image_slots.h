#pragma once
// One controller's two MCUboot slots: slot 0 runs, uploads land in slot 1, a state write marks
// slot 1 for the next boot (test) or for good (confirm), and a reset swaps it in.

#include "scenario.h"

#include <QCborMap>
#include <optional>

namespace sim {

// MCUmgr result codes used here.
namespace rc {
constexpr int OK = 0;
constexpr int UNKNOWN = 1;
constexpr int NO_MEMORY = 2;
constexpr int INVALID = 3;
constexpr int NOT_FOUND = 5;
constexpr int NOT_SUPPORTED = 8;
}  // namespace rc

struct UploadAnswer {
    int rc = rc::OK;
    QString rsn{};
    qint64 off = 0;
    std::optional<bool> match{};
};

class ImageSlots {
public:
    explicit ImageSlots(ControllerScenario scenario);

    QList<ImageEntry> images() const;
    // One upload chunk (a request map of the image upload command).
    UploadAnswer upload(const QCborMap& request);
    // State write: with a hash, marks that image (slot 1: for the next boot; slot 0: confirmed);
    // without one, confirms the running image. Returns an MCUmgr result code.
    int write_state(const std::optional<QByteArray>& hash, bool confirm);
    // The boot after a reset: a marked slot-1 image becomes slot 0 (unless the swap fails);
    // an unconfirmed test image reverts.
    void boot();
    // Whether the next boot swaps images (a marked image applied, or a test image reverted).
    bool swaps_at_boot() const;

    int failed_uploads() const { return _failed_uploads; }

private:
    void _finish_upload();

    ControllerScenario _scenario;
    std::optional<ImageEntry> _slot0;
    std::optional<ImageEntry> _slot1;
    QList<ImageEntry> _others;  // entries of other image numbers, reported as given

    // Upload in progress
    QByteArray _upload;
    qint64 _upload_len = -1;
    QByteArray _upload_sha;
    bool _upload_failing = false;
    int _failed_uploads = 0;

    bool _reverts_at_boot = false;  // slot 0 runs a test image: the next boot swaps back
};

}  // namespace sim
