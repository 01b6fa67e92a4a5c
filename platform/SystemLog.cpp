#include "platform/SystemLog.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace platform {

namespace {

constexpr int kFacilityUser = 1;
// What a local datagram costs in the sender's buffer besides its bytes (the kernel refuses a
// datagram longer than the send buffer less this).
constexpr std::size_t kDatagramOverhead = 32;
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
constexpr const char* kSyslogSocket = "/dev/log";

const char* EnvValue(const char* pszName) {
    const char* pszValue = std::getenv(pszName);
    return pszValue != nullptr && pszValue[0] != '\0' ? pszValue : nullptr;
}

bool IsSocket(const char* pszPath) {
    struct stat st {};
    return ::stat(pszPath, &st) == 0 && S_ISSOCK(st.st_mode);
}

void AppendField(std::string& strRecord, const std::string& strName, const std::string& strValue) {
    strRecord += strName;
    if (strValue.find('\n') == std::string::npos) {
        strRecord += '=';
        strRecord += strValue;
    } else {
        strRecord += '\n';
        std::uint64_t nLength = strValue.size();
        for (int nByte = 0; nByte < 8; ++nByte) {
            strRecord += static_cast<char>(nLength & 0xFFU);
            nLength >>= 8U;
        }
        strRecord += strValue;
    }
    strRecord += '\n';
}

}  // namespace

CSystemLog::CSystemLog() : m_nSocket(-1), m_transport(Transport::Syslog) {}

CSystemLog::~CSystemLog() {
    Close();
}

std::vector<CSystemLog::Field> CSystemLog::NumberedFields(const std::string& strPrefix,
                                                          const std::vector<std::string>& values) {
    std::vector<Field> fields;
    fields.reserve(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        fields.push_back({strPrefix + std::to_string(i + 1), values[i]});
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string strName = LetteredName(strPrefix, i + 1);
        if (!strName.empty()) {
            fields.push_back({strName, values[i]});
        }
    }
    return fields;
}

std::string CSystemLog::LetteredName(const std::string& strPrefix, std::size_t nNumber) {
    constexpr std::size_t kLetters = 26;
    if (nNumber == 0 || nNumber > kLetters) {
        return "";
    }
    return strPrefix + "_" + static_cast<char>('A' + (nNumber - 1));
}

CSystemLog::Transport CSystemLog::ChosenTransport() {
    if (const char* pszJournal = EnvValue("JOURNAL_SOCKET")) {
        if (IsSocket(pszJournal)) {
            return Transport::Journal;
        }
    } else if (EnvValue("SYSLOG_SOCKET") == nullptr && IsSocket(kJournalSocket)) {
        return Transport::Journal;
    }
    return Transport::Syslog;
}

std::string CSystemLog::SocketPath() {
    const char* pszJournal = EnvValue("JOURNAL_SOCKET");
    if (ChosenTransport() == Transport::Journal) {
        return pszJournal != nullptr ? pszJournal : kJournalSocket;
    }
    const char* pszSyslog = EnvValue("SYSLOG_SOCKET");
    return pszSyslog != nullptr ? pszSyslog : kSyslogSocket;
}

