#pragma once

#include <string>

namespace sonalith::testsupport {

// A throw-away self-signed certificate for 127.0.0.1 and localhost, made in memory when a
// test starts. Nothing of it is ever kept in the repository.
struct TestCertificate {
    std::string certificatePem;
    std::string privateKeyPem;

    static TestCertificate generate();
};

}  // namespace sonalith::testsupport
