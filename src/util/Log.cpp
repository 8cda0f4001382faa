/*
 * Defines the logging categories; QtWarningMsg leaves their debug and info messages off until a
 * filter rule enables them.
 */
#include "Log.h"

Q_LOGGING_CATEGORY(logPlayer, "jukewarden.player", QtWarningMsg)
Q_LOGGING_CATEGORY(logLibrary, "jukewarden.library", QtWarningMsg)
Q_LOGGING_CATEGORY(logGuest, "jukewarden.guest", QtWarningMsg)
Q_LOGGING_CATEGORY(logKiosk, "jukewarden.kiosk", QtWarningMsg)
Q_LOGGING_CATEGORY(logQueue, "jukewarden.queue", QtWarningMsg)
