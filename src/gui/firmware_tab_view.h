#pragma once
// Binds the window's firmware tab to a FirmwareTabController: what each panel holds goes to the
// controller, the page's fields go to the panels and the buttons, the buttons' clicks go to the
// controller. Nothing else.

#include "device/device_types.h"

#include <QObject>
#include <optional>

class FirmwareInputPanel;
class FirmwareTabController;
class QPushButton;

class FirmwareTabView : public QObject {
    Q_OBJECT
public:
    struct Widgets {
        FirmwareInputPanel* user_fw_panel = nullptr;  // fwInputUserApp
        FirmwareInputPanel* ble_panel = nullptr;      // fwInputBLE
        QPushButton* program_button = nullptr;        // btnProgram
        QPushButton* download_button = nullptr;       // btnDownloadBinaries
    };

    // A child of `controller`: it binds for as long as the controller lives.
    FirmwareTabView(Widgets widgets, FirmwareTabController& controller);

private:
    FirmwareInputPanel* _panel(UpdateableFw fw) const;
    // Hands the panel's state to the controller; `valid` comes with the panel's own report.
    void _take_panel(UpdateableFw fw, std::optional<bool> valid = std::nullopt);
    void _show_page();

    Widgets _widgets;
    FirmwareTabController& _controller;
};
