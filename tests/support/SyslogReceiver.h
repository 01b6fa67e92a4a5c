// A real datagram socket that stands in for /dev/log: bind it, point SYSLOG_SOCKET at
// Path(), and read back the records a program sent.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class CSyslogReceiver {
public:
    explicit CSyslogReceiver(const std::string& strPath);
    CSyslogReceiver(const CSyslogReceiver&) = delete;
    CSyslogReceiver& operator=(const CSyslogReceiver&) = delete;
    ~CSyslogReceiver();

    const std::string& Path() const { return m_strPath; }
    // Every record waiting now (raw, with the "<PRI>timestamp ident[pid]: " head).
    std::vector<std::string> Drain();
    // Only the text after "ident[pid]: " of each waiting record.
    std::vector<std::string> DrainTexts();

private:
    std::string m_strPath;
    int m_nSocket;
};

// "0xC0001500" from "0xC0001500 Settings: ..." (empty when the text has no ID).
std::string EventIdOf(const std::string& strText);

}  // namespace testsupport
