#pragma once

// The context labels that open the transcripts of the support chat's image proofs: ASCII
// texts naming the product family, version 3 of the protocol and the operation. In the
// transcript each is followed by one NUL byte, which sizeof counts: 35 and 37 bytes.
//
// The client (app/support) and the service double (devservice) both take them from here, the
// one place they are written; the known answers in tests/vectors/support pin the proofs.

inline constexpr char kCsImageUploadProofLabel[] = "tarnwell.v3.client-cs-image-upload";
inline constexpr char kCsImageDownloadProofLabel[] = "tarnwell.v3.client-cs-image-download";

static_assert(sizeof(kCsImageUploadProofLabel) == 35, "the upload label is 35 bytes with its NUL");
static_assert(sizeof(kCsImageDownloadProofLabel) == 37, "the download label is 37 bytes with its NUL");
