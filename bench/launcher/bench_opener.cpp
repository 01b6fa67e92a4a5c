// Stands in for the .mde opener in the launcher benchmark: writes the monotonic clock at its
// start, in nanoseconds, to the file named by its second argument's folder + "/started".
#include <cstdio>
#include <ctime>
#include <string>

int main(int argc, char** argv) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (argc < 2) {
        return 1;
    }
    std::string strPath = argv[1];
    strPath = strPath.substr(0, strPath.find_last_of('/') + 1) + "started.tmp";
    std::FILE* pFile = std::fopen(strPath.c_str(), "w");
    if (pFile == nullptr) {
        return 1;
    }
    std::fprintf(pFile, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fclose(pFile);
    const std::string strFinal = strPath.substr(0, strPath.size() - 4);
    return std::rename(strPath.c_str(), strFinal.c_str()) == 0 ? 0 : 1;
}
