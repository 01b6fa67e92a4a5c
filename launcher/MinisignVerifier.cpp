/*
 * Checks that a file carries a valid minisign signature under one given public key and that its
 * signed comment is exactly the expected one. The path-based entry opens both files and hands
 * their descriptors to the descriptor-based one, where the checks run in order: key, signature
 * file, key ID, file contents, then comment. The first check that fails decides the result, so a
 * later result implies that the earlier stages passed. No state is kept between calls.
 */
#include "launcher/MinisignVerifier.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/PosixFile.h"

namespace {

// Both blobs start with two algorithm letters and the key ID, so the key is 2 + 8 + 32 = 42 bytes
// and the signature 2 + 8 + 64 = 74.
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPublicKeyBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;
constexpr const char* kUntrustedPrefix = "untrusted comment: ";
constexpr const char* kTrustedPrefix = "trusted comment: ";

// True only when the text decodes to exactly nExpected bytes and nothing follows it. The decoder
// stops at the first character outside the alphabet, so without the end pointer check a valid
// value with trailing text would pass.
bool DecodeBase64(const std::string& strText, unsigned char* pOut, std::size_t nExpected) {
    std::size_t nLen = 0;
    const char* pszEnd = nullptr;
    if (sodium_base642bin(pOut, nExpected, strText.data(), strText.size(), nullptr, &nLen, &pszEnd,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }
    return nLen == nExpected && pszEnd == strText.data() + strText.size();
}

// Splits at LF, dropping one CR before each LF.
std::vector<std::string> Lines(const std::string& strText) {
    std::vector<std::string> lines;
    std::string::size_type nStart = 0;
    while (nStart < strText.size()) {
        std::string::size_type nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos) {
            nEnd = strText.size();
        }
        std::string strLine = strText.substr(nStart, nEnd - nStart);
        if (!strLine.empty() && strLine.back() == '\r') {
            strLine.pop_back();
        }
        lines.push_back(strLine);
        // Steps past the LF, so a text ending in LF gives no extra empty line, while an empty line
        // in the middle is kept: "a\n\nb\n" gives "a", "", "b".
        nStart = nEnd + 1;
    }
    return lines;
}

bool StartsWith(const std::string& strText, const char* pszPrefix) {
    return strText.compare(0, std::strlen(pszPrefix), pszPrefix) == 0;
}

// Ed25519 over the file itself: the whole file read into memory (its size as fstat gives
// it; a file that changes meanwhile simply fails to verify).
bool VerifyWhole(int nFd, std::uint64_t nSize, const unsigned char* pSig, const unsigned char* pKey,
                 bool* pbRead) {
    *pbRead = false;
    std::vector<unsigned char> contents;
    try {
        contents.resize(static_cast<std::size_t>(nSize));
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::size_t nDone = 0;
    while (nDone < contents.size()) {
        const ssize_t nRead = ::read(nFd, contents.data() + nDone, contents.size() - nDone);
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead <= 0) {
            // Cut short while being read: what was signed is not what is there.
            *pbRead = nRead == 0;
            // Counts as read, so the caller reports kBadFile; a read error leaves the flag false
            // and gives kUnreadableFile.
            return false;
        }
        nDone += static_cast<std::size_t>(nRead);
    }
    *pbRead = true;
    // An empty vector may return a null data pointer, so an empty file is verified through a valid
    // address with length 0.
    static const unsigned char kEmpty = 0;
    return crypto_sign_verify_detached(pSig, contents.empty() ? &kEmpty : contents.data(),
                                       contents.size(), pKey) == 0;
}

// Ed25519 over the BLAKE2b-512 digest of the file, read in pieces.
bool VerifyDigest(int nFd, const unsigned char* pSig, const unsigned char* pKey, bool* pbRead) {
    crypto_generichash_state state;
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    // A fixed 64 KiB buffer keeps memory use independent of the file's size, unlike VerifyWhole().
    // Reading starts at the current offset, which the caller has set to 0.
    std::vector<unsigned char> buffer(65536);
    for (;;) {
        const ssize_t nRead = ::read(nFd, buffer.data(), buffer.size());
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead < 0) {
            *pbRead = false;
            return false;
        }
        if (nRead == 0) {
            break;
        }
        crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(nRead));
    }
    *pbRead = true;
    crypto_generichash_final(&state, digest.data(), digest.size());
    return crypto_sign_verify_detached(pSig, digest.data(), digest.size(), pKey) == 0;
}

}  // namespace

