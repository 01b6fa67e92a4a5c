// A client of the local system log: one datagram per record, over one of two transports.
//
//   Journal  the journal's native protocol: each record is a list of fields (MESSAGE,
//            PRIORITY, SYSLOG_IDENTIFIER, SYSLOG_PID and the caller's own), a value with a
//            line break sent in the protocol's length-prefixed form, so it stays one record
//            and keeps its line breaks.
//   Syslog   the classic "<PRI>timestamp ident[pid]: text" line that journald and rsyslog
//            accept on /dev/log; the caller's own fields are not sent.
//
// Where records go (the first that applies):
//   1. $JOURNAL_SOCKET, when it names a socket: the journal protocol to it;
//   2. $SYSLOG_SOCKET, when set: syslog lines to that socket;
//   3. /run/systemd/journal/socket, when it is a socket and JOURNAL_SOCKET is not set: the
//      journal protocol;
//   4. /dev/log: syslog lines.
// So a test names its own receiver with either variable, and JOURNAL_SOCKET naming nothing
// keeps a machine's journal out of the way.
//
// Open() connects; Write() sends one record; Close() drops the socket. A log that cannot take
// a record at once (its queue is full) is waited on, up to kSendWaitMs per record; a record
// that still cannot be sent is not sent, and Write() says so, so that the caller can put it
// elsewhere. Nothing here writes to standard error or fails towards the caller beyond the
// boolean results.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

class CSystemLog {
public:
    enum class Severity { Error = 3, Warning = 4, Info = 6 };
    enum class Transport { Journal, Syslog };

    // One field of a journal record. Names are upper-case letters, digits and "_", not
    // starting with "_" (the journal drops others); values are any bytes.
    struct Field {
        std::string strName;
        std::string strValue;
    };

    // Longest a record may wait for room in the log's queue.
    static constexpr int kSendWaitMs = 3000;
    // Longest syslog line, head included, and longest value of a journal field; longer ones
    // are cut. A journal record holds its fields as far as they fit kMaxRecord, the longest
    // datagram sent at all.
    static constexpr std::size_t kMaxSyslogLine = 8192;
    static constexpr std::size_t kMaxJournalText = std::size_t{60} * 1024;
    static constexpr std::size_t kMaxRecord = std::size_t{128} * 1024;

    CSystemLog();
    CSystemLog(const CSystemLog&) = delete;
    CSystemLog& operator=(const CSystemLog&) = delete;
    ~CSystemLog();

    // Connects to the log socket under the identity strIdent (e.g. "Kestrin_SS").
    // Returns false when there is no log socket; the object then stays closed.
    bool Open(const std::string& strIdent);
    // Sends one record with strText as its message and, on the journal, fields as well.
    // Returns false when closed or when the record could not be sent within kSendWaitMs.
    bool Write(Severity severity, const std::string& strText,
               const std::vector<Field>& fields = {});
    // Closes the socket. Harmless when closed.
    void Close();

    bool IsOpen() const { return m_nSocket >= 0; }
    // Whether the open socket can take a datagram of nBytes in one send (its send buffer is
    // large enough), found out without sending anything. false when closed.
    bool CanSend(std::size_t nBytes) const;

    // Where records go now (see above), without connecting.
    static Transport ChosenTransport();
    static std::string SocketPath();

    // The bytes of one journal record: the standard fields, then fields, in the protocol's
    // "NAME=value\n" form, or "NAME\n" + 64-bit little-endian length + value + "\n" for a
    // value holding a line break.
    static std::string JournalRecord(Severity severity, const std::string& strIdent, long nPid,
                                     const std::string& strText, const std::vector<Field>& fields);

private:
    bool Send(const std::string& strRecord);

    int m_nSocket;
    Transport m_transport;
    std::string m_strIdent;
};

}  // namespace platform
