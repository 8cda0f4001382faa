#pragma once

#include "player/AudioProcess.h"
#include "player/Player.h"
#include "ui/Desktop.h"
#include "util/Release.h"

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

// Answers every alert with its second button, leaves the others unanswered, opens nothing.
class QuietDesktop : public Desktop {
public:
    int runAlert(QWidget*, const QString&, const QString&, const QStringList&, int) override {
        return 1;
    }
    void showAlert(QWidget*, const QString&, const QString&, const QStringList&,
                   std::function<void(int)>) override {}
    void closeAlerts() override {}
    void beep() override {}
    bool openUrl(const QUrl&) override { return false; }
    void quit() override {}
};

// Plays nothing: for measuring the window and the library alone.
class SilentPlayer : public Player {
public:
    void play(const Track&) override {}
    void setNext(const Track&) override {}
    void pause() override {}
    void resume() override {}
    void stop() override {}
    void seek(qint64) override {}
    void setVolume(double) override {}
    qint64 position() const override { return 0; }
    qint64 duration() const override { return -1; }
};

// Runs the registered benchmarks in an application of their own, with settings in a
// scratch folder and the offscreen platform unless another is asked for; *workDir is a
// scratch folder for their files while they run.
inline int runBenchmarks(int argc, char** argv, QTemporaryDir** workDir) {
    returnLargeBlocksAtOnce(); // as the program's main does
    prepareAudioProcess();
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", home.path().toLocal8Bit());
    qputenv("XDG_STATE_HOME", home.path().toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir files;
    *workDir = &files;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
