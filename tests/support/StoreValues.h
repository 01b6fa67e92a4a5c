// Writing and reading test settings in the store below $HKLM_ROOT, or below a root given.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Creates the key (new keys get nMode) and sets each value as a string (REG_SZ, with its
// NUL). A failure is a fatal test failure in this function.
void WriteStringValues(const std::string& strKeyPath,
                       const std::vector<std::pair<std::string, std::string>>& values,
                       mode_t nMode = 0600);
// The same in the store whose root folder is strStoreRoot.
void WriteStringValuesAt(const std::string& strStoreRoot, const std::string& strKeyPath,
                         const std::vector<std::pair<std::string, std::string>>& values,
                         mode_t nMode = 0600);

// The value's text up to its first NUL, or "<missing>" when the key or the value is not there.
std::string ReadStringValue(const std::string& strKeyPath, const std::string& strName);

}  // namespace testsupport
