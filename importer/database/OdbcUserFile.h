// The user's file of ODBC data sources (~/.odbc.ini, or the file $ODBCINI names), which the
// driver manager (unixODBC) creates empty whenever it looks for data sources and finds none:
// a run or a check would leave it behind (in /var/lib/kestrin for the service account).
//
// KeepOdbcUserFileAsIs(), called before the first ODBC call, leaves an existing file to be
// read as before and, where there is none, points $ODBCINI at /dev/null, which reads as an
// empty file and cannot be created. What the driver manager finds is the same either way:
// no file means no user data sources. The machine's /etc/odbc.ini is not touched.
#pragma once

#include <string>

// The file the driver manager reads the user's data sources from: $ODBCINI when set and
// not empty, otherwise .odbc.ini in the account's home folder (from the password database,
// as the driver manager takes it, not $HOME).
std::string OdbcUserFile();

void KeepOdbcUserFileAsIs();
