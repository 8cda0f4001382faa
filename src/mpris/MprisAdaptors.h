/*
 * Declares the two D-Bus interfaces of the media controls as Qt adaptors. Qt takes the interface
 * name from the class info and exports the properties, public slots and signals under their C++
 * names, so renaming one changes what clients must call. Features the jukebox does not offer are
 * answered in place with constants or empty bodies; the rest goes through the borrowed
 * MediaControls.
 */
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusObjectPath>
#include <QStringList>
#include <QVariantMap>

class MediaControls;

// org.mpris.MediaPlayer2: the application.
class MprisRootAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ canQuit)
    Q_PROPERTY(bool CanRaise READ canRaise)
    Q_PROPERTY(bool HasTrackList READ hasTrackList)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ supportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ supportedMimeTypes)
public:
    // The controls become the QObject parent too: they delete the adaptor, so the pointer kept
    // here stays valid for its whole life.
    explicit MprisRootAdaptor(MediaControls* controls);
    bool canQuit() const;
    // A locked jukebox stays as it is: nobody raises it, since nobody may change it.
    bool canRaise() const;
    bool hasTrackList() const { return false; }
    QString identity() const { return QStringLiteral("Jukewarden"); }
    QString desktopEntry() const;
    QStringList supportedUriSchemes() const { return {QStringLiteral("file")}; }
    QStringList supportedMimeTypes() const;

public slots:
    void Raise();
    void Quit();

private:
    MediaControls* m_controls;
};

// org.mpris.MediaPlayer2.Player: the playing song and the commands of the window.
class MprisPlayerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(double Rate READ rate WRITE setRate)
    Q_PROPERTY(double MinimumRate READ rate)
    Q_PROPERTY(double MaximumRate READ rate)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Volume READ volume WRITE setVolume)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(bool CanGoNext READ canGoNext)
    Q_PROPERTY(bool CanGoPrevious READ canGoPrevious)
    Q_PROPERTY(bool CanPlay READ canPlay)
    Q_PROPERTY(bool CanPause READ canPause)
    Q_PROPERTY(bool CanSeek READ canSeek)
    Q_PROPERTY(bool CanControl READ canControl)
public:
    explicit MprisPlayerAdaptor(MediaControls* controls);
    QString playbackStatus() const;
    // Also read for MinimumRate and MaximumRate; equal limits tell clients that the speed is
    // fixed.
    double rate() const { return 1.0; }
    // Rate is writable on the bus, so a write is accepted and changes nothing.
    void setRate(double) {}
    QVariantMap metadata() const;
    double volume() const;
    void setVolume(double volume);
    qlonglong position() const;
    bool canGoNext() const;
    bool canGoPrevious() const { return false; }
    bool canPlay() const;
    bool canPause() const;
    bool canSeek() const;
    // Stays true even while locked; the lock shows in CanPlay, CanPause, CanGoNext and CanSeek,
    // which can change and are signalled.
    bool canControl() const { return true; }

public slots:
    void Next();
    void Previous() {}
    void Pause();
    void PlayPause();
    void Stop();
    void Play();
    // The offset is relative, in microseconds, and negative to go back; SetPosition takes an
    // absolute place.
    void Seek(qlonglong offset);
    void SetPosition(const QDBusObjectPath& trackId, qlonglong position);
    void OpenUri(const QString&) {}

signals:
    // Emitted by a connection made in the constructor of MediaControls, with the new position in
    // microseconds.
    void Seeked(qlonglong position);

private:
    MediaControls* m_controls;
};
