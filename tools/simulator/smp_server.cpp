/*
 * Answers one SMP request with at most one response. handle() refuses what cannot be served,
 * passes the rest to the handler of its group and turns any nonzero rc into an error body; the
 * handlers return only success maps and report failure through the `rc` and `rsn` references.
 * Image state lives in the shared ImageSlots, and files, statistics and commands in TrackerApp.
 * The progress of a file upload is kept here between requests, so chunks depend on the ones before
 * them. Without an app, the STAT, FS and SHELL groups are not supported.
 */
#include "smp_server.h"

#include <QCborArray>
#include <QCborValue>

namespace sim {

namespace {
namespace grp {
constexpr quint16 OS = 0, IMAGE = 1, STAT = 2, FS = 8, SHELL = 9;
}
}  // namespace

SmpServer::SmpServer(const Scenario& scenario, ImageSlots& images, TrackerApp* app)
    : _scenario(scenario), _images(images), _app(app) {}

SmpServer::Outcome SmpServer::handle(const wire::Packet& request) {
    const auto& h = request.header;
    Outcome outcome;
    if (h.op != wire::Op::Read && h.op != wire::Op::Write) return outcome;  // a response: not ours
    const QCborValue decoded = QCborValue::fromCbor(request.payload);
    const QCborMap req = decoded.isMap() ? decoded.toMap() : QCborMap{};
    int rc = rc::OK;
    QString rsn;
    QCborMap body;
    // The OS test ignores the op, so echo and reset pass as read or write, while image state
    // passes only as a read. The parameter query (command 6) is refused here even when the
    // scenario offers it.
    const bool recovery_knows = (h.group == grp::OS && (h.command == 0 || h.command == 5)) ||
                                (h.group == grp::IMAGE && h.command == 0 && h.op == wire::Op::Read);
    // An empty payload counts as an empty map, so requests without arguments pass. Other bytes
    // that are not a map are refused before a handler can change state.
    if (!request.payload.isEmpty() && !decoded.isMap()) {
        rc = rc::INVALID;
    } else if (_recovery && !recovery_knows) {
        rc = rc::NOT_SUPPORTED;
    } else if (h.group == grp::OS) {
        body = _os(h.command, req, rc, outcome.reset);
    } else if (h.group == grp::IMAGE) {
        body = _image(h.command, h.op, req, rc, rsn);
    } else if (h.group == grp::STAT && _app) {
        body = _stat(h.command, req, rc);
    } else if (h.group == grp::FS && _app) {
        body = _fs(h.command, h.op, req, rc, rsn);
    } else if (h.group == grp::SHELL && _app) {
        auto answer = _shell(h.command, req, rc);
        // A command that never answers leaves `response` empty, which is different from an error:
        // the client has to run into its timeout.
        if (!answer) return outcome;
        body = *answer;
    } else {
        rc = rc::NOT_SUPPORTED;
    }

    // The handler's map is thrown away on failure, such as the offset of a refused image upload.
    // Version 2 nests group and rc under "err" and carries no reason text; version 1 puts rc at
    // the top level, with "rsn" when there is one.
    if (rc != rc::OK) {
        body = QCborMap{};
        if (h.version == wire::V2) {
            body[QStringLiteral("err")] = QCborMap{{QStringLiteral("group"), h.group}, {QStringLiteral("rc"), rc}};
        } else {
            body[QStringLiteral("rc")] = rc;
            if (!rsn.isEmpty()) body[QStringLiteral("rsn")] = rsn;
        }
        outcome.reset = false;
    }
    // Version, group, sequence and command go back unchanged, so the client can match the answer
    // to its request.
    wire::Header rh = h;
    rh.op = wire::response_op(h.op);
    rh.flags = 0;
    outcome.response = wire::Packet{rh, body.toCborValue().toCbor()};
    outcome.response->header.length = quint16(outcome.response->payload.size());
    return outcome;
}

QCborMap SmpServer::_os(quint8 command, const QCborMap& req, int& rc, bool& reset) {
    switch (command) {
        case 0: {  // echo
            const QString d = req.value(QStringLiteral("d")).toString();
            return QCborMap{{QStringLiteral("r"), _scenario.echo_reply.value_or(d)}};
        }
        case 5:  // reset
            reset = true;
            return {};
        case 6:  // MCUmgr parameters
            if (!_scenario.mcumgr_params) break;
            return QCborMap{{QStringLiteral("buf_size"), _scenario.buf_size},
                            {QStringLiteral("buf_count"), _scenario.buf_count}};
        default:
            break;
    }
    rc = rc::NOT_SUPPORTED;
    return {};
}

QCborMap SmpServer::_image_list() const {
    QCborArray list;
    for (const auto& e : _images.images()) {
        QCborMap m;
        // The image number is optional: the key is left out, not sent as 0, when the entry has
        // none.
        if (e.image) m[QStringLiteral("image")] = *e.image;
        m[QStringLiteral("slot")] = e.slot;
        m[QStringLiteral("version")] = e.version;
        m[QStringLiteral("hash")] = e.hash;
        m[QStringLiteral("bootable")] = e.bootable;
        m[QStringLiteral("pending")] = e.pending;
        m[QStringLiteral("confirmed")] = e.confirmed;
        m[QStringLiteral("active")] = e.active;
        m[QStringLiteral("permanent")] = e.permanent;
        list.append(m);
    }
    return QCborMap{{QStringLiteral("images"), list}, {QStringLiteral("splitStatus"), 0}};
}

QCborMap SmpServer::_image(quint8 command, wire::Op op, const QCborMap& req, int& rc, QString& rsn) {
    if (command == 0 && op == wire::Op::Read) return _image_list();
    // handle() lets only reads and writes through, so this is a write. A missing hash is passed on
    // as none and a missing "confirm" as false; success is answered with the list as it stands
    // after the write.
    if (command == 0) {
        const QCborValue hash = req.value(QStringLiteral("hash"));
        std::optional<QByteArray> h;
        if (hash.isByteArray()) h = hash.toByteArray();
        rc = _images.write_state(h, req.value(QStringLiteral("confirm")).toBool(false));
        return rc == rc::OK ? _image_list() : QCborMap{};
    }
    if (command == 1 && op == wire::Op::Write) {
        const UploadAnswer a = _images.upload(req);
        rc = a.rc;
        rsn = a.rsn;
        QCborMap m{{QStringLiteral("off"), a.off}};
        if (a.match) m[QStringLiteral("match")] = *a.match;
        return m;
    }
    rc = rc::NOT_SUPPORTED;
    return {};
}

QCborMap SmpServer::_stat(quint8 command, const QCborMap& req, int& rc) {
    if (command != 0) {
        rc = rc::NOT_SUPPORTED;
        return {};
    }
    const QString name = req.value(QStringLiteral("name")).toString();
    const auto fields = _app->stat_group(name);
    if (!fields) {
        rc = rc::NOT_FOUND;
        return {};
    }
    QCborMap map;  // QCborMap keeps insertion order
    for (const auto& [field, value] : *fields) map[field] = value;
    return QCborMap{{QStringLiteral("name"), name}, {QStringLiteral("fields"), map}};
}

QCborMap SmpServer::_fs(quint8 command, wire::Op op, const QCborMap& req, int& rc, QString& rsn) {
    if (command != 0 || op != wire::Op::Write) {
        rc = rc::NOT_SUPPORTED;
        return {};
    }
    const QString name = req.value(QStringLiteral("name")).toString();
    // The default of -1 makes a missing offset fail the same check as a negative one.
    const qint64 off = req.value(QStringLiteral("off")).toInteger(-1);
    const QCborValue data = req.value(QStringLiteral("data"));
    if (name.isEmpty() || off < 0 || !data.isByteArray()) {
        rc = rc::INVALID;
        rsn = QStringLiteral("name, off and data required");
        return {};
    }
    // Offset 0 always starts over, whatever upload was open. If its length is missing, _fs_len
    // stays at -1 and the earlier upload is closed as well.
    if (off == 0) {
        _fs_len = req.value(QStringLiteral("len")).toInteger(-1);
        if (_fs_len < 0) {
            rc = rc::INVALID;
            rsn = QStringLiteral("len required with the first chunk");
            return {};
        }
        _fs_path = name;
        _fs_data.clear();
        // Whether this upload is to fail is settled at its start. _fs_failed counts only uploads
        // that did fail, so one that never reaches the failing offset uses up none of the scripted
        // failures.
        _fs_failing = _fs_failed < _scenario.fs_upload_failures;
    } else if (name != _fs_path || _fs_len < 0) {
        rc = rc::INVALID;
        rsn = QStringLiteral("no upload of that file in progress");
        return {};
    }
    // A wrong offset is no error: the answer names the offset the device expects. With 300 bytes
    // held, a chunk at 200 stores nothing and is answered with 300, from where the client can go
    // on.
    if (off != _fs_data.size()) return QCborMap{{QStringLiteral("off"), _fs_data.size()}};
    const QByteArray bytes = data.toByteArray();
    // The end of the chunk counts, not its start. With a failing offset of 1000, a chunk ending at
    // 1000 is taken, while 400 bytes at 800 end at 1200 and fail. The file keeps the chunks
    // written earlier, but the client must begin again at 0.
    if (_fs_failing && off + bytes.size() > _scenario.fs_upload_fail_offset) {
        ++_fs_failed;
        _fs_failing = false;
        _fs_len = -1;
        rc = rc::UNKNOWN;
        rsn = QStringLiteral("simulated flash write failure");
        return {};
    }
    if (off + bytes.size() > _fs_len) {
        rc = rc::INVALID;
        rsn = QStringLiteral("data beyond len");
        return {};
    }
    _fs_data.append(bytes);
    _app->write_file(name, _fs_data);  // a file grows on flash as chunks land
    // A complete upload is closed, so another chunk at a later offset gets "no upload of that file
    // in progress".
    if (_fs_data.size() == _fs_len) _fs_len = -1;
    return QCborMap{{QStringLiteral("off"), _fs_data.size()}};
}

std::optional<QCborMap> SmpServer::_shell(quint8 command, const QCborMap& req, int& rc) {
    if (command != 0 || !_scenario.smp_shell) {
        rc = rc::NOT_SUPPORTED;
        return QCborMap{};
    }
    QStringList argv;
    // Joining with blanks loses the argument borders: "cfg", "name", "a b" reaches run() as "cfg
    // name a b".
    for (const auto& a : req.value(QStringLiteral("argv")).toArray()) argv << a.toString();
    // A failing command is still an SMP success: rc stays OK and the command's own code travels in
    // "ret", for example -8 for an unknown command.
    const auto answer = _app->run(argv.join(' '));
    if (!answer) return std::nullopt;
    // The shell starts a new line after the command, as the console does after its echo.
    return QCborMap{{QStringLiteral("o"), "\r\n" + answer->body}, {QStringLiteral("ret"), answer->ret}};
}

}  // namespace sim
