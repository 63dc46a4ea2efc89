#include "cli_commands.h"

#include "smp/mcuboot_image.h"
#include "support/clock.h"
#include "support/json_text.h"
#include "support/transfer_rate.h"

#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <algorithm>

namespace cli {

namespace {

using tw::json::Members;

QByteArray read_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw UsageError(("cannot read " + path + ": " + f.errorString()).toStdString());
    return f.readAll();
}

void need_args(const QStringList& args, int count, const char* usage) {
    if (args.size() != count) throw UsageError(std::string("usage: ") + usage);
}

QString rate_text(double bytes_per_s) {
    return bytes_per_s >= 1024 ? QStringLiteral("%1 KiB/s").arg(bytes_per_s / 1024, 0, 'f', 1)
                               : QStringLiteral("%1 B/s").arg(bytes_per_s, 0, 'f', 0);
}

}  // namespace

Commands::Commands(smp::SmpClient& client, QTextStream& out, QTextStream& progress, Options options)
    : _client(client), _out(out), _progress(progress), _options(options) {}

QStringList Commands::names() {
    return {"echo", "params", "images", "upload", "confirm", "reset", "stat", "fs-upload", "shell"};
}

void Commands::run(const QString& command, const QStringList& args) {
    if (command == "echo") return echo(args);
    if (command == "params") return need_args(args, 0, "params"), params();
    if (command == "images") return need_args(args, 0, "images"), images();
    if (command == "upload") return upload(args);
    if (command == "confirm") return confirm(args);
    if (command == "reset") return need_args(args, 0, "reset"), reset();
    if (command == "stat") return stat(args);
    if (command == "fs-upload") return fs_upload(args);
    if (command == "shell") return shell(args);
    throw UsageError(("unknown command \"" + command + "\" (one of: " + names().join(", ") + ")").toStdString());
}

void Commands::echo(const QStringList& args) {
    if (args.isEmpty()) throw UsageError("usage: echo TEXT");
    const QString sent = args.join(' ');
    const auto r = _client.request(smp::EchoRequest{sent}).value();
    if (r.r != sent)
        throw WrongAnswer(QStringLiteral("the device echoed \"%1\" instead of \"%2\"").arg(r.r, sent).toStdString());
    if (_options.json) _out << tw::json::dumps_object({{"r", r.r}}) << "\n";
    else _out << r.r << "\n";
}

void Commands::params() {
    const auto r = _client.request(smp::McumgrParamsRequest{}).value();
    if (_options.json)
        _out << tw::json::dumps_object({{"buf_size", double(r.buf_size)}, {"buf_count", double(r.buf_count)}}) << "\n";
    else _out << "buf_size: " << r.buf_size << "\nbuf_count: " << r.buf_count << "\n";
}

void Commands::print_images(const QList<smp::ImageSlotState>& list) {
    if (_options.json) {
        QStringList items;
        for (const auto& e : list) {
            Members m;
            if (e.image) m.append({"image", double(*e.image)});
            m += Members{
                {"slot", double(e.slot)}, {"version", e.version},    {"hash", QString::fromLatin1(e.hash.toHex())},
                {"bootable", e.bootable}, {"pending", e.pending},    {"confirmed", e.confirmed},
                {"active", e.active},     {"permanent", e.permanent}};
            items << tw::json::dumps_object(m);
        }
        _out << "{\"images\": " << tw::json::dumps_array(items) << "}\n";
        return;
    }
    if (list.isEmpty()) _out << "no images\n";
    for (const auto& e : list) {
        QStringList flags;
        if (e.active) flags << "active";
        if (e.confirmed) flags << "confirmed";
        if (e.pending) flags << "pending";
        if (e.permanent) flags << "permanent";
        if (e.bootable) flags << "bootable";
        _out << "image " << e.image.value_or(0) << " slot " << e.slot << ": version " << e.version << "\n"
             << "  hash " << e.hash.toHex() << "\n"
             << "  flags " << (flags.isEmpty() ? QStringLiteral("-") : flags.join(' ')) << "\n";
    }
}

void Commands::images() { print_images(_client.request(smp::ImageStateReadRequest{}).value().images); }

