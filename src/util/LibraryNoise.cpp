#include "LibraryNoise.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>

#include <cstring>

#include <dlfcn.h>

namespace {
QtMessageHandler previousHandler = nullptr;

void dropImageReaderNoise(QtMsgType type, const QMessageLogContext& context,
                          const QString& message) {
    // Qt's PNG reader reports libpng's complaints in the default category.
    if (type == QtWarningMsg && message.startsWith(QLatin1String("libpng ")))
        return;
    if (previousHandler)
        previousHandler(type, context, message);
}

// alsa-lib's error handler, called with a printf format: says nothing.
extern "C" void silentAlsaHandler(const char*, int, const char*, int, const char*, ...) {}
} // namespace

void quietLibraryNoise() {
    if (qEnvironmentVariableIsSet("JUKEWARDEN_DEBUG"))
        return;
    if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.imageio*=false"));
    previousHandler = qInstallMessageHandler(dropImageReaderNoise);
    if (!qEnvironmentVariableIsSet("ALSOFT_LOGLEVEL"))
        qputenv("ALSOFT_LOGLEVEL", "0");
    // ALSA is loaded by GStreamer's sinks when they look for a card; loaded here first, its
    // handler is set once for all of them. Not there: nothing to quiet.
    if (void* alsa = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL)) {
        using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
        using SetHandler = int (*)(Handler);
        if (auto set = reinterpret_cast<SetHandler>(::dlsym(alsa, "snd_lib_error_set_handler")))
            set(&silentAlsaHandler);
    }
}
