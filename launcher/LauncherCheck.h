// The launcher's preflight check (Vardex_Loader --check): every step of a start up to, and
// not including, any change, with one line per check on the output (platform/
// PreflightReport.h).
//
// What is checked, in order, each by the launcher's own code:
//
//   state key       each of the six values read at every start (ReadRegString), whether
//                   any account but root, this one and the service's can change the key
//                   (launcher::CheckStateKey, as every start asks), and, without an update
//                   service, that the account running the check may write the key, as every
//                   update it makes does
//   update service  whether it answers at its socket (connecting only: nothing is asked),
//                   and whether the state key and Downloads can be changed by no account
//                   but root, this one and the service's (launcher::ChangeableByOthers)
//   Publisher key   UpdateServer and UpdatePublicKey read from a key no other account can
//                   change (TrustPublisher)
//   Downloads       AppDir/Downloads opens as the launcher opens it (CDownloadsFolder) and,
//                   without an update service, the account may create files in it
//   manifest        fetched from the trusted server (the environment's Download, into
//                   memory) and read (ReadManifest): stamp, path, name, length limits
//   update          whether the manifest's stamp is newer than the recorded one
//   Publisher options  UpdatePublicKey2 (its key ID), ManifestSignature, StartWhenOffline and
//                   PinVersion as the launcher reads them
//   manifest signature  with ManifestSignature on: the signature, its trusted comment and
//                   its expiry (and the time left), and which key ID verified
//   installed copy  its signature against the trusted keys, and which key ID verified
//                   (CheckInstalledCopy)
//   .mde opener     the registered open command (ReadOpenCommand), and that the program it
//                   names exists and may be run (CProcessStart::FindProgram)
//
// What it leaves: nothing changed. The launcher runs with an environment that forwards the
// reads and the download to the real one but keeps every message and record instead of
// showing or sending it, refuses every write to the store and starts nothing. The manifest
// is fetched into memory, so nothing in Downloads is created, renamed or removed; the
// front-end is not downloaded. A failing line names the message the launcher would show or
// the record it would make.
#pragma once

#include <cstdio>
#include <string>

#include "platform/PreflightReport.h"

class CVardex_LoaderApp;
class CCheckLauncherEnv;

class CLauncherCheck {
public:
    // Checks app's set-up (its members are filled in as the check reads them). The lines
    // go to pOut (not owned).
    CLauncherCheck(CVardex_LoaderApp& app, std::FILE* pOut);
    CLauncherCheck(const CLauncherCheck&) = delete;
    CLauncherCheck& operator=(const CLauncherCheck&) = delete;

    // Runs every check and prints the summary line. 0 when every check passed, 1 otherwise.
    int Run();

private:
    bool CheckSockets();
    void CheckUpdateService();
    bool CheckStateKey();
    void CheckOwners();
    bool CheckPublisherKey();
    // One line for each optional value of the Publisher key: its key ID, on or off, the pin.
    void CheckPublisherOptions();
    bool CheckDownloads();
    bool CheckManifest();
    void CheckUpdate();
    void CheckInstalledCopy();
    void CheckOpener();

    CVardex_LoaderApp& m_app;
    platform::CPreflightReport m_report;
    CCheckLauncherEnv* m_pEnv;  // the environment the launcher uses while Run() runs
    bool m_bService = false;    // the update service answers
};
