#pragma once

#include <QLoggingCategory>

// Diagnostics for developers and curious owners, by part: "jukewarden.player" and so on.
// Warnings show by default; QT_LOGGING_RULES='jukewarden.*.debug=true' adds the debug lines.
// What the owner must know goes through OwnerNotices instead, in the words the README gives.
Q_DECLARE_LOGGING_CATEGORY(logPlayer)
Q_DECLARE_LOGGING_CATEGORY(logLibrary)
Q_DECLARE_LOGGING_CATEGORY(logGuest)
Q_DECLARE_LOGGING_CATEGORY(logKiosk)
Q_DECLARE_LOGGING_CATEGORY(logQueue)
