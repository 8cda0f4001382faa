#include "AudioProcess.h"

#include <QByteArray>
#include <QtGlobal>

#include <gst/gst.h>

#include <csignal>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {
// GStreamer's ORC writes the code it generates through a file that it maps twice, made in
// $XDG_RUNTIME_DIR, else $HOME, else /tmp. On a full disk that file maps but cannot be written,
// and the first song ends the program with SIGBUS. Unless the runtime folder is there with room
// in it, ORC runs its plain C code instead (ORC_CODE=backup); an ORC_CODE of the owner's wins.
void keepGeneratedCodeOffFullDisks() {
    if (qEnvironmentVariableIsSet("ORC_CODE"))
        return;
    constexpr unsigned long long Room = 4 * 1024 * 1024;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    struct stat info {};
    struct statvfs space {};
    if (!runtime.isEmpty() && ::stat(runtime.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
        ::access(runtime.constData(), W_OK | X_OK) == 0 &&
        ::statvfs(runtime.constData(), &space) == 0 &&
        static_cast<unsigned long long>(space.f_bavail) * space.f_frsize >= Room)
        return;
    qputenv("ORC_CODE", "backup");
}
} // namespace

void prepareAudioProcess() {
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        std::signal(SIGPIPE, SIG_IGN);
        keepGeneratedCodeOffFullDisks();
        if (!gst_is_initialized())
            gst_init(nullptr, nullptr);
    });
}