smp::SmpClient::OffsetCallback Commands::progress_line(qint64 total) {
    _started_s = tw::clock().monotonic();
    return [this, total, last_percent = -1, rate = tw::TransferRate()](qint64 offset) mutable {
        const double now = tw::clock().monotonic();
        rate.update(offset, total, now);
        const int percent = total > 0 ? int(offset * 100 / total) : 100;
        if (percent == last_percent) return;  // one update per percent is plenty
        last_percent = percent;
        // The smoothed figures once there are some, the average until then.
        QString figures = rate.text();
        if (figures.isEmpty()) figures = rate_text(offset / std::max(1e-3, now - _started_s));
        _progress << "\r" << percent << "% (" << offset << "/" << total << " bytes, " << figures << ")   ";
        _progress.flush();
    };
}

void Commands::finish_transfer(qint64 total, const QString& what) {
    const double seconds = std::max(1e-3, tw::clock().monotonic() - _started_s);
    _progress << "\n";
    _progress.flush();
    if (_options.json)
        _out << tw::json::dumps_object(
                    {{"bytes", double(total)}, {"seconds", seconds}, {"bytes_per_s", total / seconds}})
             << "\n";
    else
        _out << "Uploaded " << total << " bytes to " << what << " in " << QString::number(seconds, 'f', 1) << " s ("
             << rate_text(total / seconds) << ")\n";
}

void Commands::upload(const QStringList& args) {
    need_args(args, 1, "upload FILE [--image N]");
    const QByteArray data = read_file(args[0]);
    try {
        smp::McubootImage::from_bytes(data);  // refuse what the device would refuse after the transfer
    } catch (const smp::McubootImageError& e) {
        throw UsageError((args[0] + ": " + QString::fromUtf8(e.what())).toStdString());
    }
    _client.image_upload(data, _options.image, progress_line(data.size()));
    finish_transfer(data.size(), QStringLiteral("image %1").arg(_options.image));
}

void Commands::confirm(const QStringList& args) {
    need_args(args, 1, "confirm HASH");
    static const QRegularExpression hex64("^[0-9a-fA-F]{64}$");
    if (!hex64.match(args[0]).hasMatch()) throw UsageError("confirm: HASH must be 64 hexadecimal digits");
    smp::ImageStateWriteRequest r;
    r.hash = QByteArray::fromHex(args[0].toLatin1());
    r.confirm = true;
    print_images(_client.request(r).value().images);
}

void Commands::reset() {
    _client.request(smp::ResetRequest{}).value();
    if (_options.json) _out << "{\"reset\": true}\n";
    else _out << "Reset requested\n";
}

void Commands::stat(const QStringList& args) {
    need_args(args, 1, "stat GROUP");
    const auto r = _client.request(smp::StatGroupDataRequest{args[0]}).value();
    if (_options.json) {
        Members fields;
        for (const auto& [name, value] : r.fields) fields.append({name, double(value)});
        _out << "{\"name\": " << tw::json::quote(args[0]) << ", \"fields\": " << tw::json::dumps_object(fields)
             << "}\n";
        return;
    }
    for (const auto& [name, value] : r.fields) _out << name << ": " << value << "\n";
}

void Commands::fs_upload(const QStringList& args) {
    need_args(args, 2, "fs-upload FILE DEVICE_PATH");
    const QByteArray data = read_file(args[0]);
    _client.file_upload(data, args[1], _options.chunk_timeout_s, progress_line(data.size()));
    finish_transfer(data.size(), args[1]);
}

void Commands::shell(const QStringList& args) {
    if (args.isEmpty()) throw UsageError("usage: shell \"COMMAND\"");
    smp::ShellExecRequest r;
    r.argv = {args.join(' ')};  // the whole line as one element, as the tracker expects
    const auto answer = _client.request(r).value();
    const qint64 ret = answer.ret.value_or(0);
    if (_options.json) {
        _out << tw::json::dumps_object({{"o", answer.o}, {"ret", double(ret)}}) << "\n";
    } else {
        _out << answer.o;
        if (!answer.o.endsWith('\n')) _out << "\n";
    }
    if (ret != 0) throw DeviceCommandFailed(QStringLiteral("the device command returned %1").arg(ret).toStdString());
}

}  // namespace cli
