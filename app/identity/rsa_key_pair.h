#pragma once

// An RSA key pair as the client keeps it. Every number is an unsigned big-endian magnitude
// without leading zero bytes; zero is the single byte 0x00.

#include <QByteArray>

struct RsaPublicKey {
    QByteArray modulus;
    QByteArray exponent;

    bool operator==(const RsaPublicKey&) const = default;
};

struct RsaPrivateKey {
    QByteArray modulus;
    QByteArray privateExponent;
    QByteArray prime1;
    QByteArray prime2;
    // Derived from the three above when the key is read back.
    QByteArray publicExponent;

    bool operator==(const RsaPrivateKey&) const = default;
};

struct RsaKeyPair {
    RsaPublicKey publicKey;
    RsaPrivateKey privateKey;

    // Both halves present and sharing one modulus.
    bool isComplete() const
    {
        return !publicKey.modulus.isEmpty() && !publicKey.exponent.isEmpty() && !privateKey.privateExponent.isEmpty()
            && !privateKey.prime1.isEmpty() && !privateKey.prime2.isEmpty() && publicKey.modulus == privateKey.modulus;
    }
};
