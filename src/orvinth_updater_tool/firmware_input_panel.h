#pragma once
// The widget through which the user picks one firmware image for the device, and the shared
// firmware types.

#include <QString>
#include <QWidget>
#include <memory>

namespace Ui { class FirmwareInputPanel; }

// The updatable images; USER_FW (the nRF9151's user firmware) always comes first.
enum UpdateableFw : int { USER_FW = 0, BLE_FW = 1 };

struct FwInfo {
    QString ver = QStringLiteral("N/A");
    QString sha_hash = QStringLiteral("N/A");
    bool operator==(const FwInfo&) const = default;
};

class FirmwareInputPanel : public QWidget {
    Q_OBJECT
public:
    explicit FirmwareInputPanel(QWidget* parent = nullptr);
    ~FirmwareInputPanel() override;

    Ui::FirmwareInputPanel* ui() const { return _ui.get(); }

private:
    std::unique_ptr<Ui::FirmwareInputPanel> _ui;
};
