#include "app/support/chat_picture_metadata.h"

#include <QSet>

namespace {

quint8 chatPictureMetadataAt(const QByteArray& b, qsizetype i)
{
    return quint8(b.at(i));
}

quint32 be16(const QByteArray& b, qsizetype i)
{
    return (quint32(chatPictureMetadataAt(b, i)) << 8) | chatPictureMetadataAt(b, i + 1);
}

quint32 be32(const QByteArray& b, qsizetype i)
{
    return (be16(b, i) << 16) | be16(b, i + 2);
}

// Segments that only describe: EXIF and XMP (APP1), IPTC and vendors' (APP3 to APP13, APP15),
// comments.
bool isDescriptiveSegment(quint8 marker)
{
    if (marker == 0xE1 || marker == 0xEF || marker == 0xFE)
        return true;
    return marker >= 0xE3 && marker <= 0xED;
}

bool isStandaloneMarker(quint8 marker)
{
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

} // namespace

bool isJpeg(const QByteArray& bytes)
{
    return bytes.size() >= 4 && chatPictureMetadataAt(bytes, 0) == 0xFF && chatPictureMetadataAt(bytes, 1) == 0xD8
        && chatPictureMetadataAt(bytes, 2) == 0xFF;
}

bool isPng(const QByteArray& bytes)
{
    return bytes.startsWith(QByteArrayLiteral("\x89PNG\r\n\x1a\n"));
}

std::optional<QByteArray> stripJpegMetadata(const QByteArray& bytes)
{
    if (!isJpeg(bytes))
        return std::nullopt;
    const qsizetype n = bytes.size();
    QByteArray out;
    out.reserve(n);
    out.append(bytes.constData(), 2);
    qsizetype i = 2;
    bool inScan = false;
    while (i < n) {
        if (inScan) {
            // Entropy-coded data: FF is followed by 00 (a stuffed byte), a restart marker, fill,
            // or the next marker.
            const qsizetype ff = bytes.indexOf(char(0xFF), i);
            if (ff < 0 || ff + 1 >= n) {
                out.append(bytes.constData() + i, n - i);
                return out;
            }
            out.append(bytes.constData() + i, ff - i);
            const quint8 next = chatPictureMetadataAt(bytes, ff + 1);
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                out.append(bytes.constData() + ff, 2);
                i = ff + 2;
                continue;
            }
            inScan = false;
            i = ff;
            continue;
        }
        if (chatPictureMetadataAt(bytes, i) != 0xFF)
            return std::nullopt;
        while (i < n && chatPictureMetadataAt(bytes, i) == 0xFF)
            ++i;
        if (i >= n)
            return std::nullopt;
        const quint8 marker = chatPictureMetadataAt(bytes, i);
        ++i;
        if (marker == 0xD9) {
            // The end of the image: whatever trails it (maker data, extra pictures) stays behind.
            out.append(char(0xFF));
            out.append(char(0xD9));
            return out;
        }
        if (isStandaloneMarker(marker)) {
            out.append(char(0xFF));
            out.append(char(marker));
            continue;
        }
        if (i + 2 > n)
            return std::nullopt;
        const quint32 length = be16(bytes, i);
        if (length < 2 || i + qsizetype(length) > n)
            return std::nullopt;
        if (!isDescriptiveSegment(marker)) {
            out.append(char(0xFF));
            out.append(char(marker));
            out.append(bytes.constData() + i, length);
        }
        i += length;
        if (marker == 0xDA)
            inScan = true;
    }
    return out;
}

std::optional<QByteArray> stripPngMetadata(const QByteArray& bytes)
{
    if (!isPng(bytes))
        return std::nullopt;
    static const QSet<QByteArray> kept { "IHDR", "PLTE", "IDAT", "IEND", "tRNS", "gAMA", "cHRM", "sRGB", "iCCP", "sBIT", "bKGD", "pHYs",
        "acTL", "fcTL", "fdAT" };
    const qsizetype n = bytes.size();
    QByteArray out = bytes.left(8);
    qsizetype i = 8;
    while (i + 12 <= n) {
        const quint32 length = be32(bytes, i);
        if (qsizetype(length) > n - i - 12)
            return std::nullopt;
        const QByteArray type = bytes.mid(i + 4, 4);
        const qsizetype chunk = 12 + qsizetype(length);
        if (kept.contains(type))
            out.append(bytes.constData() + i, chunk);
        i += chunk;
        if (type == "IEND")
            return out;
    }
    return std::nullopt;
}

int jpegExifOrientation(const QByteArray& bytes)
{
    if (!isJpeg(bytes))
        return 1;
    const qsizetype n = bytes.size();
    qsizetype i = 2;
    while (i + 4 <= n && chatPictureMetadataAt(bytes, i) == 0xFF) {
        const quint8 marker = chatPictureMetadataAt(bytes, i + 1);
        if (marker == 0xDA || marker == 0xD9)
            break;
        const quint32 length = be16(bytes, i + 2);
        if (length < 2 || i + 2 + qsizetype(length) > n)
            break;
        const qsizetype body = i + 4;
        const qsizetype end = i + 2 + length;
        if (marker == 0xE1 && end - body >= 14 && bytes.mid(body, 6) == QByteArrayLiteral("Exif\0\0")) {
            const qsizetype tiff = body + 6;
            const bool little = bytes.mid(tiff, 2) == "II";
            const auto u16 = [&](qsizetype p) {
                return little ? quint32(chatPictureMetadataAt(bytes, p)) | (quint32(chatPictureMetadataAt(bytes, p + 1)) << 8)
                              : be16(bytes, p);
            };
            const auto u32 = [&](qsizetype p) { return little ? u16(p) | (u16(p + 2) << 16) : be32(bytes, p); };
            const qsizetype ifd = tiff + qsizetype(u32(tiff + 4));
            if (ifd + 2 > end)
                return 1;
            const quint32 entries = u16(ifd);
            for (quint32 e = 0; e < entries; ++e) {
                const qsizetype entry = ifd + 2 + qsizetype(e) * 12;
                if (entry + 12 > end)
                    return 1;
                if (u16(entry) == 0x0112) {
                    const quint32 value = u16(entry + 8);
                    return value >= 1 && value <= 8 ? int(value) : 1;
                }
            }
            return 1;
        }
        i = end;
    }
    return 1;
}
