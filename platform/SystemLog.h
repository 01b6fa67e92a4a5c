// A client of the local system log: one datagram per record, over one of two transports.
//
//   Journal  the journal's native protocol: each record is a list of fields (MESSAGE,
//            PRIORITY, SYSLOG_IDENTIFIER, SYSLOG_PID and the caller's own), a value with a
//            line break sent in the protocol's length-prefixed form, so it stays one record
//            and keeps every byte. A record longer than kMaxJournalDatagram (or one the
//            socket refuses as too long) is written to a sealed memfd that is passed to the
//            journal (SCM_RIGHTS) with an empty datagram, as the protocol provides.
//   Syslog   the classic "<PRI>timestamp ident[pid]: text" line that journald and rsyslog
//            accept on /dev/log, the text with its control characters escaped
//            (PrintableText.h), so that it stays one line that can steer no terminal; the
//            caller's own fields are not sent.
//
// Bounds: a syslog line is at most kMaxSyslogLine bytes, a journal field value at most
// kMaxJournalField and a journal record at most kMaxRecord. Whatever is cut ends with the
// mark " [cut: N bytes in all]" (N the length before the cut); a field that no longer fits
// the record at all is left out.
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

#include <chrono>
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
    // are cut (and marked). A journal record holds its fields as far as they fit kMaxRecord;
    // one longer than kMaxJournalDatagram goes through a memfd.
    static constexpr std::size_t kMaxSyslogLine = 8192;
    static constexpr std::size_t kMaxJournalField = std::size_t{1} << 20;
    static constexpr std::size_t kMaxRecord = std::size_t{8} << 20;
    static constexpr std::size_t kMaxJournalDatagram = std::size_t{64} * 1024;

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
    // The syslog line of one record, escaped and cut to kMaxSyslogLine (see above).
    static std::string SyslogLine(Severity severity, const std::string& strIdent, long nPid,
                                  const std::string& strText);
    // strText cut to at most nMost bytes, mark included, at a character boundary, when it is
    // longer; unchanged otherwise.
    static std::string CutToFit(const std::string& strText, std::size_t nMost);

    // The fields for a record's numbered values (a report's insertion strings): each value
    // under strPrefix + its number from 1 ("KESTRIN_STRING1"), and again under strPrefix +
    // "_" + a letter ("KESTRIN_STRING_A"), the name a journal catalogue's text uses for it:
    // journalctl -x puts a record's field into the text only where "@NAME@" holds letters
    // and "_" alone. The lettered copies follow all numbered ones; values past the 26th get
    // no letter.
    static std::vector<Field> NumberedFields(const std::string& strPrefix,
                                             const std::vector<std::string>& values);
    // The lettered name of value nNumber (from 1), as NumberedFields() sends it; "" when it
    // has none.
    static std::string LetteredName(const std::string& strPrefix, std::size_t nNumber);

private:
    bool Send(const std::string& strRecord);
    // Sends strRecord through a sealed memfd; false when that cannot be done.
    bool SendThroughMemfd(const std::string& strRecord);
    // Waits for room in the log's queue after nError until deadline; false when there is
    // none in time or the socket failed.
    bool WaitForRoom(int nError, std::chrono::steady_clock::time_point deadline) const;

    int m_nSocket;
    Transport m_transport;
    std::string m_strIdent;
};

}  // namespace platform
