#pragma once

// Removes what a picture file says beside its pixels before it leaves the machine, without
// decoding it again: camera, time and location (EXIF, XMP, IPTC, comments, text chunks, maker
// trailers). What drawing the picture needs stays: the JPEG tables, frames and scans, its JFIF,
// ICC and Adobe segments; the PNG image chunks and its colour and transparency chunks.
//
// Threads: pure; any thread (the page runs them in a worker).

#include <QByteArray>

#include <optional>

bool isJpeg(const QByteArray& bytes);
bool isPng(const QByteArray& bytes);

// The JPEG up to its end marker without APP1, APP3 to APP13, APP15 and comment segments; none
// when its segment structure is broken.
std::optional<QByteArray> stripJpegMetadata(const QByteArray& bytes);
// The PNG up to IEND with only its image, colour, transparency, density and animation chunks;
// none when its chunk structure is broken.
std::optional<QByteArray> stripPngMetadata(const QByteArray& bytes);
// The EXIF orientation of a JPEG (1 to 8), 1 when it states none.
int jpegExifOrientation(const QByteArray& bytes);
