// Signatures made by the real minisign tool, checked by the launcher's verifier.
#include <gtest/gtest.h>

#include "launcher/MinisignVerifier.h"
#include "tests/launcher/MinisignKey.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::CMinisignKey;
using testsupport::CTempDir;
using V = CMinisignVerifier;

// Drives CMinisignVerifier::Verify with a key and signatures made at run time and compares the
// result code. The fixture writes one file and holds one key; a test signs the file, may then
// alter the file, the signature or the expected comment, and calls Check, which looks for the
// signature beside the file under the added suffix .minisig. Signing has to come before the
// alteration, since a later Sign would cover the altered bytes. The constant below is both signed
// and, unless a test passes another, expected.
const char* const kComment = "version:2024-05-01 0930 file:front.mde";

class MinisignTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_key.Ok()) << "minisign is needed";
        m_strFile = m_dir.Write("front.mde", std::string(200000, 'x') + "front end body");
    }
    V::Result Check(const std::string& strKey, const std::string& strComment = kComment) {
        return V::Verify(m_strFile, m_strFile + ".minisig", strKey, strComment);
    }

    CTempDir m_dir;
    CMinisignKey m_key;
    std::string m_strFile;
};

TEST_F(MinisignTest, PrehashedAndLegacySignaturesVerify) {
    for (const bool bLegacy : {false, true}) {
        ASSERT_TRUE(m_key.Sign(m_strFile, kComment, bLegacy));
        EXPECT_EQ(Check(m_key.PublicKey()), V::kOk) << "legacy " << bLegacy;
    }
    // An empty file signs and verifies too.
    const std::string strEmpty = m_dir.Write("empty.mde", "");
    ASSERT_TRUE(m_key.Sign(strEmpty, kComment, true));
    EXPECT_EQ(V::Verify(strEmpty, strEmpty + ".minisig", m_key.PublicKey(), kComment), V::kOk);
}

TEST_F(MinisignTest, TamperedFileIsRefused) {
    for (const bool bLegacy : {false, true}) {
        // Written anew in both rounds, since the first one leaves the altered text behind.
        m_strFile = m_dir.Write("front.mde", "original");
        ASSERT_TRUE(m_key.Sign(m_strFile, kComment, bLegacy));
        // The length stays at 8 bytes, so a size comparison could not notice the change; the
        // signature on disk still covers "original".
        m_dir.Write("front.mde", "originaX");
        EXPECT_EQ(Check(m_key.PublicKey()), V::kBadFile) << "legacy " << bLegacy;
    }
}

TEST_F(MinisignTest, OtherKeyMissingKeyAndMissingSignatureAreRefused) {
    ASSERT_TRUE(m_key.Sign(m_strFile, kComment));
    const CMinisignKey other;
    ASSERT_TRUE(other.Ok());
    EXPECT_EQ(Check(other.PublicKey()), V::kKeyMismatch);
    EXPECT_EQ(Check(""), V::kBadKey);
    EXPECT_EQ(Check("not base64 at all"), V::kBadKey);

    // The file was signed above, so the path of the signature is the one thing wrong here.
    EXPECT_EQ(V::Verify(m_strFile, m_dir.File("none.minisig"), m_key.PublicKey(), kComment),
              V::kNoSignature);
}

TEST_F(MinisignTest, TrustedCommentMustMatchAndBeSigned) {
    ASSERT_TRUE(m_key.Sign(m_strFile, "version:2024-01-01 0000 file:front.mde"));
    // A correctly signed older release presented under a newer stamp: replay.
    EXPECT_EQ(Check(m_key.PublicKey()), V::kWrongComment);

    // A trusted comment edited after signing breaks the global signature.
    ASSERT_TRUE(m_key.Sign(m_strFile, kComment));
    std::string strSig = testsupport::ReadFile(m_strFile + ".minisig");
    const std::string::size_type nPos = strSig.find("0930");
    ASSERT_NE(nPos, std::string::npos);
    strSig.replace(nPos, 4, "0931");
    m_dir.Write("front.mde.minisig", strSig);
    // The expected comment gets the same edit, 0930 to 0931, so the two texts agree and the
    // signature over the comment has to decide: kBadComment, not kWrongComment.
    EXPECT_EQ(Check(m_key.PublicKey(), "version:2024-05-01 0931 file:front.mde"), V::kBadComment);
}

TEST_F(MinisignTest, MalformedSignatureFilesAreRefused) {
    ASSERT_TRUE(m_key.Sign(m_strFile, kComment));
    const std::string strGood = testsupport::ReadFile(m_strFile + ".minisig");
    // Offsets just past the first and second newline, so substr(0, nLine3) keeps exactly two
    // lines.
    const std::string::size_type nLine2 = strGood.find('\n') + 1;
    const std::string::size_type nLine3 = strGood.find('\n', nLine2) + 1;
    const std::string cases[] = {
        "",
        strGood.substr(0, nLine3),                                      // two lines only
        "comment: x\n" + strGood.substr(nLine2),                        // wrong first line
        strGood.substr(0, nLine2) + "AAAA\n" + strGood.substr(nLine3),  // short signature
        strGood.substr(0, nLine3) + "no prefix\n" + "AAAA\n",
    };
    for (const std::string& strCase : cases) {
        m_dir.Write("front.mde.minisig", strCase);
        EXPECT_EQ(Check(m_key.PublicKey()), V::kBadSignatureFile) << strCase;
    }
    // One byte over the limit is reported as no signature at all, not as a malformed one.
    m_dir.Write("front.mde.minisig", std::string(V::kMaxSignatureBytes + 1, 'a'));
    EXPECT_EQ(Check(m_key.PublicKey()), V::kNoSignature);

    // CR LF line ends are accepted.
    std::string strCrLf;
    for (const char c : strGood) {
        if (c == '\n') {
            strCrLf += '\r';
        }
        strCrLf += c;
    }
    m_dir.Write("front.mde.minisig", strCrLf);
    EXPECT_EQ(Check(m_key.PublicKey()), V::kOk);
}

}  // namespace
