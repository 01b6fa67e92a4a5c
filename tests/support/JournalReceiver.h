// A real datagram socket that stands in for the journal's socket: bind it, point
// JOURNAL_SOCKET at Path(), and read back the records a program sent in the journal's native
// protocol, each field parsed from either of its two forms ("NAME=value\n", or "NAME\n",
// a 64-bit little-endian length, the value and "\n"). The sender's process ID comes with each
// record from the kernel (SO_PASSCRED), as the journal itself gets it. A large record may come
// as the protocol allows, in a memfd passed with an empty datagram; it is read from there.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct JournalRecord {
    std::map<std::string, std::string> fields;
    std::vector<std::string> names;  // field names in the order sent (repeats kept)
    pid_t nSenderPid = 0;
    bool bWellFormed = false;  // every byte belonged to a field of one of the two forms
    // The record came in a memfd passed with an empty datagram (SCM_RIGHTS), and that memfd
    // was sealed against every change, as the journal wants it.
    bool bThroughMemfd = false;
    bool bSealed = false;
};

class CJournalReceiver {
public:
    explicit CJournalReceiver(const std::string& strPath);
    CJournalReceiver(const CJournalReceiver&) = delete;
    CJournalReceiver& operator=(const CJournalReceiver&) = delete;
    ~CJournalReceiver();

    const std::string& Path() const { return m_strPath; }
    // Every record waiting now.
    std::vector<JournalRecord> Drain();

    // Parses the bytes of one datagram.
    static JournalRecord Parse(const std::string& strDatagram);

private:
    std::string m_strPath;
    int m_nSocket;
};

// Sends small datagrams to the socket at strPath until its queue is full, so that the next
// sender has to wait; returns how many were sent. The receiver then holds them (a syslog
// or journal receiver reads them back as records of no interest).
int FillDatagramQueue(const std::string& strPath);

}  // namespace testsupport
