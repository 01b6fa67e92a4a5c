// The publisher's keys a signature may verify under: "UpdatePublicKey" and, while the
// publisher changes keys, "UpdatePublicKey2". A signature that verifies under either key is
// accepted, and the outcome names the key ID that verified, as minisign prints it (upper-case
// hexadecimal of the 8-byte key number read little-endian, without leading zeros), so an
// administrator can match it with `minisign -V` or the first line of a .pub file.
//
// The key tried is the one whose key ID the signature names; a signature naming neither
// key is refused as signed with another key (kKeyMismatch), and the outcome then holds the
// key ID the signature names. A key that is empty or not a minisign key verifies nothing;
// with no usable key at all the result is kBadKey.
//
// Verify() reads both files and changes nothing; the signature file is read from its start
// (it must be seekable: a file or a memfd), the signed file from its start as well.
#pragma once

#include <string>

#include "launcher/MinisignVerifier.h"

class CTrustedKeys {
public:
    struct Outcome {
        CMinisignVerifier::Result result = CMinisignVerifier::kBadKey;
        // kOk: the key ID that verified. Otherwise the key ID the signature names, or ""
        // when the signature file cannot be read that far.
        std::string strKeyId;
        // The trusted comment once both signatures verified (kOk or kWrongComment).
        std::string strComment;
    };

    CTrustedKeys() = default;
    CTrustedKeys(std::string strFirst, std::string strSecond);

    const std::string& First() const { return m_strFirst; }
    const std::string& Second() const { return m_strSecond; }
    // Whether no key is set at all.
    bool Empty() const { return m_strFirst.empty() && m_strSecond.empty(); }

    // Checks the open file against the signature open as nSignatureFd under the key the
    // signature names, expecting strTrustedComment (kWrongComment for any other). Neither
    // descriptor is closed.
    Outcome Verify(int nFileFd, int nSignatureFd, const std::string& strTrustedComment) const;
    // The same by name, never through a symbolic link.
    Outcome VerifyFiles(const std::string& strFile, const std::string& strSignatureFile,
                        const std::string& strTrustedComment) const;

    // The key ID of a public key's base64 line, "" when it is not a minisign Ed25519 key.
    static std::string KeyIdOfPublicKey(const std::string& strPublicKey);
    // The key ID a signature file's text names, "" when it is not in minisign's format.
    static std::string KeyIdOfSignature(const std::string& strSignatureText);
    // For records: the reason of a refusal, with the key IDs when the signature names an
    // untrusted key ("signed with another key: key ID X, trusted key ID A (and B)").
    std::string RefusalText(const Outcome& outcome) const;
    // "key ID A" or "key IDs A and B" for the usable keys; "no usable key" otherwise.
    std::string TrustedIds() const;

private:
    std::string m_strFirst;
    std::string m_strSecond;
};
