// Certificates made in-process for tests: a CA and leaves it signs.
#pragma once

#include <string>
#include <vector>

namespace mvtest {

struct KeyPair {
  std::string certPem;
  std::string keyPem;
};

// A self-signed CA named `cn`.
KeyPair MakeCa(const std::string& cn);
// A leaf for `names` (DNS names or IP literals as subjectAltName) signed by `ca`;
// `validDays` below zero makes one that has already expired.
KeyPair MakeLeaf(const KeyPair& ca, const std::vector<std::string>& names, int validDays = 1);

}  // namespace mvtest
