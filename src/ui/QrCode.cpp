/*
 * Encodes a text as UTF-8 bytes with libqrencode and paints the resulting modules into a one-bit
 * image, each enlarged to a square of pixels.
 */
#include "QrCode.h"

#include <qrencode.h>

#include <memory>

QImage qrCodeImage(const QString& text, int moduleSize) {
    const QByteArray bytes = text.toUtf8();
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!code || moduleSize < 1)
        return {};
    constexpr int QuietZone = 4; // modules, as the standard asks
    // The quiet zone counts on both sides: a 21-module code at moduleSize 4 gives (21 + 8) * 4 =
    // 116 pixels.
    const int side = (code->width + 2 * QuietZone) * moduleSize;
    QImage image(side, side, QImage::Format_Mono);
    image.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    image.fill(0);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x) {
            // Only the lowest bit of a libqrencode byte is the colour, 1 for black.
            if (!(code->data[y * code->width + x] & 1))
                continue;
            for (int dy = 0; dy < moduleSize; ++dy)
                for (int dx = 0; dx < moduleSize; ++dx)
                    image.setPixel((x + QuietZone) * moduleSize + dx,
                                   (y + QuietZone) * moduleSize + dy, 1);
        }
    return image;
}
