// Two decisions of a start, as pure functions of what was read: whether the manifest's offer
// is installed (the pin and the rule that nothing older is installed), and whether a failed
// manifest fetch counts as the desktop being offline.
//
//   offer \ setting      no PinVersion                     PinVersion = P
//   nothing recorded     install                            install when the offer is P,
//                                                           else keep (nothing to keep)
//   newer than recorded  install                            install when the offer is P
//   same as recorded     keep; may repair the installed     keep when recorded is P (may
//                        copy                               repair); install when offer is P
//   older than recorded  keep; never installed              install when the offer is P
//
// "Newer", "same" and "older" compare stamp numbers (VersionToNumber); the pin compares the
// stamp's text exactly, so a pin may roll a desktop back on purpose (the publisher's key
// alone can set it). An offer that is not the pin is never installed.
#pragma once

#include <string>

enum class EOffer {
    kInstall,   // download and install the manifest's front-end
    kKeep,      // start the installed copy; should it fail its check, the offer repairs it
    kKeepOnly,  // start the installed copy; the offer is never installed
};

// What the manifest offering strOffered means for a desktop recording strCurrent, with the
// Publisher key's PinVersion strPin ("" when not pinned).
EOffer JudgeOffer(const std::string& strOffered, const std::string& strCurrent,
                  const std::string& strPin);

// Whether the result of a manifest request (an HTTP status or a negative result of the
// HTTP client) means the update server could not be asked: no connection or a refused TLS
// handshake, a time limit, an answer broken off or not HTTP, or a status other than 200. A
// request never sent because of the settings (-4) is not; a 200 is not.
bool IsOfflineResult(int nResult);
// What such a result means, for records: "status 500", "no connection, a time limit or a
// refused TLS handshake (result -1)", ...
std::string OfflineResultText(int nResult);