bool CSystemLog::Open(const std::string& strIdent) {
    Close();
    const Transport transport = ChosenTransport();
    const std::string strPath = SocketPath();
    sockaddr_un addr{};
    if (strPath.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    const int nSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nSocket < 0) {
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, strPath.c_str(), strPath.size() + 1);
    if (::connect(nSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(nSocket);
        return false;
    }
    m_nSocket = nSocket;
    m_transport = transport;
    m_strIdent = strIdent;
    return true;
}

std::string CSystemLog::JournalRecord(Severity severity, const std::string& strIdent, long nPid,
                                      const std::string& strText,
                                      const std::vector<Field>& fields) {
    std::string strRecord;
    strRecord.reserve(strText.size() + 256);
    const auto append = [&strRecord](const std::string& strName, const std::string& strValue) {
        std::string strField;
        AppendField(
            strField, strName,
            strValue.size() > kMaxJournalText ? strValue.substr(0, kMaxJournalText) : strValue);
        if (strRecord.size() + strField.size() <= kMaxRecord) {
            strRecord += strField;
        }
    };
    append("MESSAGE", strText);
    append("PRIORITY", std::to_string(static_cast<int>(severity)));
    append("SYSLOG_FACILITY", std::to_string(kFacilityUser));
    append("SYSLOG_IDENTIFIER", strIdent);
    append("SYSLOG_PID", std::to_string(nPid));
    for (const Field& field : fields) {
        append(field.strName, field.strValue);
    }
    return strRecord;
}

bool CSystemLog::Write(Severity severity, const std::string& strText,
                       const std::vector<Field>& fields) {
    if (m_nSocket < 0) {
        return false;
    }
    const long nPid = static_cast<long>(::getpid());
    if (m_transport == Transport::Journal) {
        return Send(JournalRecord(severity, m_strIdent, nPid, strText, fields));
    }
    char szTime[32];
    const std::time_t now = std::time(nullptr);
    std::tm tmLocal{};
    localtime_r(&now, &tmLocal);
    if (std::strftime(szTime, sizeof(szTime), "%b %e %H:%M:%S", &tmLocal) == 0) {
        szTime[0] = '\0';
    }
    char szHead[128];
    const int nPri = kFacilityUser * 8 + static_cast<int>(severity);
    const int nHead = std::snprintf(szHead, sizeof(szHead), "<%d>%s %s[%ld]: ", nPri, szTime,
                                    m_strIdent.c_str(), nPid);
    if (nHead < 0) {
        return false;
    }
    std::string strRecord(szHead, static_cast<std::size_t>(nHead) < sizeof(szHead)
                                      ? static_cast<std::size_t>(nHead)
                                      : sizeof(szHead) - 1);
    strRecord += strText;
    if (strRecord.size() > kMaxSyslogLine) {
        strRecord.resize(kMaxSyslogLine);
    }
    return Send(strRecord);
}

bool CSystemLog::Send(const std::string& strRecord) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendWaitMs);
    for (;;) {
        const ssize_t nSent = ::send(m_nSocket, strRecord.data(), strRecord.size(), MSG_NOSIGNAL);
        if (nSent >= 0) {
            return static_cast<std::size_t>(nSent) == strRecord.size();
        }
        if (errno == EINTR) {
            continue;
        }
        const int nError = errno;
        if (nError != EAGAIN && nError != EWOULDBLOCK && nError != ENOBUFS) {
            return false;
        }
        // The log's queue is full: wait for room, but never past the deadline. Without
        // kernel buffers (ENOBUFS) the socket may look writable at once, so retry in steps.
        const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count();
        if (nLeft <= 0) {
            return false;
        }
        pollfd pfd{m_nSocket, POLLOUT, 0};
        const int nReady = nError == ENOBUFS
                               ? ::poll(nullptr, 0, static_cast<int>(nLeft < 10 ? nLeft : 10))
                               : ::poll(&pfd, 1, static_cast<int>(nLeft));
        if (nError == ENOBUFS) {
            continue;
        }
        if (nReady < 0 && errno != EINTR) {
            return false;
        }
        if (nReady == 0) {
            return false;
        }
        if (nReady > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
            (pfd.revents & POLLOUT) == 0) {
            return false;
        }
    }
}

bool CSystemLog::CanSend(std::size_t nBytes) const {
    if (m_nSocket < 0) {
        return false;
    }
    int nBuffer = 0;
    socklen_t nLength = sizeof(nBuffer);
    if (::getsockopt(m_nSocket, SOL_SOCKET, SO_SNDBUF, &nBuffer, &nLength) != 0 || nBuffer <= 0) {
        return false;
    }
    return nBytes + kDatagramOverhead <= static_cast<std::size_t>(nBuffer);
}

void CSystemLog::Close() {
    if (m_nSocket >= 0) {
        ::close(m_nSocket);
        m_nSocket = -1;
    }
}

}  // namespace platform
