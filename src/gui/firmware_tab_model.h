#pragma once
// What the firmware tab shows and may do, without widgets: the images the device runs, the files
// chosen for the device and BLE firmware, and whether "Program" may start, with the reason when
// it may not. The window binds the panels to it; tests drive it without a window.

#include "device/device_types.h"
#include "device/operations/firmware_version.h"
#include "gui/window_state.h"

#include <QList>
#include <QMap>
#include <QString>
#include <optional>

class FirmwareTabModel {
public:
    // What a panel holds: whether it is ticked, and the file chosen in it as checked.
    struct Choice {
        bool ticked = false;
        bool valid = false;                      // the file is a valid image
        std::optional<FirmwareVersion> version;  // its header's, when valid
        QString hash;
        QString problem;  // why the file cannot be used; empty while it is being checked
        QString path;     // the file field's text, as typed
    };

    // The images in the order they are shown, checked and programmed.
    static const QList<UpdateableFw>& images();
    // As it reads in a sentence: "device firmware", "BLE firmware".
    static QString display_name(UpdateableFw fw);

    void set_device_firmware(UpdateableFw fw, const FwInfo& info) { _device[fw] = info; }
    FwInfo device_firmware(UpdateableFw fw) const { return _device.value(fw); }
    void set_choice(UpdateableFw fw, const Choice& choice) { _choices[fw] = choice; }
    Choice choice(UpdateableFw fw) const { return _choices.value(fw); }

    // Empty when "Program" may start in `state`; otherwise why not, one line per reason.
    QString why_program_blocked(std::optional<UIState> state) const;
    // Why a ticked file cannot be programmed, one line per image; empty when all can.
    QString file_problems() const;
    // The ticked images whose file is what the device runs already, and those older than it.
    QList<UpdateableFw> same_as_device() const;
    QList<UpdateableFw> older_than_device() const;

private:
    QMap<UpdateableFw, FwInfo> _device;
    QMap<UpdateableFw, Choice> _choices;
};
