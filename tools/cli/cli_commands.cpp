/*
 * Runs one command against a device through an SMP client and reports the answer as text or, with
 * the json option, as JSON. run() picks a handler by name; the handler checks its arguments, sends
 * its request and prints the result, while transfer progress goes to a stream of its own. Bad
 * input ends in UsageError, an answer that does not bear out the request in WrongAnswer, and a
 * nonzero shell result in DeviceCommandFailed. Both uploads share the start time _started:
 * _progress_line() sets it and _finish_transfer() reads it, so they must be called in that order.
 */
#include "cli_commands.h"

#include "smp/mcuboot_image.h"
#include "support/clock.h"
#include "support/json_text.h"
#include "support/terminal_text.h"
#include "support/transfer_rate.h"

#include <QFile>
#include <QRegularExpression>
#include <algorithm>

namespace cli {

namespace {

namespace json = tw::json;

QString boolean(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Reads the whole file into memory. A file that cannot be opened ends the command here, before
// anything is sent to the device.
QByteArray read_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw UsageError("cannot read " + path + ": " + f.errorString());
    return f.readAll();
}

// The count must match exactly and does not include the command's own name.
void need_args(const QStringList& args, int count, const char* usage) {
    if (args.size() != count) throw UsageError(QStringLiteral("usage: ") + QLatin1String(usage));
}

// Switches unit at 1024: 1023 gives "1023 B/s", 1536 gives "1.5 KiB/s".
QString rate_text(double bytes_per_s) {
    return bytes_per_s >= 1024 ? QStringLiteral("%1 KiB/s").arg(bytes_per_s / 1024, 0, 'f', 1)
                               : QStringLiteral("%1 B/s").arg(bytes_per_s, 0, 'f', 0);
}

QString number_text(double value) { return json::dumps(QJsonValue(value)); }

// A transfer's time so far, never zero: the rates divide by it.
constexpr std::chrono::milliseconds SHORTEST_TRANSFER{1};

}  // namespace

// QTextStream cannot be copied, so both streams are held by reference and must outlive this
// object.
Commands::Commands(smp::SmpClient& client, QTextStream& out, QTextStream& progress, Options options)
    : _client(client), _out(out), _progress(progress), _options(options) {}

QStringList Commands::names() {
    return {"list", "echo", "params", "images", "upload", "confirm", "reset", "stat", "fs-upload", "shell"};
}

// Names match exactly, case included. In the branches with a comma, need_args() runs first and its
// exception keeps the handler from sending anything.
void Commands::run(const QString& command, const QStringList& args) {
    if (command == "echo") return _echo(args);
    if (command == "params") return need_args(args, 0, "params"), _params();
    if (command == "images") return need_args(args, 0, "images"), _images();
    if (command == "upload") return _upload(args);
    if (command == "confirm") return _confirm(args);
    if (command == "reset") return need_args(args, 0, "reset"), _reset();
    if (command == "stat") return _stat(args);
    if (command == "fs-upload") return _fs_upload(args);
    if (command == "shell") return _shell(args);
    throw UsageError("unknown command \"" + command + "\" (one of: " + names().join(", ") + ")");
}

void Commands::_print(const QString& text) { _out << tw::printable(text); }

// The arguments are joined with single spaces, so echo a b sends "a b" as one text, and the answer
// must equal that text in full.
void Commands::_echo(const QStringList& args) {
    if (args.isEmpty()) throw UsageError("usage: echo TEXT");
    const QString sent = args.join(' ');
    const auto r = _client.request(smp::EchoRequest{sent}).value();
    // Both texts go into one arg() call, so a "%2" inside the echoed text is not taken for a
    // placeholder.
    if (r.r != sent)
        throw WrongAnswer(QStringLiteral("the device echoed \"%1\" instead of \"%2\"").arg(r.r, sent),
                          {{"r", json::quote(r.r)}});
    if (_options.json) _print(json::dumps_text_object({{"r", json::quote(r.r)}}) + "\n");
    else _print(r.r + "\n");
}

void Commands::_params() {
    const auto r = _client.request(smp::McumgrParamsRequest{}).value();
    if (_options.json)
        _print(json::dumps_text_object(
                   {{"buf_size", json::integer(r.buf_size)}, {"buf_count", json::integer(r.buf_count)}}) +
               "\n");
    else _print(QStringLiteral("buf_size: %1\nbuf_count: %2\n").arg(r.buf_size).arg(r.buf_count));
}

QString Commands::_images_json(const QList<smp::ImageSlotState>& list) const {
    QStringList items;
    for (const auto& e : list) {
        json::TextMembers m;
        // An image number the device did not send is left out here, whereas the text form shows it
        // as 0.
        if (e.image) m.append({"image", json::integer(*e.image)});
        m += json::TextMembers{{"slot", json::integer(e.slot)},
                               {"version", json::quote(e.version)},
                               {"hash", json::quote(QString::fromLatin1(e.hash.toHex()))},
                               {"bootable", boolean(e.bootable)},
                               {"pending", boolean(e.pending)},
                               {"confirmed", boolean(e.confirmed)},
                               {"active", boolean(e.active)},
                               {"permanent", boolean(e.permanent)}};
        items << json::dumps_text_object(m);
    }
    return json::dumps_array(items);
}

void Commands::_print_images(const QList<smp::ImageSlotState>& list) {
    if (_options.json) {
        _print(json::dumps_text_object({{"images", _images_json(list)}}) + "\n");
        return;
    }
    if (list.isEmpty()) _print("no images\n");
    for (const auto& e : list) {
        QStringList flags;
        if (e.active) flags << "active";
        if (e.confirmed) flags << "confirmed";
        if (e.pending) flags << "pending";
        if (e.permanent) flags << "permanent";
        if (e.bootable) flags << "bootable";
        // The version comes from the device, so it is filled in together with the last values in
        // one arg() call: a "%4" inside it stays as it is.
        _print(QStringLiteral("image %1 slot %2: version %3\n  hash %4\n  flags %5\n")
                   .arg(e.image.value_or(0))
                   .arg(e.slot)
                   .arg(e.version, QString::fromLatin1(e.hash.toHex()),
                        flags.isEmpty() ? QStringLiteral("-") : flags.join(' ')));
    }
}

void Commands::_images() { _print_images(_client.request(smp::ImageStateReadRequest{}).value().images); }

// The clock starts when this is called, not at the first callback. The returned callback keeps its
// last percentage and rate between calls and uses this object, which must live until the transfer
// ends.
smp::SmpClient::OffsetCallback Commands::_progress_line(qint64 total) {
    _started = tw::clock().now();
    return [this, total, last_percent = -1, rate = tw::TransferRate()](qint64 offset) mutable {
        const tw::Seconds now = tw::clock().now();
        // Updated before the early return below, so that offsets which print nothing still count
        // in the smoothed rate.
        rate.update(offset, total, now);
        // Rounds down, so 100 appears only at the end: 2047 of 2048 bytes is 99. An empty transfer
        // counts as complete, which also avoids dividing by zero.
        const int percent = total > 0 ? int(offset * 100 / total) : 100;
        if (percent == last_percent) return;  // one update per percent is plenty
        last_percent = percent;
        // The smoothed figures once there are some, the average until then.
        QString figures = rate.text();
        // With 500 bytes and no measurable time yet, the 1 ms floor gives 500 / 0.001 = 500000
        // bytes per second, shown as "488.3 KiB/s".
        if (figures.isEmpty())
            figures = rate_text(offset / std::max<tw::Seconds>(SHORTEST_TRANSFER, now - _started).count());
        // The carriage return makes each update overwrite the last one, and the trailing spaces
        // cover what a longer line left behind. Without a newline the text needs the explicit
        // flush to show up.
        _progress << "\r" << percent << "% (" << offset << "/" << total << " bytes, " << figures << ")   ";
        _progress.flush();
    };
}

void Commands::_finish_transfer(qint64 total, const QString& what) {
    const double seconds = std::max<tw::Seconds>(SHORTEST_TRANSFER, tw::clock().now() - _started).count();
    _progress << "\n";
    _progress.flush();
    if (_options.json)
        _print(json::dumps_text_object({{"bytes", json::integer(total)},
                                        {"seconds", number_text(seconds)},
                                        {"bytes_per_s", number_text(total / seconds)}}) +
               "\n");
    else
        _print(QStringLiteral("Uploaded %1 bytes to %2 in %3 s (%4)\n")
                   .arg(total)
                   .arg(what, QString::number(seconds, 'f', 1), rate_text(total / seconds)));
}

void Commands::_upload(const QStringList& args) {
    need_args(args, 1, "upload FILE [--image N]");
    const QByteArray data = read_file(args[0]);
    try {
        // Only the exception matters here; the parsed image is dropped and the file's bytes are
        // sent unchanged.
        smp::McubootImage::from_bytes(data);  // refuse what the device would refuse after the transfer
    } catch (const smp::McubootImageError& e) {
        throw UsageError(args[0] + ": " + QString::fromUtf8(e.what()));
    }
    // _progress_line() is evaluated as an argument, so the start time is set before the upload
    // begins.
    _client.image_upload(data, _options.image, _progress_line(data.size()));
    _finish_transfer(data.size(), QStringLiteral("image %1").arg(_options.image));
}

void Commands::_confirm(const QStringList& args) {
    need_args(args, 1, "confirm HASH");
    static const QRegularExpression hex64("^[0-9a-fA-F]{64}$");
    // fromHex() skips characters that are not hexadecimal digits, so without this check a mistyped
    // hash would silently become a different, shorter one.
    if (!hex64.match(args[0]).hasMatch()) throw UsageError("confirm: HASH must be 64 hexadecimal digits");
    smp::ImageStateWriteRequest r;
    r.hash = QByteArray::fromHex(args[0].toLatin1());
    r.confirm = true;
    const QList<smp::ImageSlotState> list = _client.request(r).value().images;
    // rc 0 alone proves nothing: the list the device answers with must show the image marked.
    const bool marked = std::any_of(list.begin(), list.end(), [&](const smp::ImageSlotState& s) {
        // Either flag is enough, but it must be on the entry with the requested hash. An empty
        // list therefore counts as not marked.
        return s.hash == r.hash && (s.pending || s.confirmed);
    });
    if (!marked) {
        // As text, the list is printed before the error; in JSON mode it travels inside the
        // exception instead.
        if (!_options.json) _print_images(list);
        throw WrongAnswer(QStringLiteral("the device accepted the confirm, but its image list does not show image %1 "
                                         "as pending or confirmed")
                              .arg(args[0].toLower()),
                          {{"images", _images_json(list)}});
    }
    _print_images(list);
}

void Commands::_reset() {
    _client.request(smp::ResetRequest{}).value();
    if (_options.json) _print("{\"reset\": true}\n");
    else _print("Reset requested\n");
}

void Commands::_stat(const QStringList& args) {
    need_args(args, 1, "stat GROUP");
    // The raw answer is requested so that one bad field does not cost the others. The device's
    // error then has to be checked by hand, before the fields are read.
    const smp::RawResponse raw = _client.request_raw(smp::StatGroupDataRequest{args[0]}.encode());
    if (const auto error = raw.error()) throw smp::SmpErrorResponse(*error);
    const QList<smp::StatField> fields = smp::StatGroupDataResponse::read_fields(raw);

    // The readable fields are shown; the others are named in the error.
    json::TextMembers readable;
    QStringList unreadable;
    QStringList problems;
    QString text;
    for (const smp::StatField& f : fields) {
        if (!f.problem.isEmpty()) {
            unreadable << json::quote(f.name);
            problems << QStringLiteral("'%1' (%2)").arg(f.name, f.problem);
            continue;
        }
        readable.append({f.name, f.value.text()});
        text += f.name + ": " + f.value.text() + "\n";
    }
    const json::TextMembers result{{"name", json::quote(args[0])}, {"fields", json::dumps_text_object(readable)}};
    // With a readable field a = 5 and an unreadable b, text mode prints "a: 5" and then throws an
    // error naming b. JSON mode prints nothing here and hands over the same result with b listed
    // under "unreadable".
    if (!problems.isEmpty()) {
        if (!_options.json) _print(text);
        throw WrongAnswer(QStringLiteral("the device's statistics group %1 has fields that are not integers: %2")
                              .arg(args[0], problems.join(", ")),
                          result + json::TextMembers{{"unreadable", json::dumps_array(unreadable)}});
    }
    if (_options.json) _print(json::dumps_text_object(result) + "\n");
    else _print(text);
}

void Commands::_fs_upload(const QStringList& args) {
    need_args(args, 2, "fs-upload FILE DEVICE_PATH");
    const QByteArray data = read_file(args[0]);
    // Unlike an image upload, the content is not checked first. The chunk timeout option is taken
    // in seconds.
    _client.file_upload(data, args[1], tw::Seconds(_options.chunk_timeout_s), _progress_line(data.size()));
    _finish_transfer(data.size(), args[1]);
}

void Commands::_shell(const QStringList& args) {
    if (args.isEmpty()) throw UsageError("usage: shell \"COMMAND\"");
    smp::ShellExecRequest r;
    r.argv = {args.join(' ')};  // the whole line as one element, as the tracker expects
    const auto answer = _client.request(r).value();
    // A missing return code counts as 0, that is, as success.
    const qint64 ret = answer.ret.value_or(0);
    const json::TextMembers result{{"o", json::quote(answer.o)}, {"ret", json::integer(ret)}};
    // In JSON mode a failed command's output goes into the exception and is not printed. In text
    // mode the output is printed first and the exception follows at the end, so the user sees what
    // the command said.
    if (ret != 0 && _options.json)
        throw DeviceCommandFailed("the device command returned " + smp::errno_text(ret), result);
    if (_options.json) {
        _print(json::dumps_text_object(result) + "\n");
    } else {
        // The raw option has an effect only in text mode. It bypasses _print() and adds no final
        // newline, while the other branch adds one if it is missing.
        if (_options.raw) _out << answer.o;  // asked for: the device's bytes as they came
        else _print(answer.o.endsWith('\n') ? answer.o : answer.o + "\n");
    }
    if (ret != 0) throw DeviceCommandFailed("the device command returned " + smp::errno_text(ret));
}

}  // namespace cli
