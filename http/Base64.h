// Base64 form of a text (RFC 4648 section 4: the alphabet and "=" padding of RFC 2045), as
// one unbroken line. Used for the credentials of an "Authorization: Basic" header.
//
//   CBase64 base64;
//   base64.m_strDecoded = user + ":" + password;
//   base64.Encode();
//   ... base64.m_strEncoded ...
//
// The object owns its three strings. Encode() cannot fail beyond running out of memory.
#pragma once

#include <string>

class CBase64 {
public:
    CBase64();
    virtual ~CBase64();

    // Replaces m_strEncoded with the Base64 form of m_strDecoded (bytes taken as unsigned
    // values); m_strDecoded keeps its value. The result has 4 * ceil(n / 3) characters, no
    // line break anywhere.
    void Encode();

    std::string m_strDecoded;   // text to encode, set by the caller
    std::string m_strEncoded;   // written by Encode()
    std::string m_strAlphabet;  // the 64 characters; index i stands for the 6-bit value i
};
