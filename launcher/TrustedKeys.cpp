/*
 * Chooses which of two configured public keys a signature is checked under, and words the refusal.
 * The key ID decoded from the signature's second line is matched with the ID decoded from each
 * key; it only selects a key, and the proof is left to CMinisignVerifier. VerifyFiles() opens the
 * paths and hands the descriptors to Verify(), which reads the signature once for its ID and
 * rewinds it before the real check. The object holds nothing but the two key texts, so IDs are
 * decoded anew on each call.
 */
#include "launcher/TrustedKeys.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "platform/PosixFile.h"

namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPublicKeyBytes = 2 + kKeyIdBytes + 32;
constexpr std::size_t kSignatureBytes = 2 + kKeyIdBytes + 64;

// The key ID of the 8 bytes at pId, as minisign prints it.
std::string FormatKeyId(const unsigned char* pId) {
    // Starting from the last byte makes the first one the lowest: bytes 01 02 followed by six
    // zeros give 0x201, printed as "201". Sixteen digits at most fit szId.
    std::uint64_t nId = 0;
    for (std::size_t i = kKeyIdBytes; i > 0; --i) {
        nId = (nId << 8U) | pId[i - 1];
    }
    char szId[24];
    std::snprintf(szId, sizeof(szId), "%" PRIX64, nId);
    return szId;
}

// Decodes strText (standard base64, nothing else on the line) into exactly nExpected bytes.
bool Decode(const std::string& strText, unsigned char* pOut, std::size_t nExpected) {
    // sodium_init() may be called repeatedly; it returns 1 when the library is already set up, and
    // only a negative result is a failure.
    if (sodium_init() < 0) {
        return false;
    }
    std::size_t nLen = 0;
    const char* pszEnd = nullptr;
    // Given an end pointer, the decoder stops at a foreign character and still reports success, so
    // the end has to be compared to refuse trailing text. The length test refuses input that is
    // too short.
    return sodium_base642bin(pOut, nExpected, strText.data(), strText.size(), nullptr, &nLen,
                             &pszEnd, sodium_base64_VARIANT_ORIGINAL) == 0 &&
           nLen == nExpected && pszEnd == strText.data() + strText.size();
}

}  // namespace

CTrustedKeys::CTrustedKeys(std::string strFirst, std::string strSecond)
    : m_strFirst(std::move(strFirst)), m_strSecond(std::move(strSecond)) {}

std::string CTrustedKeys::KeyIdOfPublicKey(const std::string& strPublicKey) {
    std::array<unsigned char, kPublicKeyBytes> key{};
    if (!Decode(strPublicKey, key.data(), key.size()) || key[0] != 'E' || key[1] != 'd') {
        return std::string();
    }
    return FormatKeyId(key.data() + 2);
}

std::string CTrustedKeys::KeyIdOfSignature(const std::string& strSignatureText) {
    // The second line holds the signature: algorithm, key ID, Ed25519 signature.
    const std::string::size_type nStart = strSignatureText.find('\n');
    if (nStart == std::string::npos) {
        return std::string();
    }
    std::string::size_type nEnd = strSignatureText.find('\n', nStart + 1);
    if (nEnd == std::string::npos) {
        nEnd = strSignatureText.size();
    }
    std::string strLine = strSignatureText.substr(nStart + 1, nEnd - nStart - 1);
    // Decode() skips no characters, so the carriage return of a CRLF file would make a good line
    // fail.
    if (!strLine.empty() && strLine.back() == '\r') {
        strLine.pop_back();
    }
    std::array<unsigned char, kSignatureBytes> sig{};
    // Only the first letter is tested, since minisign writes "Ed" or "ED" depending on whether the
    // file was hashed first.
    if (!Decode(strLine, sig.data(), sig.size()) || sig[0] != 'E') {
        return std::string();
    }
    return FormatKeyId(sig.data() + 2);
}

CTrustedKeys::Outcome CTrustedKeys::Verify(int nFileFd, int nSignatureFd,
                                           const std::string& strTrustedComment) const {
    Outcome outcome;
    std::string strSignature;
    // A failed read is not reported here: the ID stays empty, and the first usable key is then
    // handed to the verifier, which names the fault.
    if (::lseek(nSignatureFd, 0, SEEK_SET) == 0 &&
        platform::posix::ReadToEnd(nSignatureFd, CMinisignVerifier::kMaxSignatureBytes,
                                   &strSignature) == platform::posix::ReadOutcome::kOk) {
        outcome.strKeyId = KeyIdOfSignature(strSignature);
    }
    bool bAnyKey = false;
    for (const std::string* pstrKey : {&m_strFirst, &m_strSecond}) {
        const std::string strKeyId = KeyIdOfPublicKey(*pstrKey);
        if (strKeyId.empty()) {
            continue;
        }
        bAnyKey = true;
        // A signature file that cannot be parsed fails the same way under any key: let the
        // verifier say how, under the first usable one.
        if (!outcome.strKeyId.empty() && strKeyId != outcome.strKeyId) {
            continue;
        }
        // Reading the key ID has moved the offset to the end, so the verifier needs the file
        // rewound.
        if (::lseek(nSignatureFd, 0, SEEK_SET) != 0) {
            outcome.result = CMinisignVerifier::kNoSignature;
            return outcome;
        }
        outcome.result = CMinisignVerifier::VerifyOpen(nFileFd, nSignatureFd, *pstrKey,
                                                       strTrustedComment, &outcome.strComment);
        return outcome;
    }
    // Reached only when no key was tried: either usable keys exist but the signature names
    // neither, or there is no usable key.
    outcome.result = bAnyKey ? CMinisignVerifier::kKeyMismatch : CMinisignVerifier::kBadKey;
    return outcome;
}

CTrustedKeys::Outcome CTrustedKeys::VerifyFiles(const std::string& strFile,
                                                const std::string& strSignatureFile,
                                                const std::string& strTrustedComment) const {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; O_NOFOLLOW refuses a link
    // as the last part of the path.
    const platform::posix::CUniqueFd sigFd(
        ::open(strSignatureFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const platform::posix::CUniqueFd fileFd(
        ::open(strFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!sigFd.IsOpen()) {
        Outcome outcome;
        outcome.result = Empty() ? CMinisignVerifier::kBadKey : CMinisignVerifier::kNoSignature;
        return outcome;
    }
    return Verify(fileFd.Get(), sigFd.Get(), strTrustedComment);
}

std::string CTrustedKeys::TrustedIds() const {
    const std::string strFirst = KeyIdOfPublicKey(m_strFirst);
    const std::string strSecond = KeyIdOfPublicKey(m_strSecond);
    if (!strFirst.empty() && !strSecond.empty()) {
        return "key IDs " + strFirst + " and " + strSecond;
    }
    if (strFirst.empty() && strSecond.empty()) {
        return "no usable key";
    }
    // Exactly one of the two is empty here, so joining them yields the usable one.
    return "key ID " + strFirst + strSecond;
}

std::string CTrustedKeys::RefusalText(const Outcome& outcome) const {
    std::string strText = CMinisignVerifier::ResultText(outcome.result);
    if (outcome.result == CMinisignVerifier::kKeyMismatch) {
        strText += ": key ID " + (outcome.strKeyId.empty() ? std::string("?") : outcome.strKeyId) +
                   ", trusted " + TrustedIds();
    }
    return strText;
}