CMinisignVerifier::Result CMinisignVerifier::Verify(const std::string& strFile,
                                                    const std::string& strSignatureFile,
                                                    const std::string& strPublicKey,
                                                    const std::string& strTrustedComment) {
    // A file that cannot be opened is reported where its check comes (-1 fails there).
    const platform::posix::CUniqueFd sigFd(
        ::open(strSignatureFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const platform::posix::CUniqueFd fileFd(
        ::open(strFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return VerifyOpen(fileFd.Get(), sigFd.Get(), strPublicKey, strTrustedComment);
}

// Works on descriptors so that a caller can verify the very file it goes on using, whatever its
// name refers to by then. The file is rewound here but the signature is not, so nSignatureFd must
// be passed at its start. Neither descriptor is closed.
CMinisignVerifier::Result CMinisignVerifier::VerifyOpen(int nFileFd, int nSignatureFd,
                                                        const std::string& strPublicKey,
                                                        const std::string& strTrustedComment,
                                                        std::string* pstrSignedComment) {
    // A return of 1 means the library was already initialised, so only a negative value is a
    // failure.
    if (sodium_init() < 0) {
        return kBadKey;
    }
    std::array<unsigned char, kPublicKeyBytes> key{};
    if (!DecodeBase64(strPublicKey, key.data(), key.size()) || key[0] != 'E' || key[1] != 'd') {
        return kBadKey;
    }

    std::string strSignature;
    struct stat sigStat {};
    if (::fstat(nSignatureFd, &sigStat) != 0 || !S_ISREG(sigStat.st_mode) ||
        platform::posix::ReadToEnd(nSignatureFd, kMaxSignatureBytes, &strSignature) !=
            platform::posix::ReadOutcome::kOk) {
        return kNoSignature;
    }
    const std::vector<std::string> lines = Lines(strSignature);
    // Four lines are needed: untrusted comment, file signature, trusted comment, global signature.
    // Further lines are ignored, and the first is checked only for its prefix because no signature
    // covers it.
    if (lines.size() < 4 || !StartsWith(lines[0], kUntrustedPrefix) ||
        !StartsWith(lines[2], kTrustedPrefix)) {
        return kBadSignatureFile;
    }
    std::array<unsigned char, kSignatureBytes> sig{};
    std::array<unsigned char, crypto_sign_BYTES> globalSig{};
    if (!DecodeBase64(lines[1], sig.data(), sig.size()) ||
        !DecodeBase64(lines[3], globalSig.data(), globalSig.size())) {
        return kBadSignatureFile;
    }
    // "ED" marks a signature over the file's BLAKE2b-512 digest, "Ed" one over the file's own
    // bytes. The public key carries "Ed" in both cases.
    const bool bPrehashed = sig[0] == 'E' && sig[1] == 'D';
    const bool bLegacy = sig[0] == 'E' && sig[1] == 'd';
    if (!bPrehashed && !bLegacy) {
        return kBadSignatureFile;
    }
    // The key ID is only a label that gives a clearer result than kBadFile; a match proves nothing
    // until the signature itself verifies.
    if (std::memcmp(sig.data() + 2, key.data() + 2, kKeyIdBytes) != 0) {
        return kKeyMismatch;
    }
    const unsigned char* pKey = key.data() + 2 + kKeyIdBytes;
    const unsigned char* pFileSig = sig.data() + 2 + kKeyIdBytes;

    struct stat st {};
    if (::fstat(nFileFd, &st) != 0 || !S_ISREG(st.st_mode) || ::lseek(nFileFd, 0, SEEK_SET) != 0) {
        return kUnreadableFile;
    }
    bool bRead = false;
    const bool bFileOk = bPrehashed ? VerifyDigest(nFileFd, pFileSig, pKey, &bRead)
                                    : VerifyWhole(nFileFd, static_cast<std::uint64_t>(st.st_size),
                                                  pFileSig, pKey, &bRead);
    if (!bRead) {
        return kUnreadableFile;
    }
    if (!bFileOk) {
        return kBadFile;
    }

    const std::string strComment = lines[2].substr(std::strlen(kTrustedPrefix));
    // The global signature covers the 64 signature bytes followed by the comment without its
    // prefix. This ties the comment to this one file signature, so a comment taken from another
    // file signed with the same key gives kBadComment.
    std::vector<unsigned char> signedComment(pFileSig, pFileSig + crypto_sign_BYTES);
    signedComment.insert(signedComment.end(), strComment.begin(), strComment.end());
    if (crypto_sign_verify_detached(globalSig.data(), signedComment.data(), signedComment.size(),
                                    pKey) != 0) {
        return kBadComment;
    }
    // Filled once the comment has verified, so also when the result is kWrongComment; on any
    // earlier failure the caller's string stays unchanged.
    if (pstrSignedComment != nullptr) {
        *pstrSignedComment = strComment;
    }
    // A genuine signature is not enough: an older front-end signed with the same key names its own
    // version, differs from the expected text and is refused.
    return strComment == strTrustedComment ? kOk : kWrongComment;
}

const char* CMinisignVerifier::ResultText(Result result) {
    // Without a default label, a compiler that checks enum switches can point out a result that
    // has no text; the return after the switch covers values outside the enum.
    switch (result) {
        case kOk:
            return "verified";
        case kBadKey:
            return "the trusted public key is not a minisign key";
        case kNoSignature:
            return "the signature file is missing, unreadable or too large";
        case kBadSignatureFile:
            return "the signature file is malformed";
        case kKeyMismatch:
            return "signed with another key";
        case kBadFile:
            return "the file does not match its signature";
        case kBadComment:
            return "the trusted comment does not verify";
        case kWrongComment:
            return "the trusted comment names another version or file";
        case kUnreadableFile:
            return "the file cannot be read";
    }
    return "unknown";
}
