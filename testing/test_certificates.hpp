#pragma once

#include <string>
#include <vector>

namespace vx::fake {

// A CA and one server certificate signed by it, all PEM, made fresh for a test run.
struct TestCertificates {
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;
};

// `names` are DNS names or IP address literals that the server certificate is valid for.
TestCertificates make_test_certificates(const std::vector<std::string>& names);

}  // namespace vx::fake
