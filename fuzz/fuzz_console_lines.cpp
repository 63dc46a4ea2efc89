// The console line splitter and the boot banner rule against hostile serial bytes: fed in random
// pieces, every line it gives is non-empty, holds no line break and comes from at most
// MAX_LINE_BYTES bytes; the same bytes in one piece give the same lines; the banner rule never throws and
// finds the banner only in lines that hold it.

#include "device/link/console_lines.h"
#include "fuzz_support.h"

#include <QByteArray>
#include <QStringList>
#include <fuzzer/FuzzedDataProvider.h>

namespace {

QStringList drain(ConsoleLines& console) {
    QStringList lines;
    while (const std::optional<QString> line = console.next()) lines << *line;
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const QString banner = QString::fromStdString(fdp.ConsumeRandomLengthString(16));
    const std::string rest = fdp.ConsumeRemainingBytesAsString();
    const QByteArray stream(rest.data(), qsizetype(rest.size()));

    ConsoleLines whole;
    whole.feed(stream);
    const QStringList expected = drain(whole);

    ConsoleLines pieces;
    QStringList got;
    FuzzedDataProvider cuts(data, size);  // the input itself chooses where to cut
    for (qsizetype at = 0; at < stream.size();) {
        const qsizetype piece = cuts.ConsumeIntegralInRange<qsizetype>(1, stream.size() - at);
        pieces.feed(QByteArrayView(stream).sliced(at, piece));
        got += drain(pieces);
        at += piece;
    }
    // Lines are decoded whole, so where the reads were cut changes nothing.
    FUZZ_CHECK(got == expected);
    for (const QString& line : got) {
        FUZZ_CHECK(!line.isEmpty());
        FUZZ_CHECK(!line.contains(QLatin1Char('\n')) && !line.contains(QLatin1Char('\r')));
        FUZZ_CHECK(line.toUtf8().size() <= 3 * ConsoleLines::MAX_LINE_BYTES);
        const BootLine kind = classify_boot_line(line, banner);
        if (kind != BootLine::Other) FUZZ_CHECK(!banner.isEmpty() && line.contains(banner));
    }
    return 0;
}
