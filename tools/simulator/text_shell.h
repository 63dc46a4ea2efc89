#pragma once
// The plain console on the line: collects typed characters into a line; at the line's end it
// echoes the line, then writes the command's output and the prompt.

#include "tracker_app.h"

#include <QByteArray>
#include <functional>

namespace sim {

class TextShell {
public:
    using Runner = std::function<std::optional<ShellAnswer>(const QString& line)>;
    TextShell(QString prompt, Runner runner);

    // Console bytes in; what the console writes back.
    QByteArray feed(const QByteArray& bytes);
    void reset() {
        _line.clear();
        _last_was_cr = false;
    }

private:
    QString _prompt;
    Runner _runner;
    QByteArray _line;
    bool _last_was_cr = false;
};

}  // namespace sim
