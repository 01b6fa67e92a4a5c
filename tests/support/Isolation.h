// Runs part of a test in a child process with namespaces of its own, so that it can change
// what the machine's names resolve to or drop packets without touching the machine:
//
//   IsolationOptions options;
//   options.strHosts = "::1 v6only.test\n";          // bind-mounted over /etc/hosts
//   options.bOwnNetwork = true;                       // only a loopback of its own
//   options.nftRules = {"ip6 daddr ::1 tcp dport 4711 drop"};
//   const std::string strFailure = RunIsolated(options, [&]() -> std::string {
//       ... connect, download ...
//       return bOk ? "" : "what went wrong";
//   });
//   EXPECT_EQ(strFailure, "");
//
// The child gets a mount namespace of its own (unshare -m, mounts made private), with the
// hosts text bind-mounted over /etc/hosts; with bOwnNetwork also a network namespace of its
// own (unshare -n) whose loopback is brought up and in which the nft rules (one output-hook
// chain of an inet table) are loaded. Nothing of it is seen outside the child, and it is
// gone when the child ends. The body runs in the child; what it returns (empty: success) is
// the result. A body that does not end within nTimeoutMs is killed.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct IsolationOptions {
    std::string strHosts;  // contents for /etc/hosts; empty: the machine's own
    bool bOwnNetwork = false;
    std::vector<std::string> nftRules;  // rules of the output chain (bOwnNetwork only)
};

// What the body returned, or why the child could not be set up or did not end. A result
// that starts with kIsolationUnavailable means the machine does not allow namespaces here.
std::string RunIsolated(const IsolationOptions& options, const std::function<std::string()>& body,
                        int nTimeoutMs = 30000);

inline constexpr const char* kIsolationUnavailable = "namespaces unavailable: ";

}  // namespace testsupport
