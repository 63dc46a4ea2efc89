#include "smp/error_names.h"

#include <QHash>

namespace smp {
namespace {

QString group_name(quint16 group) {
    switch (group) {
        case 0:
            return QStringLiteral("OS");
        case 1:
            return QStringLiteral("image");
        case 2:
            return QStringLiteral("statistics");
        case 3:
            return QStringLiteral("settings");
        case 4:
            return QStringLiteral("log");
        case 5:
            return QStringLiteral("crash");
        case 8:
            return QStringLiteral("file system");
        case 9:
            return QStringLiteral("shell");
        default:
            return {};
    }
}

}  // namespace

QString rc_meaning(qint64 rc) {
    switch (rc) {
        case 1:
            return QStringLiteral("unknown error");
        case 2:
            return QStringLiteral("out of memory");
        case 3:
            return QStringLiteral("invalid value");
        case 4:
            return QStringLiteral("timed out");
        case 5:
            return QStringLiteral("no such entry");
        case 6:
            return QStringLiteral("bad state");
        case 7:
            return QStringLiteral("message too large");
        case 8:
            return QStringLiteral("not supported");
        case 9:
            return QStringLiteral("corrupt data");
        case 10:
            return QStringLiteral("busy");
        case 11:
            return QStringLiteral("access denied");
        case 12:
            return QStringLiteral("protocol version too old");
        case 13:
            return QStringLiteral("protocol version too new");
        default:
            return {};
    }
}

QString describe_error(const ErrorInfo& error) {
    if (error.v2 && error.group) {
        // The code is the group's own: its general meaning would mislead.
        const QString name = group_name(*error.group);
        const QString group = name.isEmpty() ? QStringLiteral("group %1").arg(*error.group)
                                             : QStringLiteral("group %1 (%2)").arg(*error.group).arg(name);
        return QStringLiteral("%1 rc %2").arg(group).arg(error.rc);
    }
    QString text = QStringLiteral("rc %1").arg(error.rc);
    if (const QString meaning = rc_meaning(error.rc); !meaning.isEmpty()) text += QStringLiteral(": ") + meaning;
    if (!error.rsn.isEmpty()) text += QStringLiteral(", rsn='%1'").arg(error.rsn);
    return text;
}

QString errno_text(qint64 value) {
    // Zephyr's numbering (its C library's errno.h): the same as POSIX systems up to 34, its own above.
    static const QHash<qint64, const char*> names{
        {1, "EPERM"},       {2, "ENOENT"},        {3, "ESRCH"},       {4, "EINTR"},         {5, "EIO"},
        {6, "ENXIO"},       {7, "E2BIG"},         {8, "ENOEXEC"},     {9, "EBADF"},         {10, "ECHILD"},
        {11, "EAGAIN"},     {12, "ENOMEM"},       {13, "EACCES"},     {14, "EFAULT"},       {16, "EBUSY"},
        {17, "EEXIST"},     {18, "EXDEV"},        {19, "ENODEV"},     {20, "ENOTDIR"},      {21, "EISDIR"},
        {22, "EINVAL"},     {23, "ENFILE"},       {24, "EMFILE"},     {25, "ENOTTY"},       {27, "EFBIG"},
        {28, "ENOSPC"},     {29, "ESPIPE"},       {30, "EROFS"},      {31, "EMLINK"},       {32, "EPIPE"},
        {33, "EDOM"},       {34, "ERANGE"},       {61, "ENODATA"},    {62, "ETIME"},        {71, "EPROTO"},
        {77, "EBADMSG"},    {88, "ENOSYS"},       {90, "ENOTEMPTY"},  {91, "ENAMETOOLONG"}, {105, "ENOBUFS"},
        {116, "ETIMEDOUT"}, {119, "EINPROGRESS"}, {120, "EALREADY"},  {122, "EMSGSIZE"},    {128, "ENOTCONN"},
        {134, "ENOTSUP"},   {138, "EILSEQ"},      {139, "EOVERFLOW"}, {140, "ECANCELED"},
    };
    if (value < 0 && value > -1000) {  // also keeps -value defined
        if (const auto it = names.constFind(-value); it != names.constEnd())
            return QStringLiteral("%1 (%2)").arg(QLatin1String(*it)).arg(value);
    }
    return QString::number(value);
}

}  // namespace smp
