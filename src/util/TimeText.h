#pragma once

#include <QString>

// Whole seconds as m:ss, the minutes as many as there are ("75:03"): the window's times and
// the tables' lengths.
inline QString minutesAndSeconds(qint64 seconds) {
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}
