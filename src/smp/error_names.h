#pragma once
// Device error codes in words, for texts a person reads: MCUmgr's result codes ("rc 5: no such
// entry") and the negative errno values the tracker's Zephyr shell returns ("EINVAL (-22)").
// The numbers stay in the text, so nothing is lost where a name is missing.

#include "smp/commands.h"

#include <QString>

namespace smp {

// The meaning of one of MCUmgr's general result codes ("no such entry" for 5); "" for a code
// without one (0, a group's own codes from 256 on, anything unknown).
QString rc_meaning(qint64 rc);

// An error response in words: "rc 5: no such entry", "rc 3: invalid value, rsn='...'", and for an
// SMP v2 error, whose code is the group's own, "group 1 (image) rc 4".
QString describe_error(const ErrorInfo& error);

// A return value as Zephyr's errno name with the number: "EINVAL (-22)"; the number alone when it
// is not a negative errno value ("5", "-9999").
QString errno_text(qint64 value);

}  // namespace smp
