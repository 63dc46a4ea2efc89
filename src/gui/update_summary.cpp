/*
 * Notes each component's version and the clock when an update begins, then asks again at the end
 * to build one line of text.
 */
#include "gui/update_summary.h"

#include "support/clock.h"
#include "support/duration_text.h"

#include <QStringList>

void UpdateSummary::begin(const QList<Component>& components) {
    Running running{.components = {}, .started_at = tw::clock().now()};
    // The source is called now and also kept, so finish() can ask it again.
    for (const auto& [name, version] : components) running.components.append({name, version(), version});
    _running = std::move(running);
}

QString UpdateSummary::finish() {
    if (!_running) return {};
    QStringList parts;
    for (const Noted& c : _running->components) parts << QStringLiteral("%1 %2 -> %3").arg(c.name, c.before, c.now());
    parts << tw::duration_text(tw::clock().now() - _running->started_at);
    _running.reset();
    return parts.join(QStringLiteral(", "));
}
