#pragma once

#include "MediaObject.h"

#include <memory>

class QUrl;

// Opens songs. A song that cannot be opened gives nullptr and nothing else.
class MediaOpener {
public:
    virtual ~MediaOpener() = default;
    // A media object paused at its start (currentTime().timeValue == 0), or nullptr.
    virtual std::unique_ptr<MediaObject> open(const QUrl& url) = 0;
};
