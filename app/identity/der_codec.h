#pragma once

// The small, strict DER writer and reader of exactly the structures the client uses: an RSA
// SubjectPublicKeyInfo, and the length-prefixed numbers of the private-key blob. Not a
// general ASN.1 library.
//
// Reentrant.

#include "app/identity/rsa_key_pair.h"

#include <QByteArray>

namespace Der {

// Minimal unsigned big-endian bytes of a magnitude given with any number of leading zeros;
// zero (or no bytes) becomes the single byte 0x00.
QByteArray unsignedBytes(const QByteArray& magnitude);

QByteArray uint32BigEndian(quint32 n);

// Tag, DER length (short form to 127, then 0x81, 0x82 or 0x83 with one to three bytes), content.
QByteArray tlv(quint8 tag, const QByteArray& content);
QByteArray sequence(const QList<QByteArray>& elements);
// A BIT STRING without unused bits.
QByteArray bitString(const QByteArray& content);
// A non-negative INTEGER: one 0x00 in front when the top bit is set, no redundant zeros.
QByteArray integer(const QByteArray& magnitude);

// SEQUENCE { SEQUENCE { rsaEncryption, NULL }, BIT STRING { SEQUENCE { n, e } } }.
QByteArray encodeSpki(const RsaPublicKey& key);

// Walks the structure by its tags, skipping the algorithm identifier and the unused-bits
// byte unchecked, and ignoring trailing bytes. A wrong tag throws ArgumentError with the text
// of the step ("Invalid SPKI: expected SEQUENCE" ...); reading past the end throws
// DerIndexError.
RsaPublicKey parseSpki(const QByteArray& der);

// Four length-prefixed numbers n, d, p, q from start (each a 32-bit big-endian length below
// 2^31 and that many bytes, never empty); bytes after the fourth are not read. Throws
// DerIndexError for a truncated blob and IdentityFormatError for an invalid or empty field.
// The public exponent is not derived here.
RsaPrivateKey readPrivateKeyNumbers(const QByteArray& blob, qsizetype start);

} // namespace Der
