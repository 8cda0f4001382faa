#pragma once

#include <QImage>
#include <QString>

// A QR code of a text (an address), black on white with the quiet zone around it that readers
// need, each module moduleSize pixels; a null image when the text does not fit in one.
QImage qrCodeImage(const QString& text, int moduleSize);
