// The importer's eight settings and its optional ones, read once per run from the
// settings key. The two passwords are wiped from memory when the settings are destroyed.
#pragma once

#include <string>

struct ImportSettings {
    std::string Kestrin_Uid;
    std::string Kestrin_Pwd;
    std::string Server;
    std::string Script;
    std::string DB_Uid;
    std::string DB_Pwd;
    std::string DB_Address;
    std::string DB_Server;
    // Optional: a CA bundle that alone is trusted for an https Server; empty when the value
    // is absent (the system's trust store is used).
    std::string ServerCAFile;
    // Optional switches and values, each "" when absent (off): "1" turns a switch on.
    std::string HeaderMatch;       // the snapshot's header must name the table's columns
    std::string SkipUnchanged;     // conditional GET; a 304 ends the run with nothing to do
    std::string AcceptGzip;        // asks for and inflates a gzip-coded body
    std::string MetricsFile;       // where the run's Prometheus metrics go
    std::string MaxSnapshotBytes;  // a smaller bound on the snapshot's size, in bytes

    ImportSettings() = default;
    ImportSettings(const ImportSettings&) = delete;
    ImportSettings& operator=(const ImportSettings&) = delete;
    ~ImportSettings();
};
